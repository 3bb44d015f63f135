// Text of PDF pages through poppler-cpp, one page at a time, in reading order (poppler's non-raw,
// non-physical layout). Used by the PDF filter and by the export component's PDF converter.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace poppler {
class document;
}

namespace kr::doctext {

class CPdfText {
public:
    CPdfText();
    ~CPdfText();
    CPdfText(const CPdfText&) = delete;
    CPdfText& operator=(const CPdfText&) = delete;

    // Loads without a password. False when the file is no loadable PDF; a PDF that the empty password does not
    // open loads but is locked().
    bool loadFile(const std::string& path);
    // The same for a PDF held in memory; `bytes` must outlive this object.
    bool loadData(std::string_view bytes);

    bool locked() const;
    int pages() const;
    // The UTF-8 text of page `index` (0-based); empty when the page or its text cannot be got.
    std::string pageText(int index) const;

private:
    std::unique_ptr<poppler::document> m_document;
};

}  // namespace kr::doctext
