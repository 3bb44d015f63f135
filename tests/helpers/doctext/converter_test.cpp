// The document converters in-process: every format from a fixture the test writes, identified by content and
// converted; then the bounds that keep hostile documents small (zip bombs, entity declarations, deep nesting,
// repeated rows, the text cap).
#include "helpers/doctext/convert/converter.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "helpers/doctext/convert/formats.h"
#include "helpers/doctext/convert/xmlreader.h"
#include "helpers/doctext/convert/zipreader.h"
#include "support/docfixtures.h"

using namespace kr::doctext;
using kr::test::Sheet;
using kr::test::ZipEntry;

namespace {

// Wraps the array's bytes without copying them, so the view is only valid while the QByteArray it
// came from is alive and unchanged.
std::string_view view(const QByteArray& b) { return std::string_view(b.constData(), std::size_t(b.size())); }

struct Converted {
    DocumentFormat format = DocumentFormat::Unknown;
    bool ok = false;
    std::string text;
};

// Runs the same two steps a caller would: identify the format from the bytes alone, then convert
// with that format. A wrong identification therefore shows up both in `format` and in the text.
// take() moves the text out of the sink.
Converted convert(const QByteArray& bytes) {
    Converted c;
    c.format = identifyDocument(view(bytes));
    CTextSink sink;
    c.ok = convertDocument(view(bytes), c.format, sink);
    c.text = sink.take();
    return c;
}

}  // namespace

// One fixture per format, each built in memory by a docfixtures maker. The expected texts pin down
// the separators of each converter: tabs between cells, a newline per paragraph, and a blank line
// after each sheet, slide or chapter where the format has them.
TEST(Converters, EveryFormatGivesItsText) {
    struct Row {
        const char* name;
        QByteArray bytes;
        DocumentFormat format;
        QString expected;
    };
    const QString uni = QString::fromUtf8("Grüße 日本語 Ωmega");
    // In the docx row, "deletedword" and the field code "PAGE" are absent from the expected text
    // while the field result "7" is kept. Empty spreadsheet cells leave no tab, an all-empty row
    // leaves no line, and the xls number is expected as "3.50".
    const Row rows[] = {
        {"pdf, two pages", kr::test::makePdf({"First page words\n" + uni, "Second page"}), DocumentFormat::Pdf,
         "First page words\n" + uni + "\nSecond page"},
        {"docx",
         kr::test::makeDocx({{"Body one\tafter tab", uni},
                             "foot note",
                             "a comment",
                             "the header",
                             "the footer",
                             "deletedword",
                             "PAGE",
                             "7"}),
         DocumentFormat::Docx,
         "Body one\tafter tab7\n" + uni + "\n\nfoot note\n\na comment\n\nthe header\n\nthe footer\n"},
        {"xlsx", kr::test::makeXlsx({Sheet{{"inline", "3.5", "", "shared"}, {"", ""}, {uni}}, Sheet{{"second", "12"}}}),
         DocumentFormat::Xlsx, "inline\t3.5\tshared\n" + uni + "\n\nsecond\t12\n\n"},
        {"pptx", kr::test::makePptx({"Title one\nbullet", "Title two"}, {"note one", ""}), DocumentFormat::Pptx,
         "Title one\nbullet\n\nTitle two\n\nnote one\n\n"},
        {"odt", kr::test::makeOdt({"Para  two spaces\tand tab", uni}), DocumentFormat::Odf,
         "Para  two spaces\tand tab\n" + uni + "\n"},
        {"ods", kr::test::makeOds({Sheet{{"a", "", "b"}, {"1.5"}}}), DocumentFormat::Odf, "a\tb\n1.5\n"},
        {"odp", kr::test::makeOdp({"Slide one", "Slide two"}), DocumentFormat::Odf, "Slide one\nSlide two\n"},
        {"flat odt", kr::test::makeFlatOdt({"Flat words", uni}), DocumentFormat::FlatOdf, "Flat words\n" + uni + "\n"},
        {"epub", kr::test::makeEpub({"Chapter one\nnext paragraph", "Chapter two"}), DocumentFormat::Epub,
         "Chapter one\nnext paragraph\n\nChapter two\n\n"},
        {"fb2", kr::test::makeFb2({"Section one", "Section two"}), DocumentFormat::Fb2, "Section one\nSection two\n"},
        {"rtf", kr::test::makeRtf({"Plain \\ {braces}", uni + QString::fromUtf8(" 😀")}), DocumentFormat::Rtf,
         "Plain \\ {braces}\n" + uni + QString::fromUtf8(" 😀") + "\n"},
        {"eml",
         kr::test::makeEml("Ann <ann@example.org>", "Bob <bob@example.org>", uni, "Body = text\n" + uni,
                           "attached words"),
         DocumentFormat::Eml,
         "Ann <ann@example.org>\nBob <bob@example.org>\n" + uni + "\n\nBody = text\n" + uni + "\n"},
        {"doc", kr::test::makeDoc({"Eight bit caf\u00e9", "second", uni, "last"}), DocumentFormat::Word,
         QString::fromUtf8("Eight bit café\nsecond\n") + uni + "\nlast\n"},
        {"xls", kr::test::makeXls({Sheet{{"label", "3.5", "42", "shared one"}, {"", "shared two"}}, Sheet{{uni}}}),
         DocumentFormat::Excel, "label\t3.50\t42\tshared one\nshared two\n\n" + uni + "\n\n"},
        {"ppt", kr::test::makePpt({"Title one", uni}, {"body one", "body two"}, {"note one", "note two"}),
         DocumentFormat::PowerPoint, "Title one\nbody one\n\n" + uni + "\nbody two\n\nnote one\n\nnote two\n\n"},
    };
    // SCOPED_TRACE tags each failure with the row's name. ASSERT_FALSE ends the whole test if a
    // fixture maker gave no bytes, so a broken fixture is not reported as a converter fault.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_FALSE(r.bytes.isEmpty());
        const Converted c = convert(r.bytes);
        EXPECT_EQ(c.format, r.format);
        EXPECT_TRUE(c.ok);
        EXPECT_EQ(c.text, r.expected.toStdString());
    }
}

