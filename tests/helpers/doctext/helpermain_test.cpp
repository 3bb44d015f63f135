// KRDHelper2 as a program: its command line and block contract, documents of every type through the text hand-off
// (CDocFile::extractText -> the real helper alone in a temporary application folder -> block -> text), and hostile
// or broken documents, which must end the helper by itself with no text or only the document's own words.
#include "helpers/doctext/helpermain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QtEndian>

#include "common/documents/docfile.h"
#include "helpers/doctext/convert/limits.h"
#include "platform/drivetable.h"
#include "platform/process.h"
#include "platform/sharedmemory.h"
#include "support/docfixtures.h"
#include "support/qstringprint.h"
#include "support/testutil.h"

using kr::test::Sheet;

namespace {

// Two minutes in milliseconds. It bounds each direct run here and, through HelperHandOff, the
// hand-off timeout of CDocFile. The huge mail and XML fixtures must still end by themselves within
// it.
constexpr int kWaitMs = 120000;
// The single byte that fills every fresh block. Any block byte still equal to it after a run was
// never written by the helper.
const QByteArray kSentinel = "\xA5";

// The exit of one helper run together with a copy of its block. The copy is taken before the
// shared memory is removed, so it outlives the block.
struct HelperRun {
    platform::ProcessExit exit;
    QByteArray block;  // the whole block after the run
};

// The program under test when it is started directly: a copy of KRDHelper2 under a name of its own, so that a
// program of another test run that ends helpers by name (as stopping the indexer does) cannot end it. It finds
// the component through KR_OOTI_DIR.
QString programCopy() {
    // Both statics are built on the first call only, so every test in this process runs the same
    // copy. The folder lives until the process exits.
    static kr::test::TempDir dir;
    static const QString copy = [] {
        const QString path = dir.file("krdhelper2-under-test");
        EXPECT_TRUE(QFile::copy(kr::test::binPath("KRDHelper2"), path));
        return path;
    }();
    return copy;
}

// Starts the helper with `args` and waits for it to end by itself.
platform::ProcessExit runHelper(const QStringList& args) {
    // Only EXPECT is used, so a failed start or wait is reported and the test goes on with
    // whatever exit came back.
    const platform::ProcessId pid = platform::spawnProcess(programCopy(), args);
    EXPECT_GT(pid, 0);
    // If the helper is still running after kWaitMs, `finished` is false and the test fails. The
    // exit code is then not meaningful.
    const platform::ProcessExit e = platform::waitForProcess(pid, kWaitMs);
    EXPECT_TRUE(e.finished) << "the helper did not end by itself";
    return e;
}

// Runs the helper on `path` with a fresh block of `size` bytes filled with the sentinel.
HelperRun runOnBlock(const QString& path, std::size_t size, QStringList extraArgs = {}) {
    // The counter makes names unique within this process, and the process id makes them unique
    // across test runs that happen at once. Two calls in the process 1234 make "KRSMtest-1234-1"
    // and "KRSMtest-1234-2".
    static int counter = 0;
    const QString name = QStringLiteral("KRSMtest-%1-%2").arg(QCoreApplication::applicationPid()).arg(++counter);
    platform::CSharedMemory block;
    // CreateNew makes opening fail if a block of that name already exists, so a block left over
    // from another run is never reused.
    EXPECT_TRUE(block.open(name, size, platform::CSharedMemory::Mode::CreateNew));
    std::memset(block.data(), kSentinel[0], size);
    HelperRun r;
    // The helper takes the block name first, then the document path; any extra arguments follow
    // them.
    r.exit = runHelper(QStringList{name, path} + extraArgs);
    r.block = QByteArray(static_cast<const char*>(block.data()), qsizetype(size));
    platform::CSharedMemory::remove(name);
    return r;
}

// The block holds a little-endian 32-bit byte count in its first four bytes, with the text right
// after it. With a block of 20 and a text of 10, bytes 0-3 hold 10, bytes 4-13 hold the text and
// bytes 14-19 keep the sentinel.
qint32 countOf(const QByteArray& block) { return qFromLittleEndian<qint32>(block.constData()); }
QByteArray textOf(const QByteArray& block) { return block.mid(4, countOf(block)); }

// The words of a text (letters and digits), in order.
QStringList wordsOf(const QString& text) {
    // Splits on runs of anything that is not a letter or digit. SkipEmptyParts drops the empty
    // piece that leading punctuation would give, so ", alpha-bravo!" yields ["alpha", "bravo"].
    static const QRegularExpression kNonWord(QStringLiteral("[^\\p{L}\\p{N}]+"));
    return text.split(kNonWord, Qt::SkipEmptyParts);
}

}  // namespace

