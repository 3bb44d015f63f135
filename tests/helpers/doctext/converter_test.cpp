// The document converters in-process: every format from a fixture the test writes, identified by content and
// converted; then the bounds that keep hostile documents small (zip bombs, entity declarations, deep nesting,
// repeated rows, the text cap).
#include "helpers/doctext/convert/converter.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

#include "helpers/doctext/convert/formats.h"
#include "helpers/doctext/convert/xmlreader.h"
#include "helpers/doctext/convert/zipreader.h"
#include "support/docfixtures.h"

using namespace kr::doctext;
using kr::test::Sheet;
using kr::test::ZipEntry;

namespace {

std::string_view view(const QByteArray& b) { return std::string_view(b.constData(), std::size_t(b.size())); }

struct Converted {
    DocumentFormat format = DocumentFormat::Unknown;
    bool ok = false;
    std::string text;
};

Converted convert(const QByteArray& bytes) {
    Converted c;
    c.format = identifyDocument(view(bytes));
    CTextSink sink;
    c.ok = convertDocument(view(bytes), c.format, sink);
    c.text = sink.take();
    return c;
}



}  // namespace

TEST(Converters, EveryFormatGivesItsText) {
    struct Row {
        const char* name;
        QByteArray bytes;
        DocumentFormat format;
        QString expected;
    };
    const QString uni = QString::fromUtf8("Grüße 日本語 Ωmega");
    const Row rows[] = {
        {"pdf, two pages", kr::test::makePdf({"First page words\n" + uni, "Second page"}), DocumentFormat::Pdf,
         "First page words\n" + uni + "\nSecond page"},
        {"docx", kr::test::makeDocx({{"Body one\tafter tab", uni}, "foot note", "a comment", "the header", "the footer",
                                     "deletedword", "PAGE", "7"}),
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
        {"eml", kr::test::makeEml("Ann <ann@example.org>", "Bob <bob@example.org>", uni, "Body = text\n" + uni,
                                  "attached words"),
         DocumentFormat::Eml, "Ann <ann@example.org>\nBob <bob@example.org>\n" + uni + "\n\nBody = text\n" + uni + "\n"},
        {"doc", kr::test::makeDoc({"Eight bit caf\u00e9", "second", uni, "last"}), DocumentFormat::Word,
         QString::fromUtf8("Eight bit café\nsecond\n") + uni + "\nlast\n"},
        {"xls", kr::test::makeXls({Sheet{{"label", "3.5", "42", "shared one"}, {"", "shared two"}}, Sheet{{uni}}}),
         DocumentFormat::Excel, "label\t3.50\t42\tshared one\nshared two\n\n" + uni + "\n\n"},
        {"ppt", kr::test::makePpt({"Title one", uni}, {"body one", "body two"}, {"note one", "note two"}),
         DocumentFormat::PowerPoint, "Title one\nbody one\n\n" + uni + "\nbody two\n\nnote one\n\nnote two\n\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_FALSE(r.bytes.isEmpty());
        const Converted c = convert(r.bytes);
        EXPECT_EQ(c.format, r.format);
        EXPECT_TRUE(c.ok);
        EXPECT_EQ(c.text, r.expected.toStdString());
    }
}
