/*
 * Identifies a document's format from its bytes and hands it to the matching converter; it also
 * holds helpers shared by the XML-based formats. identifyDocument tests, in order, for a PDF
 * marker, the zip signature (its entries then decide), the compound-file signature (its streams
 * then decide), RTF and XML openings after an optional byte-order mark and white space, and last a
 * mail header block. convertDocument opens a zip once for the zip-based formats and dispatches.
 * readXmlPart and readXmlDocument roll the sink back when the handler refuses.
 */
#include "helpers/doctext/convert/converter.h"

#include <algorithm>
#include <cctype>

#include "helpers/doctext/convert/compoundfile.h"
#include "helpers/doctext/convert/formats.h"

namespace kr::doctext {

namespace {

// substr clamps to the string, so a string shorter than the prefix compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// This is ASCII case-insensitive equality, and the lengths must match first.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

DocumentFormat identifyZip(std::string_view bytes) {
    CZipReader zip;
    if (!zip.open(bytes)) return DocumentFormat::Unknown;
    std::string mimetype;
    // The mimetype entry is tested first for EPUB and ODF, then fixed part names, then the root
    // relationships, then fallback entries; the first match wins.
    if (zip.contains("mimetype") && zip.readAll("mimetype", mimetype) == CZipReader::Result::Ok) {
        while (!mimetype.empty() && std::isspace(static_cast<unsigned char>(mimetype.back()))) mimetype.pop_back();
        if (mimetype == "application/epub+zip") return DocumentFormat::Epub;
        if (startsWith(mimetype, "application/vnd.oasis.opendocument.")) return DocumentFormat::Odf;
    }
    if (zip.contains("word/document.xml")) return DocumentFormat::Docx;
    if (zip.contains("xl/workbook.xml")) return DocumentFormat::Xlsx;
    if (zip.contains("ppt/presentation.xml")) return DocumentFormat::Pptx;
    // An empty part name reads "_rels/.rels", the package's root relationships.
    for (const Relationship& r : readRelationships(zip, "")) {
        if (!relationshipIs(r, "officeDocument") || !zip.contains(r.target)) continue;
        if (r.target.size() < 4 || r.target.substr(r.target.size() - 4) != ".xml") continue;  // xlsb: binary parts
        if (startsWith(r.target, "word/")) return DocumentFormat::Docx;
        if (startsWith(r.target, "xl/")) return DocumentFormat::Xlsx;
        if (startsWith(r.target, "ppt/")) return DocumentFormat::Pptx;
    }
    if (zip.contains("META-INF/container.xml")) return DocumentFormat::Epub;
    if (zip.contains("content.xml") && zip.contains("META-INF/manifest.xml")) return DocumentFormat::Odf;
    return DocumentFormat::Unknown;
}

DocumentFormat identifyCompound(std::string_view bytes) {
    CCompoundFile file;
    if (!file.open(bytes)) return DocumentFormat::Unknown;
    // The first stream found decides, so a file with both WordDocument and Workbook counts as
    // Word.
    if (file.hasStream("WordDocument")) return DocumentFormat::Word;
    if (file.hasStream("Workbook")) return DocumentFormat::Excel;
    if (file.hasStream("PowerPoint Document")) return DocumentFormat::PowerPoint;
    return DocumentFormat::Unknown;
}

// Mail: the file opens with a header block ("Name: value" lines, folded lines starting with white space), ended by
// an empty line, that names at least one of the usual mail headers.
bool looksLikeMail(std::string_view head) {
    std::size_t pos = 0;
    int headers = 0;
    bool mailHeader = false;
    while (pos < head.size()) {
        std::size_t end = head.find('\n', pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = end + 1;
        // The first empty line ends the header block; a block that runs to the end of head is
        // judged the same way.
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') {
            // A folded line before any header means this is not mail.
            if (headers == 0) return false;
            continue;
        }
        if (headers == 0 && startsWith(line, "From ")) continue;  // mbox separator line
        const std::size_t colon = line.find(':');
        // A line with no colon, or with an empty name, means this is not mail.
        if (colon == 0 || colon == std::string_view::npos) return false;
        const std::string_view name = line.substr(0, colon);
        for (const char c : name)
            if (c <= ' ' || c > '~') return false;
        ++headers;
        for (const char* known : {"From", "To", "Subject", "Date", "Message-ID", "Received", "MIME-Version",
                                  "Return-Path", "Reply-To", "Cc"})
            if (iequals(name, known)) mailHeader = true;
    }
    // For example, "From: a\nSubject: b\n\n" gives 2 headers with a known name, which is true. A
    // lone "Subject: x" gives 1 header, which is false.
    return headers >= 2 && mailHeader;
}

DocumentFormat identifyXml(std::string_view head) {
    // Only the first 4096 bytes, after any BOM and leading white space, are searched.
    if (head.find("<office:document") != std::string_view::npos) return DocumentFormat::FlatOdf;
    if (head.find("<FictionBook") != std::string_view::npos) return DocumentFormat::Fb2;
    return DocumentFormat::Unknown;
}

}  // namespace

const char* formatName(DocumentFormat format) {
    switch (format) {
        case DocumentFormat::Pdf:
            return "pdf";
        case DocumentFormat::Docx:
            return "docx";
        case DocumentFormat::Xlsx:
            return "xlsx";
        case DocumentFormat::Pptx:
            return "pptx";
        case DocumentFormat::Odf:
            return "odf";
        case DocumentFormat::FlatOdf:
            return "flat odf";
        case DocumentFormat::Epub:
            return "epub";
        case DocumentFormat::Fb2:
            return "fb2";
        case DocumentFormat::Rtf:
            return "rtf";
        case DocumentFormat::Word:
            return "doc";
        case DocumentFormat::Excel:
            return "xls";
        case DocumentFormat::PowerPoint:
            return "ppt";
        case DocumentFormat::Eml:
            return "eml";
        case DocumentFormat::Unknown:
            break;
    }
    return "unknown";
}

DocumentFormat identifyDocument(std::string_view bytes) {
    const std::string_view head = bytes.substr(0, 4096);
    // The PDF marker may appear anywhere in the first 1024 bytes, not only at the start.
    if (head.substr(0, 1024).find("%PDF-") != std::string_view::npos) return DocumentFormat::Pdf;
    if (startsWith(bytes, "PK\x03\x04")) return identifyZip(bytes);
    if (CCompoundFile::hasSignature(bytes)) return identifyCompound(bytes);
    std::string_view text = head;
    // A UTF-8 byte-order mark is skipped before looking for RTF or XML.
    if (startsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    if (startsWith(text, "{\\rtf")) return DocumentFormat::Rtf;
    if (startsWith(text, "<")) return identifyXml(text);
    // The mail test reads up to 64 KiB of the original bytes, not the trimmed text.
    if (looksLikeMail(bytes.substr(0, 64 * 1024))) return DocumentFormat::Eml;
    return DocumentFormat::Unknown;
}

bool convertDocument(std::string_view bytes, DocumentFormat format, CTextSink& sink) {
    switch (format) {
        case DocumentFormat::Pdf:
            return convertPdf(bytes, sink);
        case DocumentFormat::FlatOdf:
            return convertFlatOdf(bytes, sink);
        case DocumentFormat::Fb2:
            return convertFb2(bytes, sink);
        case DocumentFormat::Rtf:
            return convertRtf(bytes, sink);
        case DocumentFormat::Word:
            return convertWord(bytes, sink);
        case DocumentFormat::Excel:
            return convertExcel(bytes, sink);
        case DocumentFormat::PowerPoint:
            return convertPowerPoint(bytes, sink);
        case DocumentFormat::Eml:
            return convertEml(bytes, sink);
        case DocumentFormat::Docx:
        case DocumentFormat::Xlsx:
        case DocumentFormat::Pptx:
        case DocumentFormat::Odf:
        case DocumentFormat::Epub: {
            // One zip reader is opened here for all five zip-based formats; EPUB is the remaining
            // case.
            CZipReader zip;
            if (!zip.open(bytes)) return false;
            if (format == DocumentFormat::Docx) return convertDocx(zip, sink);
            if (format == DocumentFormat::Xlsx) return convertXlsx(zip, sink);
            if (format == DocumentFormat::Pptx) return convertPptx(zip, sink);
            if (format == DocumentFormat::Odf) return convertOdf(zip, sink);
            return convertEpub(zip, sink);
        }
        case DocumentFormat::Unknown:
            break;
    }
    // Unknown, like any failed conversion, gives false.
    return false;
}

// ---- Shared by the XML formats ----

CXmlReader::Result readXmlPart(CZipReader& zip, const std::string& name, IXmlHandler& handler, CTextSink& sink) {
    // The mark is taken before parsing so a refused part can be undone.
    const std::size_t mark = sink.mark();
    CXmlReader reader(handler);
    bool any = false;
    const CZipReader::Result read = zip.read(name, [&](std::string_view piece) {
        any = true;
        // Pieces are fed as the zip entry decompresses; any records that at least one piece
        // arrived.
        return reader.feed(piece, false);
    });
    // The final feed is sent only when the whole entry was read.
    if (read == CZipReader::Result::Ok) reader.feed({}, true);
    CXmlReader::Result result = reader.result();
    if (result == CXmlReader::Result::Ok && read != CZipReader::Result::Ok)
        result = any ? CXmlReader::Result::Stopped : CXmlReader::Result::Malformed;
    // Only Refused discards the text this part added; other results keep it.
    if (result == CXmlReader::Result::Refused) sink.rollback(mark);
    return result;
}

CXmlReader::Result readXmlDocument(std::string_view xml, IXmlHandler& handler, CTextSink& sink) {
    const std::size_t mark = sink.mark();
    const CXmlReader::Result result = CXmlReader::parse(xml, handler);
    if (result == CXmlReader::Result::Refused) sink.rollback(mark);
    return result;
}

namespace {

class CRelationshipsHandler : public IXmlHandler {
public:
    CRelationshipsHandler(const std::string& part, std::vector<Relationship>& out) : m_part(part), m_out(out) {}
    void startElement(std::string_view name, const CXmlAttributes& a) override {
        // At most 100000 relationships are collected per part.
        if (name != "Relationship" || m_out.size() >= 100000) return;
        const char* id = a.value("Id");
        const char* type = a.value("Type");
        const char* target = a.value("Target");
        const char* mode = a.value("TargetMode");
        // A relationship missing Id, Type or Target is skipped.
        if (!id || !type || !target) return;
        const bool external = mode && std::string_view(mode) == "External";
        // External targets keep an empty target; internal ones are resolved against the part's own
        // path.
        m_out.push_back({id, type, external ? std::string() : resolvePartPath(m_part, target)});
    }
    void endElement(std::string_view) override {}
    void text(std::string_view) override {}

private:
    const std::string& m_part;
    std::vector<Relationship>& m_out;
};

}  // namespace

std::vector<Relationship> readRelationships(CZipReader& zip, const std::string& part) {
    const std::size_t slash = part.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? part : part.substr(slash + 1);
    // For example, "word/document.xml" gives "word/_rels/document.xml.rels".
    const std::string relsPath = folder + "_rels/" + name + ".rels";
    std::vector<Relationship> out;
    CRelationshipsHandler handler(part, out);
    // This sink exists only for readXmlPart's rollback; the handler writes no text into it.
    CTextSink none(0);
    // The parse result is ignored. A missing or broken .rels file yields whatever relationships
    // were read before the failure, possibly none.
    readXmlPart(zip, relsPath, handler, none);
    return out;
}

bool relationshipIs(const Relationship& r, std::string_view kind) {
    // The type must end in "/" followed by kind. For example, ".../relationships/officeDocument"
    // matches "officeDocument", but a type equal to kind alone does not.
    return r.type.size() > kind.size() && r.type.compare(r.type.size() - kind.size(), kind.size(), kind) == 0 &&
           r.type[r.type.size() - kind.size() - 1] == '/';
}

}  // namespace kr::doctext
