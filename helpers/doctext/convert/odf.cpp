// OpenDocument (odt, ods, odp, odg and their flat one-file forms): the text of office:body.
#include <algorithm>
#include <string>

#include "helpers/doctext/convert/formats.h"
#include "helpers/doctext/convert/markuptext.h"

namespace kr::doctext {

namespace {

constexpr long kMaxSpaces = 1000;

class COdfHandler : public IXmlHandler {
public:
    explicit COdfHandler(CTextSink& sink) : m_sink(sink), m_table(sink) {}

    void startElement(std::string_view name, const CXmlAttributes& a) override {
        if (m_skipDepth > 0) {
            ++m_skipDepth;
            return;
        }
        if (name == "body") ++m_bodyDepth;
        if (m_bodyDepth == 0) return;
        // Deleted text of tracked changes, embedded binaries and scripts.
        if (isOneOf(name, {"tracked-changes", "binary-data", "scripts", "script", "event-listeners"})) {
            m_skipDepth = 1;
            return;
        }
        if (name == "p" || name == "h") {
            ++m_paragraphDepth;
        } else if (name == "s") {
            write(std::string(std::size_t(std::min(a.number("c", 1), kMaxSpaces)), ' '), false);
        } else if (name == "tab") {
            write("\t", false);
        } else if (name == "line-break") {
            m_sink.lineBreak();
        } else if (name == "table-row") {
            m_table.startRow();
        } else if (name == "table-cell" || name == "covered-table-cell") {
            m_table.startCell();
        }
    }
    void endElement(std::string_view name) override {
        if (m_skipDepth > 0) {
            --m_skipDepth;
            return;
        }
        if (m_bodyDepth == 0) return;
        if (name == "body") {
            --m_bodyDepth;
        } else if (name == "p" || name == "h") {
            // Paragraphs of one cell are joined by a blank; elsewhere each ends its line.
            if (m_paragraphDepth > 0 && --m_paragraphDepth == 0) {
                if (m_table.inCell())
                    m_sink.blank();
                else
                    m_sink.lineBreak();
            }
        } else if (name == "table-row") {
            m_table.endRow();
        } else if (name == "table-cell" || name == "covered-table-cell") {
            m_table.endCell();
        }
    }
    void text(std::string_view run) override {
        if (m_skipDepth > 0 || m_bodyDepth == 0 || m_paragraphDepth == 0) return;
        write(run, true);
    }
    bool stop() const override { return m_sink.done(); }

private:
    void write(std::string_view run, bool collapse) {
        if (!hasVisibleText(run) && collapse) {
            if (!run.empty()) m_sink.blank();
            return;
        }
        if (collapse) {
            m_table.beforeText();
            appendCollapsed(m_sink, run);
        } else {
            m_sink.append(run);
        }
    }

    CTextSink& m_sink;
    CTableLayout m_table;
    int m_skipDepth = 0;
    int m_bodyDepth = 0;
    int m_paragraphDepth = 0;
};

// Whether the manifest marks content.xml as encrypted.
class CManifestHandler : public IXmlHandler {
public:
    void startElement(std::string_view name, const CXmlAttributes& a) override {
        if (name == "file-entry") {
            const char* path = a.value("full-path");
            m_entry = path ? path : "";
        } else if (name == "encryption-data" && m_entry == "content.xml") {
            encrypted = true;
        }
    }
    void endElement(std::string_view name) override {
        if (name == "file-entry") m_entry.clear();
    }
    void text(std::string_view) override {}
    bool encrypted = false;

private:
    std::string m_entry;
};

}  // namespace

bool convertOdf(CZipReader& zip, CTextSink& sink) {
    if (!zip.contains("content.xml")) return false;
    CManifestHandler manifest;
    CTextSink none(0);
    readXmlPart(zip, "META-INF/manifest.xml", manifest, none);
    if (manifest.encrypted) return true;  // no text without the password
    COdfHandler handler(sink);
    readXmlPart(zip, "content.xml", handler, sink);
    return true;
}

bool convertFlatOdf(std::string_view bytes, CTextSink& sink) {
    COdfHandler handler(sink);
    readXmlDocument(bytes, handler, sink);
    return true;
}

}  // namespace kr::doctext
