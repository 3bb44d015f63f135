/*
 * Builds complete test documents in memory, each returned as a QByteArray: PDF, zip-based packages
 * (OOXML, ODF, EPUB), flat XML (flat ODT, FB2), RTF, MIME mail and OLE compound files for the
 * binary Word, Excel and PowerPoint formats. XML text is assembled from strings, and binary
 * records are built with the little-endian put/set helpers. Every zip package goes through
 * makeZip, which writes through libzip into a memory source. Every binary Office file goes through
 * makeCompoundFile, which writes named streams with libgsf. Several builders name parts in reverse
 * order or split content across records, so a reader must follow the container's own ordering and
 * links rather than file names or single records.
 */
#include "support/docfixtures.h"

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>
#include <zip.h>

#include <QHash>
#include <QtEndian>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "support/testutil.h"

namespace kr::test {

namespace {

// Qt's HTML escaping covers &, <, > and the double quote, so the result fits both element content
// and double-quoted attributes.
QByteArray xmlEscaped(const QString& text) { return text.toHtmlEscaped().toUtf8(); }

// Starts most XML parts below; the trailing newline comes before the root element.
const QByteArray kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// ---- little-endian builders ----

void put16(QByteArray& b, quint32 v) {
    // Appends the low byte first and drops bits above 16, so 0x12345 appends 0x45 then 0x23.
    b.append(char(v & 0xFF));
    b.append(char((v >> 8) & 0xFF));
}
void put32(QByteArray& b, quint32 v) {
    // Low half first, so 0x11223344 appends 44 33 22 11.
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void set16(QByteArray& b, int at, quint32 v) {
    // Overwrites bytes that already exist and never grows the array, so at + 1 must lie inside it.
    b[at] = char(v & 0xFF);
    b[at + 1] = char((v >> 8) & 0xFF);
}
void set32(QByteArray& b, int at, quint32 v) {
    // Overwrites four existing bytes starting at `at`, low half first.
    set16(b, at, v & 0xFFFF);
    set16(b, at + 2, v >> 16);
}
QByteArray utf16le(const QString& s) {
    // Writes one 16-bit unit per QChar, so a character above U+FFFF comes out as its two surrogate
    // units.
    QByteArray out;
    for (const QChar c : s) put16(out, c.unicode());
    return out;
}
bool isLatin1(const QString& s) {
    // True when every UTF-16 unit fits in one byte; an empty string counts as Latin-1.
    for (const QChar c : s)
        if (c.unicode() > 0xFF) return false;
    return true;
}

}  // namespace

// ---- PDF ----

QByteArray makePdf(const QStringList& pages, bool locked, int rotate) {
    // Gives each distinct code point a one-byte code from 1 upward in first-seen order across all
    // pages; chars[code - 1] holds the reverse mapping, and code 0 is never used.
    QHash<char32_t, int> codes;
    QList<char32_t> chars;
    QList<QByteArray> contents;
    for (const QString& page : pages) {
        // Each page's content stream opens a text object in font F1 at 12 points with 14-point
        // leading, starting at (72, 740).
        QByteArray s = "BT /F1 12 Tf 14 TL 72 740 Td\n";
        // Each line becomes one hex string drawn with Tj, then T* moves down a line; if "ab" is
        // the first text seen it gets codes 1 and 2 and yields "<0102> Tj T*".
        for (const QString& line : page.split('\n')) {
            QByteArray hex;
            for (const char32_t c : line.toUcs4()) {
                if (!codes.contains(c)) {
                    chars.append(c);
                    codes.insert(c, int(chars.size()));
                }
                hex += QByteArray::number(codes.value(c), 16).rightJustified(2, '0');
            }
            s += "<" + hex + "> Tj T*\n";
        }
        s += "ET\n";
        contents.append(s);
    }
    // Codes are one byte wide, so all pages together may hold at most 255 distinct characters.
    Q_ASSERT(chars.size() <= 255);

    // objects[i] becomes object number i + 1, in a fixed layout: 1 catalog, 2 page tree, 3 font, 4
    // ToUnicode CMap, page i at 5 + 2i with its content at 6 + 2i, and the encryption dictionary
    // last when locked.
    QList<QByteArray> objects;  // object i + 1
    const int n = int(pages.size());
    QByteArray kids;
    // Points at the page objects only, skipping their content streams; two pages give "5 0 R 7 0 R
    // ".
    for (int i = 0; i < n; ++i) kids += QByteArray::number(5 + 2 * i) + " 0 R ";
    objects << "<< /Type /Catalog /Pages 2 0 R >>";
    objects << "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(n) + " >>";
    QByteArray widths;
    for (int i = 0; i < chars.size(); ++i) widths += "500 ";
    // LastChar is at least 1, so the font stays well formed when the pages hold no characters at
    // all.
    objects << "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 1 /LastChar " +
                   QByteArray::number(qMax<qsizetype>(1, chars.size())) + " /Widths [" + widths +
                   "] /ToUnicode 4 0 R >>";
    // The CMap maps each one-byte code back to its Unicode text, so text extraction depends on it
    // and not on the Helvetica encoding.
    QByteArray cmap =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<00> <FF>\nendcodespacerange\n";
    // bfchar blocks hold at most 100 entries, so 230 distinct characters give blocks of 100, 100
    // and 30.
    for (int start = 0; start < chars.size(); start += 100) {
        const int count = qMin<int>(100, int(chars.size()) - start);
        cmap += QByteArray::number(count) + " beginbfchar\n";
        for (int k = start; k < start + count; ++k) {
            // A code point above U+FFFF becomes two UTF-16 units, written as eight hex digits in
            // one destination.
            const QString unit = QString::fromUcs4(&chars[k], 1);
            QByteArray utf16;
            for (const QChar c : unit) utf16 += QByteArray::number(c.unicode(), 16).rightJustified(4, '0');
            // The source code is k + 1, the same value the codes map gave chars[k] while building
            // the content streams.
            cmap += "<" + QByteArray::number(k + 1, 16).rightJustified(2, '0') + "> <" + utf16 + ">\n";
        }
        cmap += "endbfchar\n";
    }
    cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    // /Length counts only the CMap bytes, which end in a newline before "endstream".
    objects << "<< /Length " + QByteArray::number(cmap.size()) + " >>\nstream\n" + cmap + "endstream";
    for (int i = 0; i < n; ++i) {
        // /Rotate is written only when rotate is nonzero; every page shares the font at object 3
        // and a letter-size media box.
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                   "/Contents " +
                       QByteArray::number(6 + 2 * i) + " 0 R" +
                       (rotate ? " /Rotate " + QByteArray::number(rotate) : QByteArray()) + " >>";
        objects << "<< /Length " + QByteArray::number(contents[i].size()) + " >>\nstream\n" + contents[i] + "endstream";
    }
    // The dictionary uses fixed filler for its O and U entries; it becomes the last object, which
    // lets the trailer find it by objects.size().
    if (locked) {
        const QByteArray filler = QByteArray("0123456789abcdef0123456789abcdef").toHex();
        objects << "<< /Filter /Standard /V 1 /R 2 /O <" + filler + "> /U <" + filler + "> /P -44 >>";
    }

    // The second header line holds four bytes above 0x7F, the usual marker of binary content.
    QByteArray pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        // Records each object's start before appending it, so the cross-reference table can list
        // exact byte offsets.
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    // Entry 0 is the head of the free list; each object then gets a line with a 10-digit offset
    // and generation 0.
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const qsizetype o : offsets) pdf += QByteArray::number(o).rightJustified(10, '0') + " 00000 n \n";
    // /Size counts the objects plus entry 0.
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R";
    // The object number is only valid because the encryption dictionary was appended last; the
    // file ID pair is fixed.
    if (locked)
        pdf += " /Encrypt " + QByteArray::number(objects.size()) +
               " 0 R /ID [<00112233445566778899aabbccddeeff> <00112233445566778899aabbccddeeff>]";
    // startxref gives the byte offset of the "xref" keyword recorded above.
    pdf += " >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

// ---- zip ----

QByteArray makeZip(const QList<ZipEntry>& entries, const QStringList& encrypted, bool deflate) {
    // Written into a memory buffer that outlives the archive, then read back.
    zip_error_t error;
    // The error object is only used to open the archive; a failure shows as a null archive, not as
    // an error message.
    zip_error_init(&error);
    // An empty, growable in-memory source that will receive the whole archive.
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* za = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &error) : nullptr;
    zip_error_fini(&error);
    // No archive took the buffer, so it is freed here and the result is empty.
    if (!za) {
        if (buffer) zip_source_free(buffer);
        return {};
    }
    // zip_close drops the archive's reference to its source; this extra reference keeps the buffer
    // alive so the finished bytes can be read back, and the zip_source_free at the end releases
    // it.
    zip_source_keep(buffer);
    for (const ZipEntry& e : entries) {
        // The source borrows the entry's bytes without copying and without freeing them; the
        // entries list is only read after this during zip_close, while it is still alive.
        zip_source_t* src = zip_source_buffer(za, e.bytes.constData(), zip_uint64_t(e.bytes.size()), 0);
        const zip_int64_t index = zip_file_add(za, e.name.toUtf8().constData(), src, ZIP_FL_ENC_UTF_8);
        // A failed add leaves the source with the caller, so it is freed and the entry is skipped
        // without a report.
        if (index < 0) {
            zip_source_free(src);
            continue;
        }
        // An entry named "mimetype" is always stored uncompressed, as ODF and EPUB expect; every
        // other entry is deflated at level 9 when deflate is set.
        zip_set_file_compression(za, zip_uint64_t(index),
                                 deflate && e.name != "mimetype" ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 9);
        // Only entries whose names appear in `encrypted` get traditional PKWARE encryption, all
        // with the same fixed password.
        if (encrypted.contains(e.name)) zip_file_set_encryption(za, zip_uint64_t(index), ZIP_EM_TRAD_PKWARE, "secret");
    }
    QByteArray out;
    // zip_close is where the archive is actually written; on failure the archive is discarded and
    // the result stays empty.
    if (zip_close(za) != 0) {
        zip_discard(za);
    } else if (zip_source_open(buffer) == 0) {
        zip_source_seek(buffer, 0, SEEK_END);
        const zip_int64_t size = zip_source_tell(buffer);
        zip_source_seek(buffer, 0, SEEK_SET);
        out.resize(qsizetype(std::max<zip_int64_t>(size, 0)));
        const zip_int64_t got = zip_source_read(buffer, out.data(), zip_uint64_t(out.size()));
        out.resize(qsizetype(std::max<zip_int64_t>(got, 0)));
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    return out;
}

// ---- OOXML ----

namespace {

// Namespace URIs for the OOXML parts; kRelType is a prefix to which a relationship type name such
// as "header" is appended.
const QByteArray kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
const QByteArray kRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";
const QByteArray kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
const QByteArray kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Ids are rId1, rId2, ... in list order; callers depend on this, e.g. makeXlsx adds sheet s as
// entry s + 1 so that its r:id "rId(s+1)" matches.
QByteArray relationships(const QList<QPair<QByteArray, QByteArray>>& typeAndTarget) {
    QByteArray out = kXmlDecl + "<Relationships xmlns=\"" + kRelNs + "\">";
    int id = 1;
    for (const auto& [type, target] : typeAndTarget)
        out += "<Relationship Id=\"rId" + QByteArray::number(id++) + "\" Type=\"" + kRelType + type + "\" Target=\"" +
               target + "\"/>";
    return out + "</Relationships>";
}

// Defaults cover .rels and .xml parts; only parts that need another content type go in
// `overrides`.
QByteArray contentTypes(const QByteArray& overrides) {
    return kXmlDecl +
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>" +
           overrides + "</Types>";
}

// One w:p; '\t' becomes w:tab.
QByteArray wordParagraph(const QString& text, const QByteArray& extra = {}) {
    // Every paragraph carries a left tab stop at position 720.
    QByteArray p = "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>";
    const QStringList parts = text.split('\t');
    // Each tab-separated part gets its own run with a tab run between, so "a\tb" yields run "a", a
    // w:tab run, run "b"; an empty text still yields one empty run.
    for (int i = 0; i < parts.size(); ++i) {
        if (i) p += "<w:r><w:tab/></w:r>";
        p += "<w:r><w:t xml:space=\"preserve\">" + xmlEscaped(parts[i]) + "</w:t></w:r>";
    }
    // `extra` goes inside the same paragraph, after the text runs.
    return p + extra + "</w:p>";
}

// Wraps `inner` in a w-prefixed root element that declares the wordprocessing namespace.
QByteArray wordPart(const QByteArray& root, const QByteArray& inner) {
    return kXmlDecl + "<w:" + root + " xmlns:w=\"" + kW + "\">" + inner + "</w:" + root + ">";
}

}  // namespace

QByteArray makeDocx(const DocxContent& c) {
    QByteArray body;
    for (int i = 0; i < c.paragraphs.size(); ++i) {
        QByteArray extra;
        // Only the first paragraph carries the extras: a tracked deletion whose text sits in
        // w:delText, then a field whose code sits in instrText and whose shown result lies between
        // the separate and end markers.
        if (i == 0 && !c.deleted.isEmpty())
            extra += "<w:del w:id=\"9\" w:author=\"a\"><w:r><w:delText>" + xmlEscaped(c.deleted) +
                     "</w:delText></w:r></w:del>";
        // The field is added only when its result is nonempty; the field code alone does not
        // trigger it.
        if (i == 0 && !c.fieldResult.isEmpty())
            extra += "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> " +
                     xmlEscaped(c.fieldCode) +
                     " </w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>" +
                     xmlEscaped(c.fieldResult) + "</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
        body += wordParagraph(c.paragraphs[i], extra);
    }
    // Each nonempty extra gets a part and a relationship, in the order footnotes, comments,
    // header, footer, so rIds shift with which ones are present.
    QList<ZipEntry> entries;
    QList<QPair<QByteArray, QByteArray>> rels;
    if (!c.footnote.isEmpty()) {
        rels << qMakePair(QByteArray("footnotes"), QByteArray("footnotes.xml"));
        // The footnotes part holds a separator footnote with id -1 ahead of the real footnote with
        // id 1.
        entries << ZipEntry{"word/footnotes.xml",
                            wordPart("footnotes",
                                     "<w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/>"
                                     "</w:r></w:p></w:footnote><w:footnote w:id=\"1\">" +
                                         wordParagraph(c.footnote) + "</w:footnote>")};
    }
    if (!c.comment.isEmpty()) {
        rels << qMakePair(QByteArray("comments"), QByteArray("comments.xml"));
        entries << ZipEntry{"word/comments.xml",
                            wordPart("comments", "<w:comment w:id=\"0\">" + wordParagraph(c.comment) + "</w:comment>")};
    }
    if (!c.header.isEmpty()) {
        rels << qMakePair(QByteArray("header"), QByteArray("header1.xml"));
        entries << ZipEntry{"word/header1.xml", wordPart("hdr", wordParagraph(c.header))};
    }
    if (!c.footer.isEmpty()) {
        rels << qMakePair(QByteArray("footer"), QByteArray("footer1.xml"));
        entries << ZipEntry{"word/footer1.xml", wordPart("ftr", wordParagraph(c.footer))};
    }
    // Only document.xml gets a content-type override; the other parts fall under the plain xml
    // default.
    QList<ZipEntry> all{
        {"[Content_Types].xml",
         contentTypes("<Override PartName=\"/word/document.xml\" ContentType=\"application/"
                      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>")},
        {"_rels/.rels", relationships({{"officeDocument", "word/document.xml"}})},
        {"word/document.xml", wordPart("document", "<w:body>" + body + "<w:sectPr/></w:body>")},
        {"word/_rels/document.xml.rels", relationships(rels)},
    };
    // The optional parts come after the four fixed ones.
    all += entries;
    return makeZip(all);
}

QByteArray makeXlsx(const QList<Sheet>& sheets) {
    QStringList strings;
    QList<ZipEntry> sheetParts;
    QByteArray sheetList;
    QList<QPair<QByteArray, QByteArray>> rels;
    // Sheet files are named in reverse, so that only the workbook gives the order.
    for (int s = 0; s < sheets.size(); ++s) {
        // File numbers run backwards: with three sheets the first is sheet3.xml and the last
        // sheet1.xml.
        const QByteArray file = "sheet" + QByteArray::number(sheets.size() - s) + ".xml";
        // Sheet s is relationship s + 1, which is the r:id written in sheetList; sharedStrings is
        // added after the loop and gets the next id.
        rels << qMakePair(QByteArray("worksheet"), "worksheets/" + file);
        sheetList += "<sheet name=\"S" + QByteArray::number(s + 1) + "\" sheetId=\"" + QByteArray::number(s + 1) +
                     "\" r:id=\"rId" + QByteArray::number(s + 1) + "\"/>";
        QByteArray data;
        // Per sheet, the first text cell is an inline string and later text cells go to the shared
        // string table, so both kinds appear.
        bool inlineDone = false;
        for (int r = 0; r < sheets[s].size(); ++r) {
            data += "<row r=\"" + QByteArray::number(r + 1) + "\">";
            for (int c = 0; c < sheets[s][r].size(); ++c) {
                const QString cell = sheets[s][r][c];
                // Column letters come from 'A' + c, so only the first 26 columns get valid
                // single-letter references.
                const QByteArray ref = QByteArray(1, char('A' + c)) + QByteArray::number(r + 1);
                bool number = false;
                cell.toDouble(&number);
                if (cell.isEmpty()) {
                    data += "<c r=\"" + ref + "\"/>";
                } else if (number) {
                    // Numeric cells carry a formula together with a cached value, and the cached
                    // value is the cell's own text.
                    data += "<c r=\"" + ref + "\"><f>1+1</f><v>" + cell.toUtf8() + "</v></c>";
                } else if (!inlineDone) {
                    inlineDone = true;
                    data += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + xmlEscaped(cell) + "</t></is></c>";
                } else {
                    // The index is the table size before appending, so the first shared string is
                    // 0, the next 1, and so on across all sheets.
                    data += "<c r=\"" + ref + "\" t=\"s\"><v>" + QByteArray::number(strings.size()) + "</v></c>";
                    strings << cell;
                }
            }
            data += "</row>";
        }
        sheetParts << ZipEntry{"xl/worksheets/" + QString::fromUtf8(file),
                               kXmlDecl +
                                   "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                                   "<sheetData>" +
                                   data + "</sheetData></worksheet>"};
    }
    rels << qMakePair(QByteArray("sharedStrings"), QByteArray("sharedStrings.xml"));
    QByteArray sst;
    for (const QString& s : strings)
        sst += "<si><r><t>" + xmlEscaped(s) + "</t></r><rPh sb=\"0\" eb=\"1\"><t>phonetic</t></rPh></si>";
    // sharedStrings.xml is written even when no cell uses it.
    QList<ZipEntry> all{
        {"[Content_Types].xml", contentTypes({})},
        {"_rels/.rels", relationships({{"officeDocument", "xl/workbook.xml"}})},
        {"xl/workbook.xml", kXmlDecl +
                                "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                                "xmlns:r=\"" +
                                kR + "\"><sheets>" + sheetList + "</sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels", relationships(rels)},
        {"xl/sharedStrings.xml",
         kXmlDecl + "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" + sst + "</sst>"},
    };
    all += sheetParts;
    return makeZip(all);
}

QByteArray makePptx(const QStringList& slides, const QStringList& notes) {
    // Namespace declarations shared by slides, notes and the presentation part.
    const QByteArray ns =
        "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
        "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" xmlns:r=\"" +
        kR + "\"";
    // Each line of the text becomes its own a:p paragraph.
    const auto body = [](const QString& text) {
        QByteArray out = "<p:txBody>";
        for (const QString& line : text.split('\n')) out += "<a:p><a:r><a:t>" + xmlEscaped(line) + "</a:t></a:r></a:p>";
        return out + "</p:txBody>";
    };
    QList<ZipEntry> parts;
    QList<QPair<QByteArray, QByteArray>> rels;
    QByteArray ids;
    for (int i = 0; i < slides.size(); ++i) {
        // As in makeXlsx, the first slide gets the highest file number, so only the presentation's
        // id list gives the order.
        const QByteArray n = QByteArray::number(slides.size() - i);  // reverse file names again
        rels << qMakePair(QByteArray("slide"), "slides/slide" + n + ".xml");
        // Slide ids start at 256 and r:id i + 1 matches the relationship appended just above.
        ids += "<p:sldId id=\"" + QByteArray::number(256 + i) + "\" r:id=\"rId" + QByteArray::number(i + 1) + "\"/>";
        parts << ZipEntry{"ppt/slides/slide" + QString::fromUtf8(n) + ".xml",
                          kXmlDecl + "<p:sld " + ns + "><p:cSld><p:spTree><p:sp>" + body(slides[i]) +
                              "</p:sp></p:spTree></p:cSld></p:sld>"};
        QList<QPair<QByteArray, QByteArray>> slideRels;
        // A notes part exists only for a nonempty entry; slides past the end of `notes` get none.
        if (i < notes.size() && !notes[i].isEmpty()) {
            slideRels << qMakePair(QByteArray("notesSlide"), "../notesSlides/notesSlide" + n + ".xml");
            parts << ZipEntry{"ppt/notesSlides/notesSlide" + QString::fromUtf8(n) + ".xml",
                              kXmlDecl + "<p:notes " + ns + "><p:cSld><p:spTree><p:sp>" + body(notes[i]) +
                                  "</p:sp></p:spTree></p:cSld></p:notes>"};
        }
        // Every slide gets a relationships part, empty when it has no notes.
        parts << ZipEntry{"ppt/slides/_rels/slide" + QString::fromUtf8(n) + ".xml.rels", relationships(slideRels)};
    }
    QList<ZipEntry> all{
        {"[Content_Types].xml", contentTypes({})},
        {"_rels/.rels", relationships({{"officeDocument", "ppt/presentation.xml"}})},
        {"ppt/presentation.xml",
         kXmlDecl + "<p:presentation " + ns + "><p:sldIdLst>" + ids + "</p:sldIdLst></p:presentation>"},
        {"ppt/_rels/presentation.xml.rels", relationships(rels)},
    };
    all += parts;
    return makeZip(all);
}

// ---- ODF ----

namespace {

// Namespace declarations for the office, text, table, drawing and presentation prefixes, shared by
// every ODF document built here.
const QByteArray kOdfNs =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
    "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" office:version=\"1.2\"";

// A text:p; runs of blanks become text:s, tabs text:tab, '\n' text:line-break.
QByteArray odfParagraph(const QString& text) {
    QByteArray p = "<text:p>";
    int i = 0;
    while (i < text.size()) {
        const QChar c = text[i];
        if (c == '\t') {
            p += "<text:tab/>";
            ++i;
        } else if (c == '\n') {
            p += "<text:line-break/>";
            ++i;
        } else if (c == ' ' && i + 1 < text.size() && text[i + 1] == ' ') {
            int run = 0;
            while (i < text.size() && text[i] == ' ') {
                ++run;
                ++i;
            }
            p += " <text:s text:c=\"" + QByteArray::number(run - 1) + "\"/>";
        } else {
            // Ordinary characters are escaped one at a time.
            p += xmlEscaped(QString(c));
            ++i;
        }
    }
    return p + "</text:p>";
}

// The manifest lists the package root with the mimetype and content.xml; when encrypted,
// content.xml gets an encryption-data block with fixed values.
QByteArray odfPackage(const QByteArray& mimetype, const QByteArray& body, bool encrypted = false) {
    QByteArray manifest = kXmlDecl +
                          "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
                          "<manifest:file-entry manifest:full-path=\"/\" manifest:media-type=\"" +
                          mimetype +
                          "\"/>"
                          "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\">";
    if (encrypted)
        manifest +=
            "<manifest:encryption-data manifest:checksum-type=\"SHA1/1K\" manifest:checksum=\"AAAA\">"
            "<manifest:algorithm manifest:algorithm-name=\"Blowfish CFB\" manifest:initialisation-vector=\"AA\"/>"
            "</manifest:encryption-data>";
    manifest += "</manifest:file-entry></manifest:manifest>";
    QByteArray content = kXmlDecl + "<office:document-content " + kOdfNs + "><office:body>" + body +
                         "</office:body></office:document-content>";
    // Encrypted content is replaced by 512 bytes of a fixed arithmetic pattern that is not XML, so
    // it can only be read as opaque data.
    if (encrypted) {
        content.clear();
        for (int i = 0; i < 512; ++i) content += char((i * 131 + 7) & 0xFF);
    }
    // mimetype is the first entry, and makeZip stores it uncompressed.
    return makeZip({{"mimetype", mimetype}, {"META-INF/manifest.xml", manifest}, {"content.xml", content}});
}

// Sheets are named S1, S2, ...; an empty cell becomes three repeated empty cells, a numeric cell a
// float with its value and shown text, and any other cell a string paragraph.
QByteArray odfTables(const QList<Sheet>& sheets) {
    QByteArray out;
    for (int s = 0; s < sheets.size(); ++s) {
        out += "<table:table table:name=\"S" + QByteArray::number(s + 1) + "\">";
        for (const QStringList& row : sheets[s]) {
            out += "<table:table-row>";
            for (const QString& cell : row) {
                bool number = false;
                cell.toDouble(&number);
                if (cell.isEmpty())
                    out += "<table:table-cell table:number-columns-repeated=\"3\"/>";
                else if (number)
                    out += "<table:table-cell office:value-type=\"float\" office:value=\"" + cell.toUtf8() +
                           "\"><text:p>" + cell.toUtf8() + "</text:p></table:table-cell>";
                else
                    out +=
                        "<table:table-cell office:value-type=\"string\">" + odfParagraph(cell) + "</table:table-cell>";
            }
            out += "</table:table-row>";
        }
        // Every table ends with one row repeated 1048000 times holding 1024 empty cells, over a
        // billion cells if each repeat were expanded.
        out +=
            "<table:table-row table:number-rows-repeated=\"1048000\"><table:table-cell "
            "table:number-columns-repeated=\"1024\"/></table:table-row></table:table>";
    }
    return out;
}

}  // namespace

QByteArray makeOdt(const QStringList& paragraphs, bool encrypted) {
    // A tracked-changes region holding a deleted paragraph comes before the real paragraphs.
    QByteArray body =
        "<office:text><text:tracked-changes><text:changed-region text:id=\"c1\"><text:deletion>"
        "<text:p>removedword</text:p></text:deletion></text:changed-region></text:tracked-changes>";
    for (const QString& p : paragraphs) body += odfParagraph(p);
    return odfPackage("application/vnd.oasis.opendocument.text", body + "</office:text>", encrypted);
}

// Same package layout as makeOdt, with the sheets as tables.
QByteArray makeOds(const QList<Sheet>& sheets) {
    return odfPackage("application/vnd.oasis.opendocument.spreadsheet",
                      "<office:spreadsheet>" + odfTables(sheets) + "</office:spreadsheet>");
}

QByteArray makeOdp(const QStringList& slides) {
    QByteArray body = "<office:presentation>";
    // Each slide is a page named p1, p2, ... with one text box, and each line of the slide becomes
    // its own paragraph.
    for (int i = 0; i < slides.size(); ++i) {
        body += "<draw:page draw:name=\"p" + QByteArray::number(i + 1) + "\"><draw:frame><draw:text-box>";
        for (const QString& line : slides[i].split('\n')) body += odfParagraph(line);
        body += "</draw:text-box></draw:frame></draw:page>";
    }
    return odfPackage("application/vnd.oasis.opendocument.presentation", body + "</office:presentation>");
}

// A single XML document, not zipped, with embedded binary image data ahead of the paragraphs.
QByteArray makeFlatOdt(const QStringList& paragraphs) {
    QByteArray body;
    for (const QString& p : paragraphs) body += odfParagraph(p);
    return kXmlDecl + "<office:document " + kOdfNs +
           " office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:body><office:text>"
           "<draw:frame><draw:image><office:binary-data>QmluYXJ5V29yZA==</office:binary-data></draw:image>"
           "</draw:frame>" +
           body + "</office:text></office:body></office:document>";
}

// One text cell repeated over 16384 columns and `rows` rows, followed by 1048576 empty rows; the
// manifest is an empty root element.
QByteArray makeOdsRepeated(const QString& text, long rows) {
    const QByteArray content =
        kXmlDecl + "<office:document-content " + kOdfNs +
        "><office:body><office:spreadsheet><table:table>"
        "<table:table-row table:number-rows-repeated=\"" +
        QByteArray::number(qlonglong(rows)) +
        "\"><table:table-cell table:number-columns-repeated=\"16384\" office:value-type=\"string\">" +
        odfParagraph(text) +
        "</table:table-cell></table:table-row><table:table-row table:number-rows-repeated=\"1048576\">"
        "<table:table-cell table:number-columns-repeated=\"16384\"/></table:table-row>"
        "</table:table></office:spreadsheet></office:body></office:document-content>";
    return makeZip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                    {"META-INF/manifest.xml", kXmlDecl + "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:"
                                                         "opendocument:xmlns:manifest:1.0\"/>"},
                    {"content.xml", content}});
}

// ---- e-books ----

QByteArray makeEpub(const QStringList& chapters, int fragments) {
    QByteArray manifest, spine;
    QList<ZipEntry> files;
    for (int i = 0; i < chapters.size(); ++i) {
        // File numbers run backwards, so chapter order comes only from the spine.
        const QByteArray file = "text/part" + QByteArray::number(chapters.size() - i) + ".xhtml";
        // With fragments > 1 each chapter gets that many manifest items and spine entries, ids
        // like c1f2, all in the same file with #f1, #f2, ... anchors; with 1 it gets one plain
        // entry, and with 0 or less none, though its file is still written.
        for (int f = 1; f <= fragments; ++f) {
            const QByteArray id = "c" + QByteArray::number(i + 1) + (fragments > 1 ? "f" + QByteArray::number(f) : "");
            const QByteArray href = fragments > 1 ? file + "#f" + QByteArray::number(f) : file;
            manifest += "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"application/xhtml+xml\"/>";
            spine += "<itemref idref=\"" + id + "\"/>";
        }
        QByteArray body;
        // Each line of the chapter becomes one paragraph.
        for (const QString& p : chapters[i].split('\n')) body += "<p>" + xmlEscaped(p) + "</p>\n";
        // Every chapter file has a head title, a style block and a script before the paragraphs.
        files << ZipEntry{"OEBPS/" + QString::fromUtf8(file),
                          "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                          "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
                          "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n"
                          "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Head title</title>"
                          "<style>p { color: red; }</style></head><body><script>var hidden = 1;</script>" +
                              body + "</body></html>"};
    }
    // container.xml points at content.opf; style.css is in the manifest but not in the spine.
    QList<ZipEntry> all{
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml",
         "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
         "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
         "</rootfiles></container>"},
        {"OEBPS/content.opf",
         "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\"><manifest>" +
             manifest + "<item id=\"css\" href=\"style.css\" media-type=\"text/css\"/></manifest><spine>" + spine +
             "</spine></package>"},
        {"OEBPS/style.css", "p { margin: 0 }"},
    };
    all += files;
    return makeZip(all);
}

QByteArray makeFb2(const QStringList& sections) {
    QByteArray body;
    // Each section's lines become paragraphs; the description and the binary cover lie outside the
    // body.
    for (const QString& s : sections) {
        body += "<section>";
        for (const QString& p : s.split('\n')) body += "<p>" + xmlEscaped(p) + "</p>";
        body += "</section>";
    }
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<FictionBook "
           "xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\">"
           "<description><title-info><book-title>Described</book-title></title-info></description><body>" +
           body + "</body><binary id=\"cover\" content-type=\"image/png\">QmluYXJ5V29yZA==</binary></FictionBook>";
}

// ---- RTF ----

QByteArray makeRtf(const QStringList& paragraphs) {
    QByteArray out =
        "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}}"
        "{\\colortbl;\\red0\\green0\\blue0;}{\\*\\generator Fixture;}{\\info{\\title Hidden title}}"
        "\\uc1\\pard\\f0 ";
    for (const QString& p : paragraphs) {
        for (const char32_t c : p.toUcs4()) {
            // Backslash and braces are escaped with a backslash.
            if (c == '\\' || c == '{' || c == '}') {
                out += '\\';
                out += char(c);
            } else if (c == '\t') {
                out += "\\tab ";
            } else if (c < 0x80) {
                out += char(c);
            } else {
                const QString units = QString::fromUcs4(&c, 1);
                for (const QChar u : units) out += "\\u" + QByteArray::number(qint16(u.unicode())) + "?";
            }
        }
        // Each paragraph ends with \par.
        out += "\\par\n";
    }
    // A picture group at the end closes the document.
    return out + "{\\pict\\pngblip 89504e470d0a}}";
}

// ---- mail ----

QByteArray makeEml(const QString& from, const QString& to, const QString& subject, const QString& body,
                   const QString& attachment) {
    // Any character above 0x7E makes the whole value one base64 encoded word; otherwise it is
    // written raw.
    const auto header = [](const QString& v) {
        for (const QChar c : v)
            if (c.unicode() > 0x7E) return "=?UTF-8?B?" + v.toUtf8().toBase64() + "?=";
        return v.toUtf8();
    };
    QByteArray qp;
    // Quoted-printable over the UTF-8 bytes: '\n' becomes CRLF, and bytes of 0x80 or more and '='
    // become =XX in uppercase, so "é" gives =C3=A9; no line wrapping is done here.
    for (const char c : body.toUtf8()) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\n')
            qp += "\r\n";
        else if (u >= 0x80 || c == '=')
            qp += "=" + QByteArray::number(u, 16).toUpper().rightJustified(2, '0');
        else
            qp += c;
    }
    // The outer multipart/mixed holds an alternative part with plain and HTML versions of the
    // body, then the optional attachment.
    QByteArray mail =
        "From: " + header(from) + "\r\nTo: " + header(to) + "\r\nSubject: " + header(subject) +
        "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
        "--outer\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
        "--alt\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
        qp + "\r\n--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>" + xmlEscaped(body) +
        "</p></body></html>\r\n--alt--\r\n";
    // The attachment is sent as plain UTF-8 text named a.txt, with no transfer encoding.
    if (!attachment.isEmpty())
        mail +=
            "--outer\r\nContent-Type: text/plain; name=\"a.txt\"\r\nContent-Disposition: attachment; "
            "filename=\"a.txt\"\r\n\r\n" +
            attachment.toUtf8() + "\r\n";
    return mail + "--outer--\r\n";
}

