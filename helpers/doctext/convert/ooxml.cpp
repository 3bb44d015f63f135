// Office Open XML: docx, xlsx, pptx/ppsx. Parts are found through the package relationships, falling back to the
// usual part names.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "helpers/doctext/convert/formats.h"

namespace kr::doctext {

namespace {

// The main part named by the package relationships, or `fallback`.
std::string mainPart(CZipReader& zip, const std::string& fallback) {
    for (const Relationship& r : readRelationships(zip, ""))
        if (relationshipIs(r, "officeDocument") && zip.contains(r.target)) return r.target;
    return fallback;
}

// Element names whose whole content is left out, tracked by depth.
class CSkipper {
public:
    bool active() const { return m_depth > 0; }
    // Call at every start tag; `skip` says whether this element starts a left-out subtree.
    void start(bool skip) {
        if (m_depth > 0 || skip) ++m_depth;
    }
    void end() {
        if (m_depth > 0) --m_depth;
    }

private:
    int m_depth = 0;
};

// ---- docx, and the slides of pptx ----

// Text of WordprocessingML and DrawingML parts: runs (t), tabs of a run, line breaks, paragraph ends.
class CRunTextHandler : public IXmlHandler {
public:
    explicit CRunTextHandler(CTextSink& sink) : m_sink(sink) {}

    void startElement(std::string_view name, const CXmlAttributes&) override {
        const std::string_view parent = m_stack.empty() ? std::string_view() : std::string_view(m_stack.back());
        m_stack.emplace_back(name);
        // Deleted and moved-away text, field codes and the fallback copy of alternate content.
        m_skip.start(name == "del" || name == "moveFrom" || name == "instrText" || name == "delText" ||
                     name == "delInstrText" || name == "Fallback");
        if (m_skip.active()) return;
        if (name == "t")
            m_inText = true;
        else if (name == "tab" && parent == "r")
            m_sink.tab();
        else if (name == "br" || name == "cr")
            m_sink.lineBreak();
        else if (name == "noBreakHyphen")
            m_sink.append("-");
    }
    void endElement(std::string_view name) override {
        const bool skipping = m_skip.active();
        m_skip.end();
        if (!m_stack.empty()) m_stack.pop_back();
        if (skipping) return;
        if (name == "t")
            m_inText = false;
        else if (name == "p")
            m_sink.lineBreak();
    }
    void text(std::string_view run) override {
        if (m_inText && !m_skip.active()) m_sink.append(run);
    }
    bool stop() const override { return m_sink.done(); }

private:
    CTextSink& m_sink;
    CSkipper m_skip;
    std::vector<std::string> m_stack;
    bool m_inText = false;
};

// ---- xlsx ----

// Shared strings: the text of each <si>, phonetic runs left out.
class CSharedStringsHandler : public IXmlHandler {
public:
    explicit CSharedStringsHandler(std::vector<std::string>& out) : m_out(out) {}
    void startElement(std::string_view name, const CXmlAttributes&) override {
        m_skip.start(name == "rPh");
        if (m_skip.active()) return;
        if (name == "si") {
            m_full = m_out.size() >= kMaxSharedStrings;
            if (!m_full) m_out.emplace_back();
        } else if (name == "t") {
            m_inText = true;
        }
    }
    void endElement(std::string_view name) override {
        const bool skipping = m_skip.active();
        m_skip.end();
        if (!skipping && name == "t") m_inText = false;
    }
    void text(std::string_view run) override {
        if (!m_inText || m_full || m_skip.active() || m_out.empty()) return;
        if (m_total + run.size() > kMaxTextBytes) return;  // beyond what any sheet could show
        m_total += run.size();
        m_out.back().append(run);
    }
    bool stop() const override { return deadlinePassed(); }

private:
    std::vector<std::string>& m_out;
    CSkipper m_skip;
    bool m_inText = false;
    bool m_full = false;  // beyond kMaxSharedStrings: the rest is not kept
    std::size_t m_total = 0;
};

// One worksheet: cells in document order, TAB between the non-empty cells of a row, a line feed after a row that
// had any.
class CSheetHandler : public IXmlHandler {
public:
    CSheetHandler(const std::vector<std::string>& strings, CTextSink& sink) : m_strings(strings), m_sink(sink) {}