class HelperProgram : public ::testing::Test {
protected:
    // Maps drive C to m_drive for this process. The helper, a separate process, gets the same
    // mapping through the KR_DRIVES variable below. m_drive is a member, so it already exists when
    // SetUp runs.
    void SetUp() override { platform::CDriveTable::setInstance(platform::parseDriveList("C=" + m_drive.path())); }
    // Writes the bytes into the folder behind drive C and returns the Windows-style path the
    // helper is given, e.g. "C:\\ten.rtf".
    QString put(const QString& name, const QByteArray& bytes) {
        EXPECT_TRUE(kr::test::writeFile(m_drive.file(name), bytes));
        return "C:\\" + name;
    }
    // Members are built in declaration order, so both folders exist before the variables below
    // take their paths. The trace file in m_work only appears once the component is loaded, and
    // tests check for it to tell whether that happened.
    kr::test::TempDir m_drive, m_work;
    kr::test::ScopedEnv m_drives{"KR_DRIVES", ("C=" + m_drive.path()).toUtf8()};
    kr::test::ScopedEnv m_trace{"KR_OOTI_TRACE", m_work.file("trace").toUtf8()};
    kr::test::ScopedEnv m_component{"KR_OOTI_DIR", kr::test::binPath("ooti").toUtf8()};
};