// The expected text is the same for one, two and five fragments per chapter, so a file named
// several times in the spine is read only once.
TEST(Converters, EpubReadsEachContentDocumentOnceInSpineOrder) {
    // A spine that lists fragments of one file ("part2.xhtml#f1", "#f2", ...) names that file's text once.
    const QStringList chapters = {"Chapter one\nnext paragraph", "Chapter two"};
    for (const int fragments : {1, 2, 5}) {
        SCOPED_TRACE(fragments);
        const Converted c = convert(kr::test::makeEpub(chapters, fragments));
        EXPECT_EQ(c.format, DocumentFormat::Epub);
        EXPECT_EQ(c.text, "Chapter one\nnext paragraph\n\nChapter two\n\n");
    }
}

// Each rotation must give every one of the 50 lines in order, followed by the second page.
TEST(Converters, PdfPagesGiveTheirWholeTextAtAnyRotation) {
    // 50 lines from the top of the page to near its bottom: turned by 90 or 270 degrees, the lines at one end lie
    // beyond the page's unturned width.
    QStringList lines;
    for (int i = 1; i <= 50; ++i) lines << QStringLiteral("Line %1 words").arg(i);
    const QString page = lines.join('\n');
    for (const int rotate : {0, 90, 180, 270}) {
        SCOPED_TRACE(rotate);
        const Converted c = convert(kr::test::makePdf({page, "Second page"}, false, rotate));
        EXPECT_EQ(c.format, DocumentFormat::Pdf);
        EXPECT_EQ(c.text, (page + "\nSecond page").toStdString());
    }
}