QByteArray makeMailPart(const QByteArray& type, const QByteArray& encoding, const QByteArray& body) {
    QByteArray mail = "From: alpha@example.org\r\nSubject: bravo\r\nMIME-Version: 1.0\r\nContent-Type: " + type +
                      "\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n";
    if (encoding == "base64") {
        // Each 57-byte chunk encodes to 76 base64 characters plus CRLF, 78 bytes in all; the extra
        // 80 covers the last short line.
        mail.reserve(mail.size() + body.size() / 57 * 78 + 80);
        // Lines of 57 input bytes give base64 lines of 76 characters.
        for (qsizetype at = 0; at < body.size(); at += 57) mail += body.mid(at, 57).toBase64() + "\r\n";
    } else if (encoding == "quoted-printable") {
        int column = 0;
        for (const char c : body) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (c == '\n') {
                mail += "\r\n";
                column = 0;
                continue;
            }
            // A soft break "=\r\n" goes in before any byte written once the column reaches 72;
            // since an escape adds 3, a line reaches at most 74 characters plus the "=".
            if (column >= 72) {
                mail += "=\r\n";
                column = 0;
            }
            if (u >= 0x80 || c == '=') {
                mail += "=" + QByteArray::number(u, 16).toUpper().rightJustified(2, '0');
                column += 3;
            } else {
                mail += c;
                ++column;
            }
        }
    } else {
        // Other encodings copy the body unchanged, keeping its own line endings.
        mail += body;
    }
    return mail;
}

