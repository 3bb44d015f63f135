// Inside the stand-in component: the document a handle stands for (owned by sccda.dll, read by sccex.dll), and
// the test hooks of every entry point.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>

#include "helpers/doctext/convert/converter.h"
#include "helpers/doctext/ooti/oitapi.h"

struct OitDocument {
    std::string bytes;  // the whole document, read at open
    kr::doctext::DocumentFormat format = kr::doctext::DocumentFormat::Unknown;
    std::map<std::uint32_t, std::uint32_t> options;
};

namespace kr::ooti {

// Exported by sccda.dll for sccex.dll only:
// The document behind a handle that sccda.dll gave out and has not closed; null for anything else.
OIT_EXPORT OitDocument* liveDocument(OitDocHandle handle);
// Converts the document to text (at most kr::doctext::kMaxTextBytes of UTF-8). False when it cannot be read as
// its format at all; the text so far is kept either way.
OIT_EXPORT bool convertToText(const OitDocument& document, std::string& text);

// True when KR_OOTI_FAIL names `entry`.
bool injectedFailure(const char* entry);
// Appends "<entry> <numbers...> -> <status>" to the KR_OOTI_TRACE file, when set; returns `status`.
OitStatus trace(const char* entry, std::initializer_list<long long> numbers, OitStatus status);

}  // namespace kr::ooti
