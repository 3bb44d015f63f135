// E-books: EPUB (the XHTML documents of the spine, in order) and FictionBook 2 (the text of its bodies).
#include <map>
#include <set>
#include <string>
#include <vector>

#include "helpers/doctext/convert/formats.h"
#include "helpers/doctext/convert/markuptext.h"

namespace kr::doctext {

namespace {

// Body text of an XHTML or FB2 document: text inside `root` elements only; left-out subtrees; block elements end
// their line; cells and rows of tables.
class CBookHandler : public IXmlHandler {
public:
    enum class Kind { Xhtml, Fb2 };
    // The table layout writes into the same sink as the body text, so cell TABs and row line feeds
    // land in order among the words.
    CBookHandler(Kind kind, CTextSink& sink) : m_kind(kind), m_sink(sink), m_table(sink) {}

    // The skip check comes first, so everything inside a left-out subtree is ignored, even a
    // nested body. The body is counted before the depth test, so the body element itself opens the
    // region that produces text. Elements outside every body produce nothing.
    void startElement(std::string_view name, const CXmlAttributes&) override {
        if (m_skipDepth > 0) {
            ++m_skipDepth;
            return;
        }
        if (name == "body") ++m_bodyDepth;
        if (m_bodyDepth == 0) return;
        // Entering a left-out element sets the depth to 1. Each nested start adds one and each end
        // takes one away, so the element's own end brings it back to 0.
        if (isOneOf(name, {"script", "style", "binary", "head", "noscript", "template"})) {
            m_skipDepth = 1;
            return;
        }
        // A block element ends the line only outside a cell; inside a cell a new line would split
        // the table row.
        if (name == "br" || name == "empty-line")
            m_sink.lineBreak();
        else if (name == "tr")
            m_table.startRow();
        else if (name == "td" || name == "th")
            m_table.startCell();
        else if (!m_table.inCell() && isBlock(name))
            m_sink.endLine();
    }
    // Ends are handled in the same order as starts (skip first, then body), so the counts stay
    // paired.
    void endElement(std::string_view name) override {
        if (m_skipDepth > 0) {
            --m_skipDepth;
            return;
        }
        if (m_bodyDepth == 0) return;
        if (name == "body") --m_bodyDepth;
        if (name == "tr")
            m_table.endRow();
        else if (name == "td" || name == "th")
            m_table.endCell();
        else if (isBlock(name)) {
            // A block that ends inside a cell becomes a blank, so two paragraphs of one cell stay
            // on the row's line, e.g. "a b" rather than "a" and "b" on separate lines.
            if (m_table.inCell())
                m_sink.blank();
            else
                m_sink.endLine();
        }
    }
    // A run of only white space still becomes one blank, so words in adjacent inline elements do
    // not fuse; an empty run writes nothing. Visible text first lets the table layout put the
    // pending TAB before a cell's first text.
    void text(std::string_view run) override {
        if (m_skipDepth > 0 || m_bodyDepth == 0) return;
        if (!hasVisibleText(run)) {
            if (!run.empty()) m_sink.blank();
            return;
        }
        m_table.beforeText();
        appendCollapsed(m_sink, run);
    }
    // Parsing stops as soon as the sink reports done.
    bool stop() const override { return m_sink.done(); }

private:
    // The FB2 and XHTML lists differ; "title" is a block in both.
    bool isBlock(std::string_view name) const {
        if (m_kind == Kind::Fb2)
            return isOneOf(name, {"p", "v", "subtitle", "title", "text-author", "stanza", "poem", "epigraph", "cite",
                                  "section", "date", "annotation", "table"});
        return isOneOf(name, {"p",       "div",     "h1",    "h2",      "h3",     "h4",   "h5",     "h6",
                              "li",      "ul",      "ol",    "dl",      "dt",     "dd",   "pre",    "blockquote",
                              "section", "article", "aside", "header",  "footer", "nav",  "figure", "figcaption",
                              "table",   "caption", "hr",    "address", "main",   "title"});
    }