// ---- compound files ----

QByteArray makeCompoundFile(const QList<QPair<QString, QByteArray>>& streams) {
    // gsf_init runs once per process, and call_once makes that hold across threads.
    static std::once_flag once;
    std::call_once(once, [] { gsf_init(); });
    GsfOutput* memory = gsf_output_memory_new();
    GsfOutfile* storage = gsf_outfile_msole_new(memory);
    for (const auto& [name, bytes] : streams) {
        // FALSE asks for a stream, not a nested storage.
        GsfOutput* child = gsf_outfile_new_child(storage, name.toUtf8().constData(), FALSE);
        gsf_output_write(child, gsize(bytes.size()), reinterpret_cast<const guint8*>(bytes.constData()));
        // Each stream is closed before the next is opened.
        gsf_output_close(child);
        g_object_unref(child);
    }
    // Closing the storage writes the compound file into the memory output, so this must happen
    // before its bytes are read.
    gsf_output_close(GSF_OUTPUT(storage));
    g_object_unref(storage);
    // The bytes are copied out while the memory output is still alive, before the unref below.
    const QByteArray out(reinterpret_cast<const char*>(gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory))),
                         qsizetype(gsf_output_size(memory)));
    g_object_unref(memory);
    return out;
}

QByteArray makeDoc(const QStringList& paragraphs) {
    // The first half of the paragraphs, rounded up, forms the 8-bit piece and the rest the UTF-16
    // piece, each paragraph ending in '\r'; three paragraphs give two in the first piece and one
    // in the second.
    const qsizetype half = (paragraphs.size() + 1) / 2;
    QString first, second;
    for (qsizetype i = 0; i < paragraphs.size(); ++i) (i < half ? first : second) += paragraphs[i] + '\r';
    // The first piece is stored one byte per character, so it must be Latin-1.
    Q_ASSERT(isLatin1(first));

    // A 0x400-byte zero-filled header with fields set at fixed offsets; the text follows it.
    QByteArray word(0x400, '\0');
    set16(word, 0x00, 0xA5EC);
    set16(word, 0x02, 0x00C1);
    set16(word, 0x06, 0x0409);
    set16(word, 0x0A, 0x0200);  // the table stream is "1Table"
    set16(word, 0x0C, 0x00BF);
    set16(word, 0x20, 14);    // csw
    set16(word, 0x3E, 22);    // cslw
    set16(word, 0x98, 0x5D);  // cbRgFcLcb
    const int fcFirst = int(word.size());
    word += first.toLatin1();
    // Pads so the UTF-16 piece starts at an even offset.
    if (word.size() % 2) word += '\0';
    const int fcSecond = int(word.size());
    word += utf16le(second);
    set32(word, 0x40, quint32(word.size()));                   // cbMac
    set32(word, 0x4C, quint32(first.size() + second.size()));  // ccpText

    QByteArray plc;
    QList<QPair<int, quint32>> pieces;  // length, fc value
    // The 0x40000000 bit with the byte offset doubled marks the first piece as one byte per
    // character; the second piece gives its offset as is.
    pieces << qMakePair(int(first.size()), quint32(fcFirst * 2) | 0x40000000u);
    if (!second.isEmpty()) pieces << qMakePair(int(second.size()), quint32(fcSecond));
    quint32 cp = 0;
    // Character positions 0, len1, len1 + len2: a first piece "ab\r" and a second "c\r" give 0, 3,
    // 5.
    put32(plc, cp);
    for (const auto& p : pieces) put32(plc, cp += quint32(p.first));
    // Each piece descriptor is 8 bytes: 2 zero bytes, the 32-bit fc value, 2 zero bytes.
    for (const auto& p : pieces) {
        put16(plc, 0);
        put32(plc, p.second);
        put16(plc, 0);
    }
    QByteArray table;
    table += char(1);  // a property group the reader steps over
    put16(table, 2);
    table += QByteArray(2, '\0');
    // The piece table follows with a 32-bit length.
    table += char(2);
    put32(table, quint32(plc.size()));
    table += plc;
    // The piece table data starts at offset 0 of the table stream.
    set32(word, 0x1A2, 0);                      // fcClx
    set32(word, 0x1A6, quint32(table.size()));  // lcbClx
    return makeCompoundFile({{"WordDocument", word}, {"1Table", table}});
}