// Each row drives the helper once. A block of 8 leaves room for the 4-byte count and 4 text bytes,
// so the 10-byte text arrives as "0123" with count 4. A block of 3 cannot even hold the count, so
// the helper exits with 1 and writes nothing. Unreadable, missing or unmapped documents exit with
// 0 and count 0.
TEST_F(HelperProgram, CommandLineAndBlockContract) {
    const QString rtf = put("ten.rtf", "{\\rtf1 0123456789}");  // text of 10 bytes
    struct Row {
        const char* name;
        QString path;
        std::size_t blockSize;
        QStringList extraArgs;
        int exitCode;
        // -1 in this field also means the block must be all sentinel and the exit code must be 1.
        qint32 count;  // -1: block untouched
        QByteArray text;
    };
    const Row rows[] = {
        {"three arguments", rtf, 64, {"extra"}, 1, -1, {}},
        {"ten bytes into a block of 8", rtf, 8, {}, 0, 4, "0123"},
        {"ten bytes into a block of 20", rtf, 20, {}, 0, 10, "0123456789"},
        {"a block of 3 bytes", rtf, 3, {}, 1, -1, {}},
        {"document no engine reads", put("noise.bin", QByteArray(300, '\x07')), 64, {}, 0, 0, {}},
        {"missing document", "C:\\absent.docx", 64, {}, 0, 0, {}},
        {"drive not in the table", "Q:\\x.rtf", 64, {}, 0, 0, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const HelperRun run = runOnBlock(r.path, r.blockSize, r.extraArgs);
        EXPECT_TRUE(run.exit.exited);
        EXPECT_EQ(run.exit.code, r.exitCode);
        // Untouched means every byte of the block still holds the sentinel.
        if (r.count < 0) {
            EXPECT_EQ(run.block, kSentinel.repeated(qsizetype(r.blockSize)));
            continue;
        }
        // For the block of 20, the count is 10, the text is "0123456789", and the 20 - 4 - 10 = 6
        // trailing bytes must still be sentinel.
        EXPECT_EQ(countOf(run.block), r.count);
        EXPECT_EQ(textOf(run.block), r.text);
        // Bytes after the text are left as they were.
        EXPECT_EQ(run.block.mid(4 + r.count), kSentinel.repeated(qsizetype(r.blockSize) - 4 - r.count));
    }
    // One argument, and a block name that does not exist.
    EXPECT_EQ(runHelper({"KRSMnone"}).code, 1);
    EXPECT_EQ(runHelper({"KRSMnone-such-block", rtf}).code, 1);
}

// The trace file is deleted before each name, so its absence after the run shows this run never
// loaded the component. PDFs of either extension case go through the filter only.
TEST_F(HelperProgram, PdfInAnyCaseReadsTheFilterFirst) {
    for (const char* name : {"upper.PDF", "lower.pdf"}) {
        SCOPED_TRACE(name);
        QFile::remove(m_work.file("trace"));
        const HelperRun run = runOnBlock(put(name, kr::test::makePdf({"filter words"})), 4096);
        EXPECT_EQ(run.exit.code, 0);
        EXPECT_EQ(textOf(run.block), "filter words");
        EXPECT_FALSE(QFile::exists(m_work.file("trace")));  // the component was never loaded
    }
}

// The component is loaded only from a folder and files that belong to root or this user and that no one else may
// write: a library another user could have planted never runs in the helper.
TEST_F(HelperProgram, ComponentOthersMayReplaceIsNeverLoaded) {
    const QString rtf = put("words.rtf", "{\\rtf1 component words}");
    // Handing sccda.dll to another uid needs chown, which only root may do. Rows with a library
    // owner are skipped otherwise.
    const bool root = geteuid() == 0;
    struct Row {
        const char* name;
        mode_t folderMode, libraryMode;
        uid_t libraryOwner;  // 0: this user's
        bool loaded;
    };
    // Only the first row is expected to load the component. Group or world write on the folder,
    // world write on a library (0757) or another owner of sccda.dll each block it.
    const Row rows[] = {
        {"private folder", 0700, 0755, 0, true},
        {"folder the group may write", 0770, 0755, 0, false},
        {"folder anyone may write", 0777, 0755, 0, false},
        {"library anyone may write", 0700, 0757, 0, false},
        {"library of another user", 0700, 0755, 4242, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.libraryOwner && !root) {
            GTEST_LOG_(INFO) << "skipped '" << r.name << "': giving a file to another user needs root";
            continue;
        }
        // A fresh base folder for each row, removed when the iteration ends.
        kr::test::TempDir base;
        const QString folder = base.file("ooti");
        ASSERT_TRUE(QDir().mkpath(folder));
        // Every file of the component folder is copied and given the row's library mode. Only
        // sccda.dll also gets the foreign owner, with group 0.
        for (const QString& lib : QDir(kr::test::binPath("ooti")).entryList(QDir::Files)) {
            ASSERT_TRUE(QFile::copy(kr::test::binPath("ooti/" + lib), folder + "/" + lib));
            ASSERT_EQ(::chmod(QFile::encodeName(folder + "/" + lib).constData(), r.libraryMode), 0);
            if (lib == "sccda.dll" && r.libraryOwner) {
                ASSERT_EQ(::chown(QFile::encodeName(folder + "/sccda.dll").constData(), r.libraryOwner, 0), 0);
            }
        }
        // The folder's mode is set after the copies, so the copying never depends on the row's
        // folder mode.
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), r.folderMode), 0);
        QFile::remove(m_work.file("trace"));
        // For this row only, the helper looks for the component in this row's folder instead of
        // the built component folder set by the fixture.
        const kr::test::ScopedEnv component("KR_OOTI_DIR", folder.toUtf8());
        const HelperRun run = runOnBlock(rtf, 4096);
        EXPECT_EQ(run.exit.code, 0);
        // The component is loaded exactly when the trace file appears.
        EXPECT_EQ(QFile::exists(m_work.file("trace")), r.loaded);  // the component writes the trace once loaded
    }
}

// Documents through the hand-off of the programs that ask for text, under the helper's own name.
class HelperHandOff : public HelperProgram {
protected:
    // A link to the real helper, under its own name, in a temporary application folder. CDocFile
    // is pointed at that folder, so extractText starts this helper.
    void SetUp() override {
        HelperProgram::SetUp();
        ASSERT_TRUE(QFile::link(kr::test::binPath("KRDHelper2"), m_app.file("KRDHelper2")));
        CDocFile::setHelperDir(m_app.path());
        CDocFile::setHelperTimeoutMs(kWaitMs);
    }
    // Puts back an empty helper folder and a 300000 ms timeout. Otherwise later tests would still
    // point at m_app, which is deleted with this fixture.
    void TearDown() override {
        CDocFile::setHelperDir(QString());
        CDocFile::setHelperTimeoutMs(300000);
    }
    kr::test::TempDir m_app;
    // The component from the application folder, as the programs find it.
    kr::test::ScopedEnv m_defaultComponent{"KR_OOTI_DIR", QByteArray()};
};

