/*
 * Reads a PDF into memory, opens it with CPdfText and hands out its text one page at a time.
 * getChunk converts the next page to UTF-16 and resets the read offset. getText then copies that
 * page in pieces sized by the caller's buffer. init must succeed before either call, and getText
 * needs a chunk first.
 */
#include "helpers/doctext/pdffilter.h"

#include <algorithm>

#include "helpers/doctext/convert/converter.h"
#include "helpers/doctext/convert/pdftext.h"

CPdfFilter::CPdfFilter(const QString& nativePath) : m_path(nativePath) {}

CPdfFilter::~CPdfFilter() = default;

platform::IFilter* CPdfFilter::create(const QString& nativePath) { return new CPdfFilter(nativePath); }

platform::FilterResult CPdfFilter::init(std::uint32_t, std::uint32_t, const void*, std::uint32_t* outFlags) {
    if (outFlags) *outFlags = 0;
    auto pdf = std::make_unique<kr::doctext::CPdfText>();
    if (!kr::doctext::readDocumentFile(m_path.toStdString(), m_bytes) || !pdf->loadData(m_bytes))
        return platform::FilterResult::Failed;
    // A locked document returns Password with m_pdf still empty, so later calls fail.
    if (pdf->locked()) return platform::FilterResult::Password;
    m_pdf = std::move(pdf);
    m_page = -1;
    return platform::FilterResult::Ok;
}

platform::FilterResult CPdfFilter::getChunk(platform::StatChunk* chunk) {
    if (!m_pdf || !chunk) return platform::FilterResult::Failed;
    // m_page starts at -1, so the first call yields page 0 as chunk id 1; with 3 pages, the fourth
    // call returns EndOfChunks.
    if (m_page + 1 >= m_pdf->pages()) return platform::FilterResult::EndOfChunks;
    ++m_page;
    m_text = QString::fromStdString(m_pdf->pageText(m_page)).toStdU16String();
    m_offset = 0;
    chunk->id = std::uint32_t(m_page + 1);
    chunk->breakType = m_page == 0 ? platform::ChunkBreak::NoBreak : platform::ChunkBreak::EndOfParagraph;
    chunk->flags = platform::kChunkText;
    chunk->locale = 0;
    return platform::FilterResult::Ok;
}

platform::FilterResult CPdfFilter::getText(std::uint32_t* count, char16_t* buffer) {
    if (!m_pdf || m_page < 0 || !count || !buffer) return platform::FilterResult::Failed;
    if (m_offset >= m_text.size()) {
        *count = 0;
        return platform::FilterResult::NoMoreText;
    }
    // Counts are UTF-16 code units: for a 10-unit page and *count 4, calls return 4, 4, then 2
    // with LastText, and NoMoreText after that.
    const std::size_t n = std::min<std::size_t>(*count, m_text.size() - m_offset);
    std::copy_n(m_text.data() + m_offset, n, buffer);
    m_offset += n;
    *count = std::uint32_t(n);
    return m_offset >= m_text.size() ? platform::FilterResult::LastText : platform::FilterResult::Ok;
}

void registerDocumentFilters() { platform::registerFilter(QStringLiteral("pdf"), &CPdfFilter::create); }