    void startElement(std::string_view name, const CXmlAttributes& a) override {
        m_skip.start(name == "rPh" || name == "f" || name == "extLst");
        if (m_skip.active()) return;
        if (name == "row") {
            m_cellsInRow = 0;
        } else if (name == "c") {
            const char* t = a.value("t");
            m_type = t ? t : "n";
            m_value.clear();
        } else if (name == "v" || name == "t") {
            m_inValue = true;
        }
    }
    void endElement(std::string_view name) override {
        const bool skipping = m_skip.active();
        m_skip.end();
        if (skipping) return;
        if (name == "v" || name == "t") {
            m_inValue = false;
        } else if (name == "c") {
            writeCell();
        } else if (name == "row") {
            if (m_cellsInRow) m_sink.lineBreak();
            m_cellsInRow = 0;
        }
    }
    void text(std::string_view run) override {
        if (m_inValue && !m_skip.active() && m_value.size() < kMaxTextBytes) m_value.append(run);
    }
    bool stop() const override { return m_sink.done(); }

private:
    void writeCell() {
        std::string shown;
        if (m_type == "s") {
            char* end = nullptr;
            const unsigned long index = std::strtoul(m_value.c_str(), &end, 10);
            if (!m_value.empty() && end && *end == '\0' && index < m_strings.size()) shown = m_strings[index];
        } else if (m_type == "b") {
            shown = m_value == "1" ? "TRUE" : m_value == "0" ? "FALSE" : m_value;
        } else {
            shown = m_value;  // numbers as written, inline and formula strings, errors
        }
        m_value.clear();
        if (shown.empty()) return;
        if (m_cellsInRow++) m_sink.tab();
        m_sink.append(shown);
    }

    const std::vector<std::string>& m_strings;
    CTextSink& m_sink;
    CSkipper m_skip;
    std::string m_type, m_value;
    bool m_inValue = false;
    int m_cellsInRow = 0;
};

// The r:id of every <sheet> (xlsx) or <sldId> (pptx) in document order.
class CIdListHandler : public IXmlHandler {
public:
    CIdListHandler(std::string_view element, std::vector<std::string>& ids) : m_element(element), m_ids(ids) {}
    void startElement(std::string_view name, const CXmlAttributes& a) override {
        if (name != m_element || m_ids.size() >= 100000) return;
        if (const char* id = a.prefixedValue("id"); id) m_ids.emplace_back(id);
    }
    void endElement(std::string_view) override {}
    void text(std::string_view) override {}

private:
    std::string_view m_element;
    std::vector<std::string>& m_ids;
};

// Resolves the r:id of each element to the target of the part's relationship; ids without a target are left out.
std::vector<std::string> targetsInOrder(CZipReader& zip, const std::string& part, std::string_view element) {
    std::vector<std::string> ids;
    CIdListHandler handler(element, ids);
    CTextSink none(0);
    readXmlPart(zip, part, handler, none);
    std::map<std::string, std::string> byId;
    for (const Relationship& r : readRelationships(zip, part)) byId.emplace(r.id, r.target);
    std::vector<std::string> targets;
    for (const std::string& id : ids) {
        const auto it = byId.find(id);
        if (it != byId.end() && !it->second.empty()) targets.push_back(it->second);
    }
    return targets;
}

}  // namespace

bool convertDocx(CZipReader& zip, CTextSink& sink) {
    const std::string main = mainPart(zip, "word/document.xml");
    if (!zip.contains(main)) return false;
    CRunTextHandler body(sink);
    readXmlPart(zip, main, body, sink);
    // Notes, comments, headers, footers: in that order, each kind in the order of the relationships.
    const std::vector<Relationship> rels = readRelationships(zip, main);
    for (const char* kind : {"footnotes", "endnotes", "comments", "header", "footer"}) {
        for (const Relationship& r : rels) {
            if (sink.done()) return true;
            if (!relationshipIs(r, kind) || r.target.empty()) continue;
            sink.lineBreak();
            CRunTextHandler part(sink);
            readXmlPart(zip, r.target, part, sink);
        }
    }
    return true;
}

bool convertXlsx(CZipReader& zip, CTextSink& sink) {
    const std::string workbook = mainPart(zip, "xl/workbook.xml");
    if (!zip.contains(workbook)) return false;
    std::vector<std::string> strings;
    for (const Relationship& r : readRelationships(zip, workbook)) {
        if (!relationshipIs(r, "sharedStrings") || r.target.empty()) continue;
        CSharedStringsHandler handler(strings);
        CTextSink none(0);
        readXmlPart(zip, r.target, handler, none);
        break;
    }
    for (const std::string& sheet : targetsInOrder(zip, workbook, "sheet")) {
        if (sink.done()) break;
        CSheetHandler handler(strings, sink);
        readXmlPart(zip, sheet, handler, sink);
        sink.lineBreak();
    }
    return true;
}

bool convertPptx(CZipReader& zip, CTextSink& sink) {
    const std::string presentation = mainPart(zip, "ppt/presentation.xml");
    if (!zip.contains(presentation)) return false;
    const std::vector<std::string> slides = targetsInOrder(zip, presentation, "sldId");
    for (const std::string& slide : slides) {
        if (sink.done()) return true;
        CRunTextHandler handler(sink);
        readXmlPart(zip, slide, handler, sink);
        sink.lineBreak();
    }
    for (const std::string& slide : slides) {
        for (const Relationship& r : readRelationships(zip, slide)) {
            if (sink.done()) return true;
            if (!relationshipIs(r, "notesSlide") || r.target.empty()) continue;
            CRunTextHandler handler(sink);
            readXmlPart(zip, r.target, handler, sink);
            sink.lineBreak();
        }
    }
    return true;
}

}  // namespace kr::doctext
