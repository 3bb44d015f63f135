// The Outside In engine in-process with the real stand-in component from the build: the numbers it passes, in
// order; every failure of the component leading to no text, the document closed and the other engine tried; the
// size cut and the zero byte.
#include "helpers/doctext/oitengine.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include "helpers/doctext/convert/limits.h"
#include "helpers/doctext/helpermain.h"
#include "helpers/doctext/pdffilter.h"
#include "platform/drivetable.h"
#include "platform/ifilter.h"
#include "support/docfixtures.h"
#include "support/qstringprint.h"
#include "support/testutil.h"

namespace {

// A filter for ".rtfx" documents that always reads "filter text": shows when the IFilter engine ran.
class CFixedFilter : public platform::CFilterBase {
public:
    platform::FilterResult init(std::uint32_t, std::uint32_t, const void*, std::uint32_t*) override {
        return platform::FilterResult::Ok;
    }
    platform::FilterResult getChunk(platform::StatChunk* chunk) override {
        if (m_done) return platform::FilterResult::EndOfChunks;
        m_done = true;
        chunk->flags = platform::kChunkText;
        return platform::FilterResult::Ok;
    }
    platform::FilterResult getText(std::uint32_t* count, char16_t* buffer) override {
        if (m_read) return platform::FilterResult::NoMoreText;
        m_read = true;
        const std::u16string text = u"filter text";
        std::copy(text.begin(), text.end(), buffer);
        *count = std::uint32_t(text.size());
        return platform::FilterResult::LastText;
    }
    static platform::IFilter* create(const QString&) { return new CFixedFilter; }

private:
    bool m_done = false, m_read = false;
};

const QStringList kDocxTrace = {"DAInitEx 135 0 -> 0",
                                "DAOpenDocument 2 0 -> 0",
                                "DASetOption 338486 1 4 -> 0",
                                "DASetOption 137 1 4 -> 0",
                                "DASetOption 63 131488 4 -> 0",
                                "DASetOption 102 47 4 -> 0",
                                "DASetOption 98 65533 4 -> 0",
                                "DASetOption 273253 1 4 -> 0",
                                "EXOpenExport 1300 2 0 0 0 0 -> 0",
                                "EXRunExport -> 0",
                                "EXCloseExport -> 0",
                                "DACloseDocument -> 0",
                                "DADeInit -> 0"};

}  // namespace

class OutsideInEngine : public ::testing::Test {
protected:
    void SetUp() override {
        platform::CDriveTable::setInstance(platform::parseDriveList("C=" + m_drive.path()));
        platform::registerFilter("rtfx", &CFixedFilter::create);
        registerDocumentFilters();
    }
    void TearDown() override { platform::registerFilter("rtfx", nullptr); }
    QString put(const QString& name, const QByteArray& bytes) {
        EXPECT_TRUE(kr::test::writeFile(m_drive.file(name), bytes));
        return "C:\\" + name;
    }
    QStringList trace() const {
        QStringList lines = QString::fromUtf8(kr::test::readFile(m_traceFile)).split('\n');
        lines.removeAll(QString());
        return lines;
    }
    void clearTrace() { QFile::remove(m_traceFile); }

    kr::test::TempDir m_drive, m_work;
    QString m_traceFile = m_work.file("trace");
    kr::test::ScopedEnv m_component{"KR_OOTI_DIR", kr::test::binPath("ooti").toUtf8()};
    kr::test::ScopedEnv m_trace{"KR_OOTI_TRACE", m_traceFile.toUtf8()};
};

TEST_F(OutsideInEngine, PassesTheNumbersInOrder) {
    kr::test::DocxContent content;
    content.paragraphs = {"exported words"};
    QString text;
    EXPECT_TRUE(extractWithOutsideIn(put("a.docx", kr::test::makeDocx(content)), text));
    EXPECT_EQ(text, "exported words\n");
    EXPECT_EQ(trace(), kDocxTrace);

    // A PDF whose filter gives text never touches the component; one named in upper case neither.
    clearTrace();
    EXPECT_EQ(extractIFilterFirst(put("b.PDF", kr::test::makePdf({"pdf words"}))), "pdf words");
    EXPECT_EQ(trace(), QStringList());
    // A PDF without text in its filter's eyes (locked) goes on to the component, which gives none either.
    EXPECT_EQ(extractIFilterFirst(put("c.pdf", kr::test::makePdf({"secret"}, true))), "");
    EXPECT_TRUE(trace().contains("DACloseDocument -> 0"));
}

TEST_F(OutsideInEngine, EveryFailureGivesNoTextClosesAndFallsBack) {
    const QString path = put("doc.rtfx", "{\\rtf1 component words}");
    struct Row {
        const char* fail;
        bool text;         // the component's text still arrives (results of DASetOption are not looked at)
        QStringList tail;  // the trace after the failing call
    };
    const Row rows[] = {
        {"DAInitEx", false, {}},
        {"DAOpenDocument", false, {"DADeInit -> 0"}},
        {"EXOpenExport", false, {"DACloseDocument -> 0", "DADeInit -> 0"}},
        {"EXRunExport", false, {"EXCloseExport -> 0", "DACloseDocument -> 0", "DADeInit -> 0"}},
        {"DASetOption", true, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fail);
        kr::test::ScopedEnv fail("KR_OOTI_FAIL", r.fail);
        clearTrace();
        QString text;
        EXPECT_EQ(extractWithOutsideIn(path, text), r.text);
        EXPECT_EQ(text, r.text ? "component words" : "");
        const QStringList lines = trace();
        const qsizetype failed = lines.indexOf(QRegularExpression(QString("^%1 .*-> 7$").arg(r.fail)));
        ASSERT_GE(failed, 0);
        if (!r.text) {
            EXPECT_EQ(lines.mid(failed + 1), r.tail);
        }
        // Outside In first: without its text the filter's text is taken.
        EXPECT_EQ(extractOutsideInFirst(path), r.text ? "component words" : "filter text");
    }
    // No component at all: no text, no error.
    kr::test::TempDir empty;
    kr::test::ScopedEnv none("KR_OOTI_DIR", empty.path().toUtf8());
    EXPECT_FALSE(COitEngine().initialised());
    QString text;
    EXPECT_FALSE(extractWithOutsideIn(path, text));
    EXPECT_EQ(extractOutsideInFirst(path), "filter text");
}

TEST_F(OutsideInEngine, ExportIsCutAndEndsAtAZeroByte) {
    QString text;
    const QByteArray big = "{\\rtf1 " + QByteArray("0123456789").repeated(1200000) + "}";
    EXPECT_TRUE(extractWithOutsideIn(put("big.rtf", big), text));
    EXPECT_EQ(text.size(), qsizetype(kr::doctext::kMaxTextBytes));
    EXPECT_TRUE(extractWithOutsideIn(put("zero.rtf", "{\\rtf1 before\\'00after}"), text));
    EXPECT_EQ(text, "before");
    // Content no converter reads fails at the open.
    clearTrace();
    EXPECT_FALSE(extractWithOutsideIn(put("plain.txt", "just text"), text));
    EXPECT_TRUE(trace().contains("DAOpenDocument 2 0 -> 4"));
}