namespace {

// A 4-byte header of type and 16-bit length, so data must stay below 65536 bytes.
QByteArray biffRecord(quint16 type, const QByteArray& data) {
    QByteArray r;
    put16(r, type);
    put16(r, quint32(data.size()));
    return r + data;
}

// A 16-bit or 8-bit character count, a flag byte of 0 for Latin-1 or 1 for UTF-16LE, then the
// characters; "ab" in short form gives 02 00 61 62.
QByteArray xlString(const QString& s, bool longCount) {
    QByteArray b;
    if (longCount)
        put16(b, quint32(s.size()));
    else
        b += char(s.size());
    const bool wide = !isLatin1(s);
    b += char(wide ? 1 : 0);
    return b + (wide ? utf16le(s) : s.toLatin1());
}

}  // namespace

QByteArray makeXls(const QList<Sheet>& sheets) {
    QStringList strings;
    QList<QByteArray> sheetStreams;
    for (const Sheet& sheet : sheets) {
        // Each sheet substream opens with this begin record and ends with the record added after
        // its cells.
        QByteArray bof;
        put16(bof, 0x0600);
        put16(bof, 0x0010);
        put16(bof, 0x0DBB);
        put16(bof, 0x07CC);
        put32(bof, 0);
        put32(bof, 6);
        QByteArray s = biffRecord(0x0809, bof);
        bool labelDone = false;
        for (int r = 0; r < sheet.size(); ++r) {
            for (int c = 0; c < sheet[r].size(); ++c) {
                const QString cell = sheet[r][c];
                // Empty cells produce no record.
                if (cell.isEmpty()) continue;
                QByteArray d;
                put16(d, quint32(r));
                put16(d, quint32(c));
                bool number = false;
                const double v = cell.toDouble(&number);
                // Whole numbers are written as an integer RK: the value shifted left by 2 with
                // flag 2, so 5 becomes 0x16.
                if (number && !cell.contains('.')) {
                    put16(d, 0);
                    put32(d, (quint32(qint32(v)) << 2) | 2);  // an integer RK
                    s += biffRecord(0x027E, d);
                } else if (number) {
                    // Numbers with a '.' are written as an 8-byte IEEE double, low word first.
                    put16(d, 1);  // XF 1: "0.00"
                    quint64 bits;
                    std::memcpy(&bits, &v, sizeof bits);
                    put32(d, quint32(bits));
                    put32(d, quint32(bits >> 32));
                    s += biffRecord(0x0203, d);
                } else if (!labelDone) {
                    labelDone = true;
                    put16(d, 0);
                    s += biffRecord(0x0204, d + xlString(cell, true));
                } else {
                    put16(d, 0);
                    put32(d, quint32(strings.size()));
                    strings << cell;
                    s += biffRecord(0x00FD, d);
                }
            }
        }
        s += biffRecord(0x000A, {});
        sheetStreams << s;
    }

    QByteArray globals;
    QByteArray bof;
    put16(bof, 0x0600);
    put16(bof, 0x0005);
    put16(bof, 0x0DBB);
    put16(bof, 0x07CC);
    put32(bof, 0);
    put32(bof, 6);
    // The globals substream holds the begin record, a code page, two XF records, one sheet record
    // per sheet, the shared strings, an optional continuation and the closing record.
    globals += biffRecord(0x0809, bof);
    QByteArray cp;
    put16(cp, 1200);
    globals += biffRecord(0x0042, cp);
    // Each 20-byte XF carries its format number at offset 2; XF 0 uses format 0 and XF 1 format 2.
    for (const quint16 format : {0, 2}) {
        QByteArray xf(20, '\0');
        set16(xf, 2, format);
        globals += biffRecord(0x00E0, xf);
    }
    QList<int> sheetOffsetAt;
    for (int i = 0; i < sheets.size(); ++i) {
        QByteArray d;
        put32(d, 0);  // patched below
        d += char(0);
        d += char(0);
        // The offset field lies just past the 4-byte record header; globals is the start of the
        // final stream, so this position holds there too.
        sheetOffsetAt << int(globals.size()) + 4;
        globals += biffRecord(0x0085, d + xlString("S" + QString::number(i + 1), false));
    }
    // The shared strings, the last one split over a CONTINUE record (its rest as UTF-16).
    QByteArray sst;
    // Total and unique counts are equal because duplicate strings are never merged.
    put32(sst, quint32(strings.size()));
    put32(sst, quint32(strings.size()));
    QByteArray cont;
    for (int i = 0; i < strings.size(); ++i) {
        const QString& s = strings[i];
        // All strings but the last are written whole, as is a last string shorter than 2; a longer
        // last one is split, its full length in the header, so "hello" puts "he" here and "llo" in
        // the continuation.
        if (i + 1 < strings.size() || s.size() < 2) {
            sst += xlString(s, true);
            continue;
        }
        const QString head = s.left(s.size() / 2), tail = s.mid(s.size() / 2);
        put16(sst, quint32(s.size()));
        const bool wide = !isLatin1(head);
        sst += char(wide ? 1 : 0);
        sst += wide ? utf16le(head) : head.toLatin1();
        // The continuation part restarts with flag byte 1 and carries the tail as UTF-16 whatever
        // the head used.
        cont += char(1);
        cont += utf16le(tail);
    }
    globals += biffRecord(0x00FC, sst);
    // The continuation record exists only when the last string was split.
    if (!cont.isEmpty()) globals += biffRecord(0x003C, cont);
    globals += biffRecord(0x000A, {});

    // Sheet offsets can only be patched once globals is complete, since each sheet starts after
    // it; each gets its absolute position in the stream.
    QByteArray stream = globals;
    for (int i = 0; i < sheetStreams.size(); ++i) {
        set32(stream, sheetOffsetAt[i], quint32(stream.size()));
        stream += sheetStreams[i];
    }
    return makeCompoundFile({{"Workbook", stream}});
}

