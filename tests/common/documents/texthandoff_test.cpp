// The text hand-off: stand-in helper programs in a temporary application folder, real processes and real shared
// memory. Each case says what each helper does and checks which helpers ran and the text that came back.
#include "common/documents/docfile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMap>
#include <thread>

#include "platform/drivetable.h"
#include "platform/sharedmemory.h"
#include "support/testutil.h"

namespace {

// Helper time-out used by every case. The hang case lowers it to 5000 ms so its killed helper ends
// the wait quickly.
constexpr int kGenerousTimeoutMs = 120000;

struct HelperRun {
    QString helper, block, path;
    qint64 blockSize = 0;
    QString oitDataPath;
};

class TextHandOffTest : public ::testing::Test {
protected:
    // Maps drive C to the temporary drive folder, so the "C:\\name" paths that put() returns
    // resolve into it. Also points CDocFile at the temporary application folder where install()
    // places the helpers.
    void SetUp() override {
        platform::CDriveTable::setInstance(platform::parseDriveList("C=" + m_drive.path()));
        CDocFile::setHelperDir(m_app.path());
        CDocFile::setHelperTimeoutMs(kGenerousTimeoutMs);
    }
    // Clears the helper folder and sets the time-out to 300000 ms, so this fixture's values do not
    // carry into other tests in the process.
    void TearDown() override {
        CDocFile::setHelperDir(QString());
        CDocFile::setHelperTimeoutMs(300000);
    }

    // Installs the stand-in under a helper's name with what it should do ("" leaves the helper absent).
    void install(const QString& helper, const QByteArray& mode) {
        // The old link and its mode file are removed first, so a row that leaves a helper out also
        // undoes the previous row's install.
        const QString exe = m_app.file(helper);
        QFile::remove(exe);
        QFile::remove(exe + ".mode");
        if (mode.isEmpty()) return;
        ASSERT_TRUE(QFile::link(kr::test::binPath("fakedochelper"), exe));
        ASSERT_TRUE(kr::test::writeFile(exe + ".mode", mode));
    }
    // Returns a drive-letter path. The names used here carry no blanks, which runs() relies on
    // when it splits a log line at blanks.
    QString put(const QString& name, const QByteArray& bytes) {
        EXPECT_TRUE(kr::test::writeFile(m_drive.file(name), bytes));
        return "C:\\" + name;
    }
    QList<HelperRun> runs() const {
        QList<HelperRun> out;
        // Lines with fewer than five words are skipped, including the empty piece after the last
        // line feed. A cleared log gives no runs, as the "no helper at all" row expects.
        for (const QByteArray& line : kr::test::readFile(m_app.file("runs.log")).split('\n')) {
            const QList<QByteArray> w = line.split(' ');
            if (w.size() < 5) continue;
            out.append({QString::fromUtf8(w[0]), QString::fromUtf8(w[1]), QString::fromUtf8(w[2]), w[3].toLongLong(),
                        QString::fromUtf8(w[4])});
        }
        return out;
    }
    // Names come in log order, so comparing with a row's list also checks the order in which the
    // helpers ran.
    QStringList helpersRun() const {
        QStringList names;
        for (const HelperRun& r : runs()) names << r.helper;
        return names;
    }
    void clearRuns() { QFile::remove(m_app.file("runs.log")); }

    kr::test::TempDir m_drive, m_app;
};

// 8 copies of a 29-byte piece make 232 bytes. That is well above the 64 bytes the small-file test
// shows a document needs before it reaches a helper.
const QByteArray kFileBody = QByteArray("%PDF-1.4 binary-ish body \x01\x02\x03 ").repeated(8);

// POSIX shared memory objects appear as files under /dev/shm on Linux, so a name still present
// there means the block was left behind.
bool blockExists(const QString& name) {
    return QFile::exists("/dev/shm" + platform::CSharedMemory::objectName(name));
}

}  // namespace

