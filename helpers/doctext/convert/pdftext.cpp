#include "helpers/doctext/convert/pdftext.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <climits>
#include <mutex>

#include "helpers/doctext/convert/formats.h"

namespace kr::doctext {

namespace {

// Poppler reports every oddity of a damaged file on standard error; the helper has no use for them.
void quiet(const std::string&, void*) {}

void silencePopplerOnce() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(&quiet, nullptr); });
}

}  // namespace

CPdfText::CPdfText() { silencePopplerOnce(); }

CPdfText::~CPdfText() = default;

bool CPdfText::loadFile(const std::string& path) {
    m_document.reset(poppler::document::load_from_file(path));
    return m_document != nullptr;
}

bool CPdfText::loadData(std::string_view bytes) {
    if (bytes.size() > std::size_t(INT_MAX)) return false;
    m_document.reset(poppler::document::load_from_raw_data(bytes.data(), int(bytes.size())));
    return m_document != nullptr;
}

bool CPdfText::locked() const { return !m_document || m_document->is_locked(); }

int CPdfText::pages() const { return m_document && !m_document->is_locked() ? m_document->pages() : 0; }

std::string CPdfText::pageText(int index) const {
    if (!m_document || index < 0 || index >= pages()) return {};
    std::unique_ptr<poppler::page> page(m_document->create_page(index));
    if (!page) return {};
    // No rectangle: the whole page as shown. The page's own rectangle is in unturned coordinates and would cut off
    // what a turned (/Rotate) page shows beyond its unturned width.
    const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string text(utf8.begin(), utf8.end());
    // Poppler ends a page with a line feed and a form feed.
    while (!text.empty() && (text.back() == '\f' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

bool convertPdf(std::string_view bytes, CTextSink& sink) {
    CPdfText pdf;
    if (!pdf.loadData(bytes)) return false;
    if (pdf.locked()) return true;  // needs a password: no text
    const int pages = pdf.pages();
    for (int i = 0; i < pages && !sink.done(); ++i) {
        if (i > 0) sink.lineBreak();
        sink.append(pdf.pageText(i));
    }
    return true;
}

}  // namespace kr::doctext