// The bodies are built until they pass a size: `lines` and `html` stop once `lines` reaches 3 MiB
// (3 << 20 bytes), and `ascii` stops at 12 MiB, which is more than the text cap.
TEST(Converters, MailTextIsReadInPiecesAsItIsDecoded) {
    // Bodies of several MiB, so that they are decoded and read in many pieces: the text is the same as from one.
    QByteArray lines, html, ascii;
    for (int i = 0; lines.size() < (3 << 20); ++i) {
        const QByteArray n = QByteArray::number(i);
        lines += "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC = line " + n + "\n";
        html += "<p>word " + n + " &amp; more</p>\n";
    }
    for (int i = 0; ascii.size() < (12 << 20); ++i) ascii += "alpha bravo " + QByteArray::number(i) + "\n";
    const QByteArray longLine = QByteArray("\xE6\x97\xA5\xE6\x9C\xAC").repeated(900000) + "\n";  // 5.4 MB
    // The expected text is these header lines, a blank line, then the decoded body and a final
    // newline.
    const std::string header = "alpha@example.org\nbravo\n\n";
    const auto plain = [&](const QByteArray& body) { return header + body.toStdString() + "\n"; };
    const QByteArray utf8 = "text/plain; charset=utf-8";
    struct Row {
        const char* name;
        QByteArray mail;
        std::string expected;
    };
    // For html the expected body has its p tags removed and &amp; turned into &. In the "past the
    // cap" row the expected text is cut at kMaxTextBytes; all its bytes are ASCII, so a byte cut
    // is also a character cut.
    const Row rows[] = {
        {"base64", kr::test::makeMailPart(utf8, "base64", lines), plain(lines)},
        {"quoted-printable", kr::test::makeMailPart(utf8, "quoted-printable", lines), plain(lines)},
        {"8bit", kr::test::makeMailPart(utf8, "8bit", lines), plain(lines)},
        {"html", kr::test::makeMailPart("text/html; charset=utf-8", "base64", html),
         plain(QByteArray(html).replace("<p>", "").replace("</p>", "").replace("&amp;", "&"))},
        {"one long line, 8bit", kr::test::makeMailPart(utf8, "8bit", longLine), plain(longLine)},
        {"one long line, base64", kr::test::makeMailPart(utf8, "base64", longLine), plain(longLine)},
        {"past the cap", kr::test::makeMailPart(utf8, "base64", ascii), plain(ascii).substr(0, kMaxTextBytes)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Converted c = convert(r.mail);
        EXPECT_EQ(c.format, DocumentFormat::Eml);
        // EXPECT_TRUE on the comparison is used instead of EXPECT_EQ, so a mismatch of several MiB
        // prints only the two sizes rather than both texts.
        EXPECT_TRUE(c.text == r.expected) << c.text.size() << " bytes against " << r.expected.size();
    }
}

// The test forks, so the address-space limit binds only the child and the test process keeps its
// normal limits.
TEST(Converters, AMailGivesItsFirstTextInLittleMoreMemoryThanItsOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the shadow memory of a sanitizer build needs far more address space";
#else
    // One base64 text part of 64 MiB, converted in a child process whose address space may grow by 56 MiB only:
    // enough for the text and the pieces being read, not for a copy of the decoded body.
    QByteArray body;
    body.reserve(65 << 20);
    for (int i = 0; body.size() < (64 << 20); ++i) body += "alpha bravo charlie delta " + QByteArray::number(i) + "\n";
    const QByteArray mail = kr::test::makeMailPart("text/plain; charset=utf-8", "base64", body);
    // The header is joined to at most kMaxTextBytes of body and the result is cut at kMaxTextBytes
    // again. The text is therefore exactly the first capped bytes, header included; the body is
    // ASCII, so no character is split.
    const std::string expected =
        ("alpha@example.org\nbravo\n\n" + body.left(qsizetype(kMaxTextBytes))).left(qsizetype(kMaxTextBytes))
            .toStdString();
    // The plain body is released before the fork; only the encoded mail and the expected text are
    // still needed.
    body = QByteArray();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The first field of /proc/self/statm is the child's current total program size in pages.
        // The limit is that size in bytes plus 56 MiB (56 << 20).
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        const rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (56 << 20);
        const rlimit limit{cap, cap};
        // Exit code 3 marks a child that could not read its size or set the limit. The parent
        // reports it separately from a wrong text (1) or an allocation failure (2).
        if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        try {
            // _exit skips atexit handlers and gtest's own teardown in the child; the result
            // travels to the parent only through the exit status.
            _exit(convert(mail).text == expected ? 0 : 1);
        } catch (const std::bad_alloc&) {
            _exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal, for example after a failed allocation outside the try block,
    // fails here with the signal number instead of a misleading exit code.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: other text, 2: out of memory, 3: no cap";
#endif
}

// Each row goes straight to convertRtf, so identification is not involved. Every row must still
// report success.
TEST(Converters, RtfControlWordsAndCodePages) {
    struct Row {
        const char* name;
        QByteArray rtf;
        QString expected;
    };
    const Row rows[] = {
        {"\\u with its fallback", "{\\rtf1\\ansi caf\\u233?\\u8364? x}", QString::fromUtf8("café€ x")},
        {"\\uc2 skips two", "{\\rtf1\\uc2 a\\u8212\\'97\\'97b}", QString::fromUtf8("a—b")},
        {"\\uc0 skips none", "{\\rtf1\\uc0 a\\u8212 b}", QString::fromUtf8("a—b")},
        {"surrogate pair", "{\\rtf1 \\u-10179?\\u-8704?}", QString::fromUtf8("😀")},
        {"\\'hh in \\ansicpg1251", "{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2}",
         QString::fromUtf8("Привет")},
        {"font character set", "{\\rtf1\\ansi{\\fonttbl{\\f1\\fcharset128 MS Mincho;}}\\f1 \\'82\\'a0\\'82\\'a2}",
         QString::fromUtf8("あい")},
        {"tables and layout", "{\\rtf1 a\\cell b\\cell\\row c\\line d\\tab e\\par}", "a\tb\nc\nd\te\n"},
        {"destinations left out",
         "{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red1;}{\\stylesheet{\\s0 Normal;}}{\\info{\\author Me}}"
         "{\\*\\unknown gone}{\\pict\\wmetafile8 0102}{\\object{\\objdata 0a0b}}"
         "{\\field{\\*\\fldinst HYPERLINK \"x\"}{\\fldrslt shown}} kept}",
         "shown kept"},
        {"\\bin skips its bytes", "{\\rtf1 a\\bin4 {{{{b}", "ab"},
        {"escaped symbols", "{\\rtf1 \\{x\\}\\\\ y\\~z\\_w}", QString::fromUtf8("{x}\\ y\u00a0z-w")},
        {"cut in a word drops it", "{\\rtf1 whole words and a cu", "whole words and a "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CTextSink sink;
        EXPECT_TRUE(convertRtf(view(r.rtf), sink));
        EXPECT_EQ(sink.text(), r.expected.toStdString());
    }
}

// The paragraphs are passed through makeDoc as raw characters. The row names give their roles:
// cell and row ends, field begin, separator and end, anchors and the two kinds of hyphen. The
// expected text shows what each one turns into.
TEST(Converters, WordSpecialCharacters) {
    struct Row {
        const char* name;
        QStringList paragraphs;
        std::string expected;
    };
    const Row rows[] = {
        {"table cells and row end",
         {QString("a\x07"
                  "b\x07\x07"
                  "c")},
         "a\tb\nc\n"},
        {"field code left out, result kept",
         {QString("see \x13 PAGE \\* MERGEFORMAT \x14"
                  "7\x15 end")},
         "see 7 end\n"},
        {"nested field",
         {QString("\x13 IF \x13 PAGE \x14"
                  "1\x15 \x14"
                  "one\x15!")},
         "one!\n"},
        {"anchors dropped, hyphens kept",
         {QString("pic\x01ture non\x1E"
                  "breaking soft\x1Fhyphen")},
         "picture non-breaking softhyphen\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Converted c = convert(kr::test::makeDoc(r.paragraphs));
        EXPECT_EQ(c.format, DocumentFormat::Word);
        EXPECT_EQ(c.text, r.expected);
    }
}

// Only identifyDocument is checked. xlsb, chm, mobi, tcr, plain text and an unknown compound file
// must all come back Unknown, whereas mail is accepted with or without MIME headers and with an
// mbox From line first.
TEST(Converters, ContentDecidesTheFormat) {
    struct Row {
        const char* name;
        QByteArray bytes;
        DocumentFormat format;
    };
    const Row rows[] = {
        {"xlsb", kr::test::makeZip({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.bin", "binary"}}),
         DocumentFormat::Unknown},
        {"zip of something else", kr::test::makeZip({{"readme.txt", "words"}}), DocumentFormat::Unknown},
        {"chm", QByteArray("ITSF\x03\x00\x00\x00", 8) + QByteArray(600, 'x'), DocumentFormat::Unknown},
        {"mobi", QByteArray(60, '\0') + "BOOKMOBI" + QByteArray(600, 'x'), DocumentFormat::Unknown},
        {"tcr", "!!8-Bit!!" + QByteArray(600, 'x'), DocumentFormat::Unknown},
        {"plain text", "just some words\nand more words\n", DocumentFormat::Unknown},
        {"garbage", QByteArray(4096, '\x9c'), DocumentFormat::Unknown},
        {"compound file without known streams", kr::test::makeCompoundFile({{"Other", "x"}}), DocumentFormat::Unknown},
        {"mail without mime", "Received: from x\nFrom: a@b\nSubject: hi\n\nbody\n", DocumentFormat::Eml},
        {"mbox line first", "From a@b Mon Jan 1 00:00:00 2024\nFrom: a@b\nTo: c@d\n\nbody\n", DocumentFormat::Eml},
        {"header-like text", "Note: this is text\nnot: a mail\n\n", DocumentFormat::Unknown},
        {"pdf after junk", QByteArray(100, ' ') + kr::test::makePdf({"x"}), DocumentFormat::Pdf},
        {"rtf after a byte-order mark", "\xEF\xBB\xBF{\\rtf1 x}", DocumentFormat::Rtf},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(identifyDocument(view(r.bytes)), r.format);
    }
}

// Each document must still be identified (format not Unknown), yet give an empty text. The
// unencrypted docx checked at the end shows that the empty text comes from the encryption, not
// from an unreadable fixture.
TEST(Converters, EncryptedDocumentsGiveNoText) {
    kr::test::DocxContent plain;
    plain.paragraphs = {"secret words"};
    const QByteArray docx = kr::test::makeDocx(plain);
    // The same document part as a plain docx, stored in a zip in which makeZip encrypts the entry
    // named in its second argument.
    QList<ZipEntry> entries{{"[Content_Types].xml", "<Types/>"},
                            {"word/document.xml",
                             "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>secret words"
                             "</w:t></w:r></w:p></w:body></w:document>"}};
    const struct {
        const char* name;
        QByteArray bytes;
    } rows[] = {
        {"pdf the empty password does not open", kr::test::makePdf({"secret words"}, true)},
        {"encrypted zip entry", kr::test::makeZip(entries, {"word/document.xml"})},
        {"odf with encrypted content", kr::test::makeOdt({"secret words"}, true)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const Converted c = convert(r.bytes);
        EXPECT_NE(c.format, DocumentFormat::Unknown);
        EXPECT_EQ(c.text, "");
    }
    // The same documents unencrypted do give their text.
    EXPECT_EQ(convert(docx).text, "secret words\n");
}

// The laughs declaration nests three levels of eight references, so &d; would expand to 8 × 8 × 8
// = 512 copies of "lol". The second body names an external file through a SYSTEM entity.
TEST(Converters, HostileXmlIsRefusedPartByPart) {
    const QByteArray laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY a \"lol\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
        "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>before &d;</w:t></w:r></w:p></w:body></w:document>";
    const QByteArray external =
        "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
        "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>before &x;</w:t></w:r></w:p></w:body></w:document>";
    const QByteArray header = "<w:hdr xmlns:w=\"w\"><w:p><w:r><w:t>header words</w:t></w:r></w:p></w:hdr>";
    const QByteArray rels =
        "<Relationships xmlns=\"r\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/"
        "officeDocument/2006/relationships/header\" Target=\"header1.xml\"/></Relationships>";
    // Both bodies sit in a docx with a header part linked through the relationships file. Only the
    // hostile part is dropped, and the header is still read.
    for (const QByteArray& body : {laughs, external}) {
        const QByteArray docx = kr::test::makeZip({{"[Content_Types].xml", "<Types/>"},
                                                   {"word/document.xml", body},
                                                   {"word/_rels/document.xml.rels", rels},
                                                   {"word/header1.xml", header}});
        const Converted c = convert(docx);
        EXPECT_EQ(c.format, DocumentFormat::Docx);
        EXPECT_EQ(c.text, "header words\n");  // the refused body gives nothing, not even "before"
    }
    // A document type declaration naming an external DTD is fine; its entities are known by name.
    struct Collect : IXmlHandler {
        std::string out;
        void startElement(std::string_view, const CXmlAttributes&) override {}
        void endElement(std::string_view) override {}
        void text(std::string_view run) override { out += run; }
    };
    Collect xhtml;
    const std::string page =
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" \"http://www.w3.org/TR/xhtml11/"
        "DTD/xhtml11.dtd\"><html><body><p>a&nbsp;b&mdash;c&amp;d</p></body></html>";
    // A PUBLIC doctype naming the XHTML DTD is accepted without being fetched, and &nbsp; and
    // &mdash; still resolve. The next case shows they also resolve with no doctype at all.
    EXPECT_EQ(CXmlReader::parse(page, xhtml), CXmlReader::Result::Ok);
    EXPECT_EQ(xhtml.out, "a\u00a0b\u2014c&d");
    Collect bare;
    EXPECT_EQ(CXmlReader::parse("<p>no&nbsp;doctype</p>", bare), CXmlReader::Result::Ok);
    EXPECT_EQ(bare.out, "no\u00a0doctype");
    Collect deep;
    std::string nested;
    // Five levels beyond kMaxXmlDepth must give TooDeep rather than Ok or a crash.
    for (int i = 0; i < kMaxXmlDepth + 5; ++i) nested += "<a>";
    EXPECT_EQ(CXmlReader::parse(nested + "deep", deep), CXmlReader::Result::TooDeep);
}

TEST(XmlReader, ARunWithoutWhiteSpaceIsHandedOnInBoundedPieces) {
    // 64 MiB of one word, fed in 4 KiB pieces as an archive entry inflates: every piece is looked at once, and the
    // handler gets the run in pieces no longer than kMaxXmlWordBytes. (A reader that searched the whole pending run
    // for white space at every piece needed hours here.)
    struct Pieces : IXmlHandler {
        std::uint64_t bytes = 0, longest = 0;
        bool onlyLetters = true;
        void startElement(std::string_view, const CXmlAttributes&) override {}
        void endElement(std::string_view) override {}
        void text(std::string_view run) override {
            bytes += run.size();
            longest = std::max<std::uint64_t>(longest, run.size());
            onlyLetters = onlyLetters && run.find_first_not_of('a') == std::string_view::npos;
        }
    };
    // 64 MiB fed in 4096-byte pieces means 16384 calls to feed(). A scan of the whole pending run
    // on each call would grow quadratically with the run's length.
    constexpr std::uint64_t kRun = 64ull << 20;
    const std::string letters(4096, 'a');
    Pieces pieces;
    CXmlReader reader(pieces);
    ASSERT_TRUE(reader.feed("<t>", false));
    for (std::uint64_t fed = 0; fed < kRun; fed += letters.size()) ASSERT_TRUE(reader.feed(letters, false));
    // The last feed passes true to mark the end of input. Its return value is not checked here;
    // result() is checked next.
    reader.feed("</t>", true);
    EXPECT_EQ(reader.result(), CXmlReader::Result::Ok);
    EXPECT_EQ(pieces.bytes, kRun);
    // The whole run must arrive (bytes equals kRun) in pieces of at most kMaxXmlWordBytes that
    // hold nothing but the fed letters.
    EXPECT_LE(pieces.longest, kMaxXmlWordBytes);
    EXPECT_TRUE(pieces.onlyLetters);

    // In a docx: the text is the run's first bytes up to the cap. (Letters that do not repeat, so that the entry
    // inflates at a harmless ratio.)
    std::string word(16 << 20, 'w');
    quint32 seed = 1;
    for (char& ch : word) {
        // A linear congruential step. The top byte of the state, modulo 26, picks a letter, so the
        // 16 MiB word has no long repeats and its deflate ratio stays harmless.
        seed = seed * 1664525u + 1013904223u;
        ch = char('a' + (seed >> 24) % 26);
    }
    const QByteArray document = "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>" +
                                QByteArray::fromStdString(word) + "</w:t></w:r></w:p></w:body></w:document>";
    const Converted c =
        convert(kr::test::makeZip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", document}}));
    EXPECT_EQ(c.format, DocumentFormat::Docx);
    // The letters are ASCII, so cutting at kMaxTextBytes bytes cannot split a character.
    EXPECT_EQ(c.text, word.substr(0, kMaxTextBytes));
}

TEST(Converters, NestingAndRepetitionStayBounded) {
    // RTF nested past the bound stops with the text before it.
    QByteArray deep = "{\\rtf1 start ";
    // 200000 open braces followed by 200000 closing ones. Only "start " comes before the depth
    // bound is passed, and the call must still report success.
    deep += QByteArray(200000, '{') + "inner" + QByteArray(200000, '}') + "}";
    CTextSink sink;
    EXPECT_TRUE(convertRtf(view(deep), sink));
    EXPECT_EQ(sink.text(), "start ");
    // Nesting below the bound is followed.
    QByteArray shallow =
        "{\\rtf1 " + QByteArray(kMaxRtfDepth - 10, '{') + "inner" + QByteArray(kMaxRtfDepth - 10, '}') + "}";
    CTextSink shallowSink;
    convertRtf(view(shallow), shallowSink);
    EXPECT_EQ(shallowSink.text(), "inner");
    // A million repeated rows of 16384 repeated cells, then a repeated empty row: the text once.
    const Converted ods = convert(kr::test::makeOdsRepeated("word", 1000000));
    EXPECT_EQ(ods.format, DocumentFormat::Odf);
    EXPECT_EQ(ods.text, "word\n");
}

TEST(Converters, TextIsCutAtTheCapOnACharacterBoundary) {
    // 4 MiB of three-byte characters and more: more than the cap.
    const QString line = QString::fromUtf8("日本語のテキスト ").repeated(1000);
    QStringList paragraphs;
    for (int i = 0; i < 600; ++i) paragraphs << line;
    const Converted c = convert(kr::test::makeRtf(paragraphs));
    EXPECT_LE(c.text.size(), kMaxTextBytes);
    // A UTF-8 character has at most 4 bytes, so a cut on a character boundary loses at most 3
    // bytes below kMaxTextBytes.
    EXPECT_GT(c.text.size(), kMaxTextBytes - 4);
    // Converting to QString and back would replace any broken sequence with U+FFFD, so equality
    // shows the bytes are valid UTF-8.
    EXPECT_EQ(QString::fromStdString(c.text).toStdString(), c.text);  // valid UTF-8 to its end
    // With a 5-byte cap: "ab" is 2 bytes and the first é brings it to 4. The second é would make
    // 6, so it is dropped whole rather than split, and the sink reports full().
    CTextSink small(5);
    small.append("ab\xC3\xA9\xC3\xA9");  // "abéé": 6 bytes, cut before the second é
    EXPECT_EQ(small.text(), "ab\xC3\xA9");
    EXPECT_TRUE(small.full());
    CTextSink repaired;
    // The stray 0xFF and the lead byte 0xC3 with nothing after it are each replaced by the three
    // bytes of U+FFFD.
    repaired.append(
        "a\xFF"
        "b\xC3");
    EXPECT_EQ(repaired.text(),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

namespace {

// Bytes that deflate about 80 to 1: eight varying bytes in every KiB.
QByteArray moderatelyCompressible(qsizetype size, quint32 seed) {
    // Every 1024-byte block starts with 8 pseudo-random bytes and is otherwise zero. The `at + 8
    // <= size` test keeps the last block's 8 bytes inside the array.
    QByteArray b(size, '\0');
    for (qsizetype at = 0; at + 8 <= size; at += 1024)
        for (int k = 0; k < 8; ++k) {
            seed = seed * 1664525u + 1013904223u;
            b[at + k] = char(seed >> 24);
        }
    return b;
}

// Reads one entry through a callback that counts the bytes and always returns true to continue.
// The reader's status is passed back through `result`, so the caller sees both the amount read and
// why the read stopped.
std::uint64_t inflatedBytes(CZipReader& zip, const std::string& name, CZipReader::Result& result) {
    std::uint64_t total = 0;
    result = zip.read(name, [&](std::string_view piece) {
        total += piece.size();
        return true;
    });
    return total;
}

}  // namespace

TEST(ZipReader, InflationIsBoundedByWhatIsReallyInflated) {
    // Ratio: 100 MiB of zeros deflate to about 100 KiB.
    const QByteArray zeros(100 << 20, '\0');
    const QByteArray ratioBomb = kr::test::makeZip({{"bomb", zeros}});
    CZipReader zip;
    ASSERT_TRUE(zip.open(view(ratioBomb)));
    CZipReader::Result result;
    const std::uint64_t ratioBytes = inflatedBytes(zip, "bomb", result);
    EXPECT_EQ(result, CZipReader::Result::Capped);
    // The bomb is cut by the inflate ratio against its compressed size. It must still inflate more
    // than kFreeInflateBytes, so the ratio check does not stop a read before that allowance is
    // used.
    EXPECT_LE(ratioBytes, std::uint64_t(ratioBomb.size()) * kMaxInflateRatio);
    EXPECT_GT(ratioBytes, kFreeInflateBytes);

    // Size: an entry past 64 MiB at a harmless ratio stops at 64 MiB; all entries together stop at 256 MiB.
    const QByteArray big = moderatelyCompressible(70 << 20, 1);
    const QByteArray part = moderatelyCompressible(60 << 20, 2);
    const QByteArray archive = kr::test::makeZip(
        {{"big", big}, {"p1", part}, {"p2", part}, {"p3", part}, {"p4", part}, {"p5", part}, {"small", "tail"}});
    CZipReader sized;
    ASSERT_TRUE(sized.open(view(archive)));
    // The size limit binds here rather than the ratio. Per the comment above, "big" stops at 64
    // MiB, and the 64 MiB counts toward the document total.
    EXPECT_EQ(inflatedBytes(sized, "big", result), kMaxEntryBytes);
    EXPECT_EQ(result, CZipReader::Result::Capped);
    std::uint64_t total = kMaxEntryBytes;
    // The document budget is shared by all reads on one reader. With the sizes above, big gives
    // 64, p1 to p3 give 60 each (244), p4 gives 12, and p5 and "small" give nothing. The total is
    // exactly kMaxDocumentBytes, and the last status is Capped.
    for (const char* name : {"p1", "p2", "p3", "p4", "p5", "small"}) total += inflatedBytes(sized, name, result);
    EXPECT_EQ(total, kMaxDocumentBytes);
    EXPECT_EQ(result, CZipReader::Result::Capped);
    // An absent name gives Missing, even after the budget has run out.
    EXPECT_EQ(sized.read("missing", [](std::string_view) { return true; }), CZipReader::Result::Missing);
}

TEST(ZipReader, PartPathsResolveAgainstTheirPart) {
    // Targets resolve against the folder of the base part. %20 is decoded, a leading slash means
    // the archive root, ".." above the root stops at the root, a "#" fragment is dropped, and an
    // empty base leaves the target as it is.
    EXPECT_EQ(resolvePartPath("word/document.xml", "footnotes.xml"), "word/footnotes.xml");
    EXPECT_EQ(resolvePartPath("ppt/slides/slide1.xml", "../notesSlides/n%201.xml"), "ppt/notesSlides/n 1.xml");
    EXPECT_EQ(resolvePartPath("ppt/slides/slide1.xml", "/ppt/media/a.png"), "ppt/media/a.png");
    EXPECT_EQ(resolvePartPath("a.xml", "../../../etc/x#frag"), "etc/x");
    EXPECT_EQ(resolvePartPath("", "OEBPS/content.opf"), "OEBPS/content.opf");
}