    Kind m_kind;
    CTextSink& m_sink;
    CTableLayout m_table;
    // The number of open elements inside a left-out subtree; 0 means text is being kept.
    int m_skipDepth = 0;
    // The number of open body elements; text is kept only while this is above 0.
    int m_bodyDepth = 0;
};

class CContainerHandler : public IXmlHandler {
public:
    void startElement(std::string_view name, const CXmlAttributes& a) override {
        // Only the first rootfile that has a full-path counts; later ones are ignored once
        // rootPath is set.
        if (name != "rootfile" || !rootPath.empty()) return;
        if (const char* path = a.value("full-path"); path) rootPath = path;
    }
    void endElement(std::string_view) override {}
    void text(std::string_view) override {}
    std::string rootPath;
};

class CPackageHandler : public IXmlHandler {
public:
    struct Item {
        std::string id, href, mediaType;
    };
    void startElement(std::string_view name, const CXmlAttributes& a) override {
        // Once either list reaches 100000 entries, no further items or itemrefs are collected.
        if (items.size() >= 100000 || spine.size() >= 100000) return;
        if (name == "item") {
            const char* id = a.value("id");
            const char* href = a.value("href");
            const char* type = a.value("media-type");
            // Items without id or href are dropped. A missing media type becomes "", which
            // isHtmlType accepts.
            if (id && href) items.push_back({id, href, type ? type : ""});
        } else if (name == "itemref") {
            if (const char* idref = a.value("idref"); idref) spine.emplace_back(idref);
        }
    }
    void endElement(std::string_view) override {}
    void text(std::string_view) override {}
    std::vector<Item> items;
    std::vector<std::string> spine;
};

// Entries that META-INF/encryption.xml lists as encrypted (DRM): never read.
class CEncryptionHandler : public IXmlHandler {
public:
    void startElement(std::string_view name, const CXmlAttributes& a) override {
        if (name != "CipherReference" || encrypted.size() >= 100000) return;
        // The URI is resolved with resolvePartPath, as the spine hrefs are, so the set can be
        // looked up with those paths.
        if (const char* uri = a.value("URI"); uri) encrypted.insert(resolvePartPath("", uri));
    }
    void endElement(std::string_view) override {}
    void text(std::string_view) override {}
    std::set<std::string> encrypted;
};

bool isHtmlType(const std::string& type) {
    // An empty type counts as HTML, so a manifest item without a media type is still read.
    return type.empty() || type == "application/xhtml+xml" || type == "text/html" || type == "application/x-dtbook+xml";
}

}  // namespace

bool convertEpub(CZipReader& zip, CTextSink& sink) {
    // A zero-sized sink for the metadata parts: their handlers only collect attributes, but
    // readXmlPart needs a sink it can roll back.
    CTextSink none(0);
    CContainerHandler container;
    readXmlPart(zip, "META-INF/container.xml", container, none);
    // No rootfile path means the archive is not readable as EPUB. This is the only false return;
    // every later failure still returns true.
    if (container.rootPath.empty()) return false;
    const std::string opf = resolvePartPath("", container.rootPath);
    CPackageHandler package;
    readXmlPart(zip, opf, package, none);
    CEncryptionHandler encryption;
    // When there is no encryption.xml, the set stays empty and every spine entry may be read.
    readXmlPart(zip, "META-INF/encryption.xml", encryption, none);

    // emplace keeps the first item of an id. The pointers refer into package.items, which is not
    // changed after this point.
    std::map<std::string, const CPackageHandler::Item*> items;
    for (const auto& i : package.items) items.emplace(i.id, &i);  // the first item of an id counts
    // A spine may list several fragments of one file ("chap.xhtml#a", "chap.xhtml#b"), or a file twice: each file
    // is read once, where the spine first names it.
    std::set<std::string> read;
    for (const std::string& idref : package.spine) {
        if (sink.done()) break;
        const auto found = items.find(idref);
        const CPackageHandler::Item* item = found == items.end() ? nullptr : found->second;
        // Skips idrefs with no manifest item and items that are not documents (images, style
        // sheets).
        if (!item || !isHtmlType(item->mediaType)) continue;
        const std::string path = resolvePartPath(opf, item->href);
        // Encrypted entries are skipped before being recorded. insert() returns false for a path
        // already read.
        if (encryption.encrypted.count(path) || !read.insert(path).second) continue;
        // The mark lets a malformed document's partial output be taken back before the HTML
        // reparse; without the rollback its text would appear twice.
        const std::size_t mark = sink.mark();
        CBookHandler handler(CBookHandler::Kind::Xhtml, sink);
        // Malformed is also returned for a missing or damaged entry; then readAll is not Ok or
        // Capped and nothing is written.
        if (readXmlPart(zip, path, handler, sink) == CXmlReader::Result::Malformed) {
            // Not well-formed XML: read it as HTML instead.
            sink.rollback(mark);
            std::string html;
            const CZipReader::Result read = zip.readAll(path, html);
            // A Capped read still holds the leading part of the entry, so its text is kept.
            if (read == CZipReader::Result::Ok || read == CZipReader::Result::Capped) htmlToText(html, sink);
        }
        // Ends each spine document with a line break, so the last line of one chapter and the
        // first of the next do not join.
        sink.lineBreak();
    }
    return true;
}

bool convertFb2(std::string_view bytes, CTextSink& sink) {
    CBookHandler handler(CBookHandler::Kind::Fb2, sink);
    // The parse result is ignored: whatever text came through is kept and the conversion counts as
    // done.
    readXmlDocument(bytes, handler, sink);
    return true;
}

}  // namespace kr::doctext