namespace {

// The first 16 bits hold the version in the low 4 bits and the instance above, followed by the
// type and a 32-bit length.
QByteArray pptRecord(quint16 version, quint16 instance, quint16 type, const QByteArray& data) {
    QByteArray r;
    put16(r, quint32(version | (instance << 4)));
    put16(r, type);
    put32(r, quint32(data.size()));
    return r + data;
}
// Containers use version 0xF, the marker that their data is more records.
QByteArray pptContainer(quint16 type, const QByteArray& children, quint16 instance = 0) {
    return pptRecord(0xF, instance, type, children);
}
// Newlines become '\r'; a header atom precedes the text, stored one byte per character when
// Latin-1 and as UTF-16 otherwise.
QByteArray pptText(const QString& text) {
    QString t = text;
    t.replace('\n', '\r');
    QByteArray header;
    put32(header, 1);
    QByteArray r = pptRecord(0, 0, 0x0F9F, header);
    if (isLatin1(t)) return r + pptRecord(0, 0, 0x0FA8, t.toLatin1());
    return r + pptRecord(0, 0, 0x0FA0, utf16le(t));
}
// Links a slide or notes entry to persist reference `ref` and gives it the id `id`.
QByteArray persistAtom(quint32 ref, quint32 id) {
    QByteArray d;
    put32(d, ref);
    put32(d, 0);
    put32(d, 1);
    put32(d, id);
    put32(d, 0);
    return pptRecord(0, 0, 0x03F3, d);
}
QByteArray drawingWithText(quint16 type, const QString& text) {
    // Page container > PPDrawing > drawing > shape > client text box > text atoms.
    return pptContainer(
        type, pptContainer(0x040C, pptContainer(0xF002, pptContainer(0xF004, pptContainer(0xF00D, pptText(text))))));
}

}  // namespace

