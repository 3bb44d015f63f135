// The bounds every document converter keeps, so that a hostile or broken document cannot take the helper's memory
// or time. A bound that is reached ends that piece of work and keeps the text produced so far.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kr::doctext {

// The most text a conversion produces, in UTF-8 bytes (also what the helper reads back from an export).
constexpr std::size_t kMaxTextBytes = 10485760;
// The largest document read at all, and the most bytes inflated from all entries of one zip archive together.
constexpr std::uint64_t kMaxDocumentBytes = 256ull << 20;
// The most bytes inflated from one zip entry or read from one compound-file stream.
constexpr std::uint64_t kMaxEntryBytes = 64ull << 20;
// Past its first MiB, an entry may inflate to at most this many times its compressed size.
constexpr std::uint64_t kFreeInflateBytes = 1ull << 20;
constexpr std::uint64_t kMaxInflateRatio = 200;
// The deepest nesting followed in XML and RTF; deeper input ends that part with the text so far.
constexpr int kMaxXmlDepth = 10000;
// The longest run of XML text without white space handed on whole; a longer one (no word anyone searches for) is
// handed on in pieces of this size, cut between characters.
constexpr std::size_t kMaxXmlWordBytes = 1 << 20;
// The most shared strings of a workbook kept (each costs memory even when empty).
constexpr std::size_t kMaxSharedStrings = 1 << 20;
constexpr int kMaxRtfDepth = 1000;

// The environment variable through which a program tells every converter loaded into it (its own, and those in
// the export component's libraries) when to give up: milliseconds on the monotonic clock (std::chrono::steady_clock,
// which is the same for every library of a process). Unset: no deadline.
constexpr const char* kDeadlineVariable = "KR_DOCTEXT_DEADLINE";

// True once the deadline from kDeadlineVariable has passed. Reads the variable once per process (the first call);
// cheap enough to call per element or token.
bool deadlinePassed();
// The steady-clock milliseconds to put into kDeadlineVariable for a deadline `ms` milliseconds from now.
std::int64_t deadlineAfterMs(std::int64_t ms);

}  // namespace kr::doctext