TEST_F(TextHandOffTest, HelpersRunInOrderUntilOneLeavesText) {
    struct Row {
        const char* name;
        QString file;
        QByteArray dhelper, ehelper, dhelper2;  // mode files; empty: helper not installed
        QStringList ran;
        QString text;
    };
    // Each row walks the chain for one type. For example, for a.pdf with KRDHelper answering
    // "zero": KRDHelper runs, KREHelper is passed over because it serves e-books only, and
    // KRDHelper2 gives "last resort".
    const Row rows[] = {
        {"document helper answers", "a.pdf", "text\npdf words", "text\nbook", "text\nlast resort",
         {"KRDHelper"}, "pdf words"},
        {"count 0 skips to the last resort", "a.pdf", "zero", "text\nbook", "text\nlast resort",
         {"KRDHelper", "KRDHelper2"}, "last resort"},
        {"e-book skips the document helper", "b.epub", "text\npdf", "text\nbook words", "text\nlast",
         {"KREHelper"}, "book words"},
        {"e-book helper without text", "b.epub", "text\npdf", "none", "text\nlast resort",
         {"KREHelper", "KRDHelper2"}, "last resort"},
        {"missing helpers are skipped", "a.pdf", "", "", "text\nlast resort", {"KRDHelper2"}, "last resort"},
        {"oversized count gives no text", "a.pdf", "oversize\nnever", "", "none", {"KRDHelper", "KRDHelper2"}, ""},
        {"crashed helper", "a.pdf", "crash", "", "text\nafter crash", {"KRDHelper", "KRDHelper2"}, "after crash"},
        {"unknown type goes to the last resort", "c.bin", "text\nx", "text\ny", "path",
         {"KRDHelper2"}, "C:\\c.bin"},
        {"no helper at all", "a.pdf", "", "", "", {}, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        install("KRDHelper", r.dhelper);
        install("KREHelper", r.ehelper);
        install("KRDHelper2", r.dhelper2);
        // Clearing the log first keeps the previous row's runs out of this row's checks.
        clearRuns();
        // The text after the last dot is the type: "a.pdf" gives "pdf" and "c.bin" gives "bin".
        const qsizetype dot = r.file.lastIndexOf('.');
        CDocFile doc(0, put(r.file, kFileBody), r.file.mid(dot + 1), false);
        // runHelpers() is expected to report true exactly when text came back. So the oversize and
        // no-helper rows give false, while the crash row still gives true through KRDHelper2.
        EXPECT_EQ(doc.runHelpers(), !r.text.isEmpty());
        EXPECT_EQ(doc.text(), r.text);
        EXPECT_EQ(helpersRun(), r.ran);
        for (const HelperRun& run : runs()) {
            EXPECT_EQ(run.path, doc.path());
            // Every block name starts with "KRSM", then the document's CRC as an unsigned number,
            // then a dash, whichever helper the block was made for.
            EXPECT_TRUE(run.block.startsWith(QStringLiteral("KRSM%1-").arg(quint32(doc.crc()))));
            // Even for this 232-byte document, no helper is handed a block smaller than
            // kMinBlockSize.
            EXPECT_GE(run.blockSize, CDocFile::kMinBlockSize);
            // Only KRDHelper2 is given a data path; every other helper logs "-".
            EXPECT_EQ(run.oitDataPath != "-", run.helper == "KRDHelper2");
            // Each run's block is gone once runHelpers() returns, including in the crash and
            // oversize rows.
            EXPECT_FALSE(blockExists(run.block));
        }
    }
}

TEST_F(TextHandOffTest, TextOfAKilledHelperIsNeverTakenForTheNext) {
    // Lowered so the hanging helper is killed after 5 seconds instead of holding the test for 2
    // minutes.
    CDocFile::setHelperTimeoutMs(5000);
    // The hung helper's mode carries text. The case expects none of it in the result, even though
    // KRDHelper2 then answers with nothing.
    install("KRDHelper", "hang\nstale text of a helper that hung");
    install("KRDHelper2", "none");
    CDocFile doc(0, put("hung.pdf", kFileBody), "pdf", false);
    EXPECT_FALSE(doc.runHelpers());
    EXPECT_EQ(doc.text(), "");
    EXPECT_EQ(helpersRun(), QStringList({"KRDHelper", "KRDHelper2"}));
}

TEST_F(TextHandOffTest, SmallFilesNeverReachTheHelpers) {
    install("KRDHelper2", "text\nwords");
    // 63 bytes are refused and 64 accepted below, so 64 is the smallest size handed to a helper.
    // Size 0 covers an empty file.
    for (const int size : {0, 63}) {
        SCOPED_TRACE(size);
        CDocFile doc(0, put("small.pdf", QByteArray(size, 'x')), "pdf", false);
        // Text set beforehand must survive a refused run untouched.
        doc.setText("kept");
        EXPECT_FALSE(doc.runHelpers());
        EXPECT_EQ(doc.text(), "kept");
    }
    EXPECT_TRUE(helpersRun().isEmpty());
    CDocFile doc(0, put("small.pdf", QByteArray(64, 'x')), "pdf", false);
    EXPECT_TRUE(doc.runHelpers());
    EXPECT_EQ(helpersRun(), QStringList({"KRDHelper2"}));
    // A path that names no file is refused as well.
    EXPECT_FALSE(CDocFile(0, "C:\\absent.pdf", "pdf", false).runHelpers());
}

TEST_F(TextHandOffTest, HelperTextIsCleaned) {
    struct Row { const char* name; QByteArray text; bool simplify; QString expected; };
    // Cleaning as the rows pin it: runs of more than two line feeds shrink to two, and both ends
    // are trimmed. NUL bytes become blanks, simplify turns every run of white space into one
    // blank, and text that is only white space counts as no text.
    const Row rows[] = {
        {"line feeds kept to two", "a\n\n\n\nb", false, "a\n\nb"},
        {"two line feeds stay", "a\n\nb", false, "a\n\nb"},
        {"ends trimmed", "  \n a \n\n", false, "a"},
        {"simplified", "a\n\n\n\nb  \t c", true, "a b c"},
        {"nul becomes a blank", QByteArray("one\0two", 7), false, "one two"},
        {"nul when simplified", QByteArray("one\0\0two", 8), true, "one two"},
        {"only white space", " \n\n\n ", false, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        install("KRDHelper", "text\n" + r.text);
        CDocFile doc(0, put("clean.pdf", kFileBody), "pdf", r.simplify);
        EXPECT_EQ(doc.runHelpers(), !r.expected.isEmpty());
        EXPECT_EQ(doc.text(), r.expected);
    }
}

TEST_F(TextHandOffTest, WordFilesFallBackToPlainTextWhenPrintable) {
    // Neither helper gives text back, so any text must come from reading the file itself.
    install("KRDHelper", "none");
    install("KRDHelper2", "zero");
    const QByteArray printable = QByteArray("Plain words that a printable document holds. ").repeated(4);
    const QByteArray binary = QByteArray("\x01\x05\x06\x07\x08\x0e\x0f", 7).repeated(20);
    struct Row { const char* name; QString file; QByteArray bytes; QString text; };
    // Only the docx and rtf rows fall back to the file's own bytes. The printable pdf still gives
    // no text.
    const Row rows[] = {
        {"docx read as text", "w.docx", printable, QString::fromLatin1(printable)},
        {"rtf read as text", "w.rtf", printable, QString::fromLatin1(printable)},
        {"doc not printable", "w.doc", binary, ""},
        {"pdf never read as text", "w.pdf", printable, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // mid(2) drops the "w." prefix, leaving the type.
        CDocFile doc(0, put(r.file, r.bytes), r.file.mid(2), false);
        EXPECT_EQ(doc.runHelpers(), !r.text.isEmpty());
        EXPECT_EQ(doc.text(), r.text);
    }
}

TEST_F(TextHandOffTest, TextLargerThanTheFileArrivesWhole) {
    // A zipped document's text is often many times its size.
    const QByteArray word = "compressible ";
    // 400000 copies of the 13-byte word make 5,200,000 bytes of text from a 232-byte document.
    install("KRDHelper", "repeat 400000\n" + word);
    CDocFile doc(0, put("big.docx", kFileBody), "docx", false);
    ASSERT_TRUE(doc.runHelpers());
    // One byte less than the 5,200,000 sent, because the trailing blank is trimmed.
    EXPECT_EQ(doc.text().size(), word.size() * 400000 - 1);
    EXPECT_TRUE(doc.text().startsWith("compressible compressible"));
}

TEST_F(TextHandOffTest, ConcurrentRequestsForOneDocumentBothGetText) {
    install("KRDHelper", "text 300\nshared words");
    const QString path = put("same.pdf", kFileBody);
    // Both objects name the same file, so they get the same CRC and their block names start alike.
    CDocFile first(0, path, "pdf", false), second(0, path, "pdf", false);
    bool ok1 = false, ok2 = false;
    std::thread t1([&] { ok1 = first.runHelpers(); });
    std::thread t2([&] { ok2 = second.runHelpers(); });
    t1.join();
    t2.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
    EXPECT_EQ(first.text(), "shared words");
    EXPECT_EQ(second.text(), "shared words");
    const QList<HelperRun> r = runs();
    ASSERT_EQ(r.size(), 2);
    // The block names still differ, so the two runs did not share one block.
    EXPECT_NE(r[0].block, r[1].block);
}

TEST_F(TextHandOffTest, ExtractTextPicksTheWay) {
    install("KRDHelper2", "text\nfrom the helper");
    // A .txt document is read in-process. The helper list checked at the end shows no helper was
    // started for it.
    CDocFile plain(0, put("p.txt", "words read in-process"), "txt", false);
    ASSERT_TRUE(plain.extractText());
    EXPECT_EQ(plain.text(), "words read in-process");
    // A .dat document of control bytes goes to the helpers, and only KRDHelper2 is installed.
    CDocFile binary(0, put("b.dat", QByteArray("\x01\x05\x06\x07\x08\0", 6).repeated(20)), "dat", false);
    ASSERT_TRUE(binary.extractText());
    EXPECT_EQ(binary.text(), "from the helper");
    EXPECT_EQ(helpersRun(), QStringList({"KRDHelper2"}));
}