// The expected texts show the join rules of each engine. PDF pages are joined by "\r\n".
// Paragraphs and spreadsheet rows use "\n". Cells are separated by a tab. A blank line comes
// before the footnote, the header, the notes and the next slide or chapter.
TEST_F(HelperHandOff, EveryTypeArrivesAsText) {
    const QString uni = QString::fromUtf8("Grüße 日本語 Ωmega");
    kr::test::DocxContent docx;
    docx.paragraphs = {"Body words\tafter tab", uni};
    docx.footnote = "foot note";
    docx.header = "the header";
    struct Row {
        QString file;
        QByteArray bytes;
        QString text;
    };
    const Row rows[] = {
        {"multi.pdf", kr::test::makePdf({"First page\n" + uni, "Second page", "Third page"}),
         "First page\n" + uni + "\r\nSecond page\r\nThird page"},
        {"UPPER.PDF", kr::test::makePdf({"Upper case pdf words"}), "Upper case pdf words"},
        {"a.docx", kr::test::makeDocx(docx), "Body words\tafter tab\n" + uni + "\n\nfoot note\n\nthe header"},
        {"a.xlsx", kr::test::makeXlsx({Sheet{{"cell one", "2.5"}, {uni}}}), "cell one\t2.5\n" + uni},
        {"a.pptx", kr::test::makePptx({"Slide words", "More words"}, {"Noted"}), "Slide words\n\nMore words\n\nNoted"},
        {"a.odt", kr::test::makeOdt({"Odt words", uni}), "Odt words\n" + uni},
        {"a.ods", kr::test::makeOds({Sheet{{"ods", "", "cells"}}}), "ods\tcells"},
        {"a.odp", kr::test::makeOdp({"Odp slide"}), "Odp slide"},
        {"a.fodt", kr::test::makeFlatOdt({"Flat odt words"}), "Flat odt words"},
        {"a.epub", kr::test::makeEpub({"Book chapter one", "Book chapter two"}),
         "Book chapter one\n\nBook chapter two"},
        {"a.rtf", kr::test::makeRtf({"Rich text", uni}), "Rich text\n" + uni},
        {"a.eml", kr::test::makeEml("Ann <ann@example.org>", "Bob <bob@example.org>", uni, "Mail body words"),
         "Ann <ann@example.org>\nBob <bob@example.org>\n" + uni + "\n\nMail body words"},
        {"a.doc", kr::test::makeDoc({"Word binary", "second piece", uni}), "Word binary\nsecond piece\n" + uni},
        {"a.xls", kr::test::makeXls({Sheet{{"Excel binary", "7"}, {"", uni}}}), "Excel binary\t7\n" + uni},
        {"a.ppt", kr::test::makePpt({"Deck title"}, {"Deck body"}, {"Deck note"}),
         "Deck title\nDeck body\n\nDeck note"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file.toStdString());
        const QString path = put(r.file, r.bytes);
        // The type passed is the text after the last dot, kept in its case, so "UPPER.PDF" gives
        // "PDF".
        CDocFile doc(0, path, r.file.mid(r.file.lastIndexOf('.') + 1), false);
        EXPECT_TRUE(doc.extractText());
        EXPECT_EQ(doc.text(), r.text);
    }
}

