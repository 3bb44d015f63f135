// Reading the entries of a zip archive (OOXML, ODF, EPUB) from memory, with the inflation bounds of limits.h.
//
// Sizes are those of the bytes actually inflated, never the sizes the archive's directory claims: an entry stops at
// kMaxEntryBytes, or, once past kFreeInflateBytes, when it has inflated to more than kMaxInflateRatio times its
// compressed size; all entries of the archive together stop at kMaxDocumentBytes. Encrypted entries are not read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace kr::doctext {

class CZipReader {
public:
    enum class Result {
        Ok,         // the whole entry was delivered
        Missing,    // no entry of that name
        Encrypted,  // the entry is encrypted: nothing delivered
        Capped,     // a bound was reached, or the consumer stopped: what was delivered stays
        Failed,     // the entry's data is damaged: what was delivered before the damage stays
    };

    CZipReader() = default;
    ~CZipReader();
    CZipReader(const CZipReader&) = delete;
    CZipReader& operator=(const CZipReader&) = delete;

    // Opens the archive held in `bytes`, which must outlive this reader. False when it is no readable zip archive.
    bool open(std::string_view bytes);

    // Entry names in directory order.
    const std::vector<std::string>& names() const { return m_names; }
    // True when an entry of that exact name exists.
    bool contains(const std::string& name) const;

    // Delivers the inflated bytes of `name` in pieces to `consume`, which returns false to stop.
    Result read(const std::string& name, const std::function<bool(std::string_view)>& consume);
    // Collects the entry into `out` (cleared first).
    Result readAll(const std::string& name, std::string& out);

private:
    struct zip* m_zip = nullptr;
    std::vector<std::string> m_names;
    std::uint64_t m_inflated = 0;
};

// Resolves a relative link of an archive part against the folder of the part that holds it
// ("word/document.xml" + "media/a.png" -> "word/media/a.png"; "ppt/slides/slide1.xml" + "../notesSlides/n.xml"
// -> "ppt/notesSlides/n.xml"; a target starting with "/" is taken from the archive's root). Percent escapes are
// decoded.
std::string resolvePartPath(const std::string& basePart, const std::string& target);

}  // namespace kr::doctext
