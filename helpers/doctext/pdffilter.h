// The PDF filter of the document text helper, over poppler-cpp: one text chunk per page, made when GetChunk
// reaches the page, in reading order; a paragraph break before every page but the first.
#pragma once

#include <QString>
#include <memory>
#include <string>

#include "platform/ifilter.h"

namespace kr::doctext {
class CPdfText;
}

class CPdfFilter : public platform::CFilterBase {
public:
    explicit CPdfFilter(const QString& nativePath);
    ~CPdfFilter() override;

    // Loads the document without a password; fails when it cannot be loaded (Failed) or the empty password does
    // not open it (Password).
    platform::FilterResult init(std::uint32_t flags, std::uint32_t attributeCount, const void* attributes,
                                std::uint32_t* outFlags) override;
    // The next page; EndOfChunks after the last. A page whose text cannot be got is an empty chunk.
    platform::FilterResult getChunk(platform::StatChunk* chunk) override;
    // The current page's text; LastText with its last piece, NoMoreText after it.
    platform::FilterResult getText(std::uint32_t* count, char16_t* buffer) override;

    // Makes the filter for the registry (platform::FilterFactory).
    static platform::IFilter* create(const QString& nativePath);

private:
    QString m_path;
    std::string m_bytes;  // the whole file: poppler reads it from memory, not in small reads from the file
    std::unique_ptr<kr::doctext::CPdfText> m_pdf;
    int m_page = -1;
    std::u16string m_text;
    std::size_t m_offset = 0;
};

// Registers the filters of this program (the PDF filter for "pdf"). Call before the first extraction.
void registerDocumentFilters();