TEST_F(HelperProgram, HostileAndBrokenDocumentsEndWithOnlyTheirOwnWords) {
    // Every fixture here is written with these words only.
    const QStringList vocabulary = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
    const QSet<QString> known(vocabulary.begin(), vocabulary.end());
    const QString line = vocabulary.join(' ');
    kr::test::DocxContent docx;
    docx.paragraphs = {line, line};
    docx.header = "golf hotel";
    // Each entity is ten copies of the one before it: b is 10 alphas, c is 100, and so on up to f
    // with 100000. The eight references to &f; would expand to 800000 words. The test below
    // requires that no word arrives at all.
    const QByteArray laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"alpha\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">]>"
        "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>&f;&f;&f;&f;&f;&f;&f;&f;</w:t></w:r></w:p></w:body>"
        "</w:document>";
    // The same paragraph of 38 bytes repeated 3 << 20 = 3145728 times, about 114 MiB of
    // document.xml.
    QByteArray ratioXml = "<w:document xmlns:w=\"w\"><w:body>";
    ratioXml += QByteArray("<w:p><w:r><w:t>alpha</w:t></w:r></w:p>").repeated(3 << 20);
    QByteArray sizeXml = "<w:document xmlns:w=\"w\"><w:body>";
    // A linear congruential sequence from a fixed seed, so the 70 MiB document is the same on
    // every run. The top 3 bits of the seed give 0-7, one index into the eight vocabulary words.
    quint32 seed = 7;
    while (sizeXml.size() < (70 << 20)) {
        seed = seed * 1664525u + 1013904223u;
        sizeXml += "<w:p><w:r><w:t>" + vocabulary[int(seed >> 29)].toUtf8() + "</w:t></w:r></w:p>";
    }
    const auto docxWith = [](const QByteArray& document) {
        return kr::test::makeZip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", document}});
    };
    // "{\\rtf1 alpha " followed by 1 MiB of opening braces that are never closed, then "bravo".
    QByteArray deepRtf = "{\\rtf1 alpha " + QByteArray(1 << 20, '{') + "bravo";
    QByteArray garbage(64 * 1024, '\0');
    // Fixed byte values in 0-250 from the index, so the garbage is the same on every run.
    for (qsizetype i = 0; i < garbage.size(); ++i) garbage[i] = char((i * 7919 + 13) % 251);

    QList<QPair<QString, QByteArray>> cases = {
        {"garbage.docx", garbage},
        {"garbage.pdf", "%PDF-1.7\n" + garbage},
        {"garbage.xls", garbage},
        {"locked.pdf", kr::test::makePdf({line}, true)},
        {"encrypted.docx", kr::test::makeZip({{"[Content_Types].xml", "<Types/>"},
                                              {"word/document.xml",
                                               "<w:document xmlns:w=\"w\"><w:body><w:p><w:r>"
                                               "<w:t>alpha</w:t></w:r></w:p></w:body></w:document>"}},
                                             {"word/document.xml"})},
        {"ratio-bomb.docx", docxWith(ratioXml)},
        {"size-bomb.docx", docxWith(sizeXml)},
        {"laughs.docx", docxWith(laughs)},
        {"deep.rtf", deepRtf},
        {"rows.ods", kr::test::makeOdsRepeated("alpha bravo", 1000000)},
    };
    // Whole fixtures cut at several lengths.
    const QList<QPair<QString, QByteArray>> whole = {
        {"pdf", kr::test::makePdf({line, line})},
        {"docx", kr::test::makeDocx(docx)},
        {"rtf", kr::test::makeRtf({line, line})},
        {"fodt", kr::test::makeFlatOdt({line, line})},
        {"eml", kr::test::makeEml("alpha <bravo@charlie>", "delta", "echo", line)},
        {"doc", kr::test::makeDoc({line, line})},
        {"xls", kr::test::makeXls({Sheet{{"alpha", "bravo"}, {"charlie delta"}}})},
        {"ppt", kr::test::makePpt({"alpha bravo"}, {"charlie"}, {"delta echo"})},
        {"epub", kr::test::makeEpub({line})},
    };
    // Every whole fixture is cut to 25%, 50%, 75% and 97% of its length. For example, the first
    // quarter of the PDF is stored as "cut25.pdf".
    for (const auto& [type, bytes] : whole)
        for (const double share : {0.25, 0.5, 0.75, 0.97})
            cases.append({QStringLiteral("cut%1.%2").arg(int(share * 100)).arg(type),
                          bytes.left(qsizetype(bytes.size() * share))});

    // Set for every case below, so a run that would take longer is cut short by its own deadline
    // instead of by kWaitMs.
    kr::test::ScopedEnv timeout("KR_DOCTEXT_TIMEOUT_MS", "5000");
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name.toStdString());
        // The smallest block CDocFile accepts, as a real hand-off would use.
        const HelperRun run = runOnBlock(put(name, bytes), std::size_t(CDocFile::kMinBlockSize));
        EXPECT_TRUE(run.exit.exited);
        EXPECT_EQ(run.exit.code, 0);
        const QStringList words = wordsOf(QString::fromUtf8(textOf(run.block)));
        // Stops at the first foreign word. Only the last word may be a prefix of a vocabulary
        // word, e.g. a trailing "cha" where a cut went through "charlie".
        for (qsizetype i = 0; i < words.size(); ++i) {
            // Only the document's own words; at a cut the last word may be cut too.
            const bool ownWord =
                known.contains(words[i]) ||
                (i + 1 == words.size() && std::any_of(vocabulary.begin(), vocabulary.end(),
                                                      [&](const QString& w) { return w.startsWith(words[i]); }));
            EXPECT_TRUE(ownWord) << words[i].toStdString();
            if (!ownWord) break;
        }
        // Locked, encrypted, entity-expanding and garbage documents must give no words at all, not
        // merely only known ones.
        if (name.startsWith("locked") || name.startsWith("encrypted") || name.startsWith("laughs") ||
            name.startsWith("garbage")) {
            EXPECT_TRUE(words.isEmpty());
        }
    }
}