QByteArray makePpt(const QStringList& titles, const QStringList& bodies, const QStringList& notes) {
    // Slides use persist references 2..n + 1 and notes n + 2..2n + 1; reference 1 is the document
    // container, whose offset is the 0 at the front of offsets.
    const int n = int(titles.size());
    QByteArray slideList, notesList;
    for (int i = 0; i < n; ++i) {
        // Titles live in the slide list after each persist atom; bodies live in the slide
        // drawings.
        slideList += persistAtom(quint32(2 + i), quint32(256 + i)) + pptText(titles[i]);
        notesList += persistAtom(quint32(2 + n + i), quint32(256 + i));
    }
    // The document container holds the slide list as instance 0 and the notes list as instance 2.
    QByteArray stream = pptContainer(0x03E8, pptContainer(0x0FF0, slideList, 0) + pptContainer(0x0FF0, notesList, 2));
    QList<quint32> offsets{0};
    for (int i = 0; i < n; ++i) {
        offsets << quint32(stream.size());
        // value(i) yields an empty string when bodies or notes are shorter than titles.
        stream += drawingWithText(0x03EE, bodies.value(i));
    }
    for (int i = 0; i < n; ++i) {
        offsets << quint32(stream.size());
        stream += drawingWithText(0x03F0, notes.value(i));
    }
    QByteArray directory;
    // The entry header puts the first persist id 1 in the low 20 bits and the count above; two
    // slides give five offsets, so 1 | (5 << 20).
    put32(directory, 1u | (quint32(offsets.size()) << 20));
    for (const quint32 o : offsets) put32(directory, o);
    const quint32 directoryAt = quint32(stream.size());
    stream += pptRecord(0, 0, 0x1772, directory);
    // The edit record comes right after the directory, and the current-user stream points at it.
    const quint32 editAt = quint32(stream.size());
    QByteArray edit;
    put32(edit, 256);  // lastSlideIdRef
    put16(edit, 0);    // version
    edit += char(0);
    edit += char(3);
    put32(edit, 0);            // offsetLastEdit
    put32(edit, directoryAt);  // offsetPersistDirectory
    put32(edit, 1);            // docPersistIdRef
    // One more than the number of persist entries.
    put32(edit, quint32(offsets.size() + 1));
    put16(edit, 1);
    put16(edit, 0);
    stream += pptRecord(0, 0, 0x0FF5, edit);

    QByteArray user;
    put32(user, 0x14);
    put32(user, 0xE391C05F);
    // The current-user stream records the offset of the edit record, which in turn points at the
    // directory.
    put32(user, editAt);
    put16(user, 4);
    put16(user, 0x03F4);
    user += char(3);
    user += char(0);
    put16(user, 0);
    user += "test";
    put32(user, 8);
    // "Current User" holds the single current-user record; "PowerPoint Document" holds the records
    // built above.
    return makeCompoundFile({{"Current User", pptRecord(0, 0, 0x0FF6, user)}, {"PowerPoint Document", stream}});
}

}  // namespace kr::test