// The first run has no deadline and gives the full text. With a deadline of 0, the second run must
// still give a non-empty text that is a strict prefix of the first.
TEST_F(HelperProgram, TheDeadlineKeepsTheTextSoFar) {
    QStringList paragraphs;
    for (int i = 0; i < 20000; ++i) paragraphs << QStringLiteral("alpha bravo charlie delta %1").arg(i);
    const QString path = put("long.rtf", kr::test::makeRtf(paragraphs));
    const HelperRun full = runOnBlock(path, 8 << 20);
    // Set only after the full run, so the reference text is taken without any deadline.
    kr::test::ScopedEnv timeout("KR_DOCTEXT_TIMEOUT_MS", "0");
    const HelperRun cut = runOnBlock(path, 8 << 20);
    EXPECT_EQ(cut.exit.code, 0);
    EXPECT_GT(countOf(cut.block), 0);
    EXPECT_LT(countOf(cut.block), countOf(full.block));
    EXPECT_TRUE(textOf(full.block).startsWith(textOf(cut.block)));
}

TEST_F(HelperProgram, AMailNearTheSizeLimitGivesItsFirstTextUnderTheMemoryCap) {
    // A mail of about 240 MiB, one base64 text part, under a memory cap that holds the mail and its first text but
    // not whole copies of its decoded body.
    QByteArray body;
    // 180 MiB of numbered lines. Base64 grows it by a third, giving the mail of about 240 MiB.
    body.reserve(181 << 20);
    for (int i = 0; body.size() < (180 << 20); ++i) body += "alpha bravo charlie delta " + QByteArray::number(i) + "\n";
    const QString path = put("large.eml", kr::test::makeMailPart("text/plain; charset=utf-8", "base64", body));
    // The expected text is the two header lines and a blank line, then the body, all cut to
    // kMaxTextBytes. The body is cut first so the joined text is never built at full size.
    const QByteArray expected =
        ("alpha@example.org\nbravo\n\n" + body.left(qsizetype(kr::doctext::kMaxTextBytes)))
            .left(qsizetype(kr::doctext::kMaxTextBytes));
    // The body is no longer needed once the file and the expected text exist.
    body = QByteArray();
    kr::test::ScopedEnv memory("KR_DOCTEXT_MEMORY_MB", "640");
    // Four bytes for the count plus room for the largest text the helper may write.
    const HelperRun run = runOnBlock(path, kr::doctext::kMaxTextBytes + 4);
    EXPECT_EQ(run.exit.code, 0);
    EXPECT_EQ(countOf(run.block), qint32(kr::doctext::kMaxTextBytes));
    // EXPECT_TRUE on the comparison prints no values on failure, where EXPECT_EQ would print both
    // texts of kMaxTextBytes.
    EXPECT_TRUE(textOf(run.block) == expected);
}
