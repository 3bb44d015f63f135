// The full enumeration on the real indexer and config.db, with folders in a temporary directory mapped as drives:
// the Everything probe and filters (through a fixture service), the volume path, totals and states, the counts a
// stand-in KRIHelper leaves, stops at every stage, and the helper processes it starts.
#include "service/enumer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "common/db/crc64.h"
#include "common/documents/docfile.h"
#include "common/settings/configdb.h"
#include "common/settings/configlock.h"
#include "common/settings/indexrule.h"
#include "platform/drivetable.h"
#include "platform/everything.h"
#include "platform/process.h"
#include "platform/session.h"
#include "platform/volumeapi.h"
#include "service/indexer.h"
#include "support/serviceprocess.h"
#include "support/testutil.h"

// Lets googletest print QString values as quoted text in failure messages instead of raw bytes.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using namespace std::chrono_literals;

// Stored times are (time - kEpoch) / kTicks. So kEpoch maps to second 0, and kTicks units make one
// second, as the time cases below trace.
constexpr std::int64_t kEpoch = 116444736000000000LL;
constexpr std::int64_t kTicks = 10000000;

QStringList logLines() { return kr::test::capturedLog(); }

// With WNOWAIT nothing is reaped, so this only looks. WNOHANG returns 0 while any child still
// exists, running or exited. The call fails with ECHILD only when the process has no child at all,
// zombies included.
bool noChildren() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// Every entry in /proc/self/fd is one open descriptor. The count is only ever compared with
// another count taken the same way.
int openDescriptors() {
    return int(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

// True when a process runs the program at `path` (the test's own copy, so that other tests' helpers never count).
bool programRuns(const QString& path) {
    // Processes are first found by file name, then kept only if their /proc exe link points at
    // exactly this test's copy.
    for (platform::ProcessId pid : platform::findProcessesByName(QFileInfo(path).fileName()))
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == path) return true;
    return false;
}

// An Everything service over a fixture list whose queries are counted and whose result reading can stop the run.
class FixtureEverything : public platform::CEverything {
public:
    using CEverything::CEverything;
    // Atomic because the enumerator queries from its own thread while the test reads the count.
    std::atomic<int> queries{0};
    // Runs before each result is read, with its index, so a test can request a stop at a chosen
    // point in a query.
    std::function<void(std::uint32_t)> onRead;
    bool query(bool wait) override {
        ++queries;
        return CEverything::query(wait);
    }
    QString resultFileName(std::uint32_t index) const override {
        if (onRead) onRead(index);
        return CEverything::resultFileName(index);
    }
};

// n .cpl files under C:\Windows\System32. The probe result size decides between the Everything
// path and the USN path (five is not enough, six is).
QList<platform::EverythingItem> cplItems(int n) {
    QList<platform::EverythingItem> items;
    for (int i = 0; i < n; ++i)
        items.append({QStringLiteral("C:\\Windows\\System32\\p%1.cpl").arg(i), 100, kEpoch, 0x20});
    return items;
}

class EnumerTest : public ::testing::Test {
protected:
    // Each test gets fresh folders. C, D and N are mapped as a fixed, a removable and a remote
    // drive. The index lives in the temporary directory too.
    void SetUp() override {
        kr::test::startServiceTestProcess("service_enumer_test");
        for (const char* d : {"c", "d", "n", "index", "app"}) QDir().mkpath(m_dir.file(QString::fromLatin1(d)));
        platform::CDriveTable::setInstance({
            {QChar('C'), m_dir.file("c"), platform::DriveType::Fixed, QString(), true},  // NTFS by its mount
            {QChar('D'), m_dir.file("d"), platform::DriveType::Removable, QStringLiteral("FAT32"), true},
            {QChar('N'), m_dir.file("n"), platform::DriveType::Remote, QStringLiteral("cifs"), true},
        });
        // Settings are written before the indexer and enumerator are built, so both read these
        // values.
        ASSERT_TRUE(kr::setSetting(kr::kSettingIndexPath, m_dir.file("index")));
        ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "0"));
        // Three enabled extensions, the others disabled; ".doc" has a total from an earlier run.
        QStringList all;
        kr::getExtList(all, false, true);
        for (const QString& ext : all) kr::setExtStat(ext, kr::ExtDisabled);
        // Only .pdf, .txt and .doc are enabled. Each starts with total 55 and state ExtNew, so a
        // test can tell whether a run rewrote them: 55 and ExtNew remain after a stop.
        for (const char* ext : {".pdf", ".txt", ".doc"}) {
            kr::setExtStat(ext, kr::ExtNew);
            kr::setExtTotal(ext, 55);
        }
        platform::setSessionActiveForTesting(true);
        m_helper = m_dir.file("app/KRIHelper");
        // The pid in both block names keeps parallel test processes from sharing one block.
        m_blockName = QStringLiteral("Global\\KR_SMT_NDIHELPER_test_%1").arg(QCoreApplication::applicationPid());
        m_indexer = std::make_unique<CIndexer>();
        m_indexer->setStatusBlockName(
            QStringLiteral("Global\\KR_SMT_INDEX_enumer_%1").arg(QCoreApplication::applicationPid()));
        m_indexer->setHelperImages({});
        // initDrives() must succeed before any run. The log is cleared after it, so each test sees
        // only its own run's lines.
        ASSERT_TRUE(m_indexer->initDrives());  // not started: the decisions are made, nothing is extracted
        kr::test::clearCapturedLog();
        kr::test::setLogHook(nullptr);
    }
    void TearDown() override {
        kr::test::setLogHook(nullptr);
        // The enumerator is reset before the indexer because it was built with a raw pointer to
        // it.
        m_enumer.reset();
        m_indexer.reset();
        platform::setSessionActiveForTesting(true);
        platform::CDriveTable::setInstance({});
    }

    // The enumerator of the test, with its KRIHelper at `m_helper` (absent unless installed) and its own block.
    CEnumer& enumer() {
        // Created on first use, so any setting a test writes before calling enumer() is in place
        // when the enumerator is built. A broken config.db is already reported during
        // construction.
        if (!m_enumer) {
            m_enumer = std::make_unique<CEnumer>(m_indexer.get());
            m_enumer->setHelperProgram(m_helper);
            m_enumer->setCountsBlockName(m_blockName);
        }
        return *m_enumer;
    }
    void installHelper(const char* tool) {
        // QFile::copy does not overwrite an existing file, so any earlier copy is removed first.
        // The owner-only execute bit makes the copy runnable.
        QFile::remove(m_helper);
        ASSERT_TRUE(QFile::copy(kr::test::binPath(tool), m_helper));
        ASSERT_TRUE(QFile::setPermissions(m_helper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    // Starts a run and waits until it has ended by itself.
    void runToEnd() {
        enumer().start();
        // Polls every 5 ms for up to 300 s. The assertion fails the test if the run is still going
        // at the deadline.
        const auto deadline = std::chrono::steady_clock::now() + 300s;
        while (enumer().isRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_FALSE(enumer().isRunning());
        enumer().stop();  // joins the ended thread
    }
    // Writes size bytes. The default of 20 passes the size filter, while 4 is below the smallest
    // accepted size of 5.
    void file(const QString& rel, int size = 20) {
        ASSERT_TRUE(kr::test::writeFile(m_dir.file(rel), QByteArray(size, 'x')));
    }
    static kr::DocId id(const QString& path) { return kr::documentId(path); }

    kr::test::TempDir m_dir;
    QString m_helper, m_blockName;
    std::unique_ptr<CIndexer> m_indexer;
    std::unique_ptr<CEnumer> m_enumer;
};

TEST_F(EnumerTest, EverythingIsUsedOnlyWhenItsProbeFindsMoreThanFive) {
    for (int n : {5, 6}) {
        SCOPED_TRACE(n);
        kr::test::clearCapturedLog();
        auto everything = std::make_shared<FixtureEverything>(cplItems(n));
        enumer().setEverything(everything);
        runToEnd();
        const QStringList lines = logLines();
        EXPECT_EQ(lines.contains("Enum by Everything begin."), n == 6);
        EXPECT_EQ(lines.contains("Enum by USN begin."), n == 5);
        // With six items, Everything is queried once for the probe and once for each of the three
        // enabled extensions.
        EXPECT_EQ(everything->queries.load(), n == 6 ? 1 + 3 : 1);  // the probe, then one query per extension
    }
    // The default stand-in: no Everything on Linux.
    enumer().setEverything(std::make_shared<platform::CEverything>());
    runToEnd();
    EXPECT_TRUE(logLines().contains("Enum by USN begin."));
}

TEST_F(EnumerTest, EverythingResultsPassTheFilters) {
    CIndexRule pdfRule(CIndexRule::AllButListed, {QStringLiteral("C:\\Windows")});
    kr::setExtRule(".pdf", CIndexRule::toXml(pdfRule));
    // 1600000000 s plus 9999999 units is stored as 1600000000, because the fraction is dropped.
    const std::int64_t t2020 = kEpoch + 1600000000LL * kTicks + 9999999;  // fractions are truncated...
    // -315532800 s minus half a second is stored as -315532800, because division truncates toward
    // zero rather than rounding down.
    const std::int64_t t1960 = kEpoch - 315532800LL * kTicks - 5000000;   // ...toward zero, also before 1970
    struct Row {
        QString path;
        std::uint64_t size;
        std::int64_t time;
        std::uint32_t attributes;
        bool accepted;
    };
    // The size rows bracket the accepted range of 5 to 52428800. A size above 2^32 must be refused
    // rather than cut down to its low bits, which equal 100.
    const Row rows[] = {
        {"C:\\docs\\five.pdf", 5, t2020, 0x20, true},
        {"C:\\docs\\four.pdf", 4, t2020, 0x20, false},
        {"C:\\docs\\max.pdf", 52428800, t2020, 0x20, true},
        {"C:\\docs\\over.pdf", 52428801, t2020, 0x20, false},
        {"C:\\docs\\huge.pdf", 4294967296ULL + 100, t2020, 0x20, false},
        {"C:\\docs\\notes.pdf", 100, t2020, 0x10, false},  // a folder
        {"C:\\docs\\~lock.pdf", 100, t2020, 0x20, false},
        {"C:\\Windows\\sys.pdf", 100, t2020, 0x20, false},  // excluded by the rule
        {"C:\\docs\\REPORT.PDF", 100, t1960, 0x20, true},   // tested against the rule of .pdf
        {"C:\\docs\\O'Brien.pdf", 100, t2020, 0x20, true},
        {"C:\\docs\\a.pdf.txt", 100, t2020, 0x20, true},                  // a .txt file
        {"C:\\" + QString(2041, 'm') + ".pdf", 100, t2020, 0x20, false},  // 2048 characters: no room for the end
        {"C:\\" + QString(2040, 'k') + ".pdf", 100, t2020, 0x20, true},   // 2047 characters
    };
    // The six probe items come first, so the probe finds enough results and the Everything path is
    // taken.
    QList<platform::EverythingItem> items = cplItems(6);
    for (const Row& r : rows) items.append({r.path, r.size, r.time, r.attributes});
    enumer().setEverything(std::make_shared<FixtureEverything>(items));
    runToEnd();
    int pdfs = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path.left(60).toStdString());
        // -1 means the document is unknown to the indexer, so every rejected row must have left
        // nothing behind.
        EXPECT_EQ(m_indexer->storedTime(id(r.path)), r.accepted ? (r.time - kEpoch) / kTicks : -1);
        // Accepted pdfs are five, max, REPORT.PDF, O'Brien and the 2047-character path, so the
        // expected total is 5.
        pdfs += r.accepted && r.path.endsWith(".pdf", Qt::CaseInsensitive);
    }
    EXPECT_EQ(m_indexer->storedTime(id("C:\\docs\\REPORT.PDF")), -315532800LL);
    EXPECT_EQ(enumer().counts().value("pdf"), pdfs);
    EXPECT_EQ(enumer().counts().value("txt"), 1);
    EXPECT_EQ(kr::getExtTotal(".pdf"), pdfs);
    EXPECT_TRUE(logLines().contains(QStringLiteral("Enum .pdf finish, total: %1.").arg(pdfs)));
}

// Eleven pdfs are counted: the ten r*.pdf files plus REPORT.PDF. tiny.txt, .hidden.txt, the remote
// file and the disabled .xls are not counted, which leaves two txt files.
TEST_F(EnumerTest, TheVolumePathCountsAndWritesTotalsAndStates) {
    for (int i = 0; i < 10; ++i) file(QStringLiteral("c/docs/r%1.pdf").arg(i));
    file("c/docs/REPORT.PDF");
    file("c/docs/a.txt");
    file("c/docs/tiny.txt", 4);
    file("d/usb/b.txt");
    file("d/usb/.hidden.txt");
    file("n/share/remote.pdf");  // a network drive: KRIHelper's, not walked here
    file("c/docs/other.xls");    // a disabled extension
    runToEnd();
    EXPECT_EQ(enumer().counts().value("pdf"), 11);
    EXPECT_EQ(enumer().counts().value("txt"), 2);
    EXPECT_FALSE(enumer().counts().contains("xls"));
    EXPECT_GE(m_indexer->storedTime(id("C:\\docs\\REPORT.PDF")), 0);
    EXPECT_GE(m_indexer->storedTime(id("D:\\usb\\b.txt")), 0);
    EXPECT_EQ(m_indexer->storedTime(id("N:\\share\\remote.pdf")), -1);
    EXPECT_EQ(kr::getExtTotal(".pdf"), 11);
    EXPECT_EQ(kr::getExtTotal(".txt"), 2);
    EXPECT_EQ(kr::getExtTotal(".doc"), 55);  // no file: the earlier total is kept...
    for (const char* ext : {".pdf", ".txt", ".doc"})
        EXPECT_EQ(kr::getExtStat(ext), kr::ExtEnumerated) << ext;  // ...state 4
    EXPECT_EQ(kr::getExtStat(".xls"), kr::ExtDisabled);
    const QStringList lines = logLines();
    for (const char* line : {"Enumer load config.", "Enumer start.", "Enum by USN begin.", "Enum by USN end.",
                             "Enum .pdf finish, total: 11.", "Enum .txt finish, total: 2."})
        EXPECT_TRUE(lines.contains(QString::fromLatin1(line))) << line;
    EXPECT_FALSE(lines.join('\n').contains("Enum .doc finish"));
}

TEST_F(EnumerTest, KRIHelperCountsAreAddedToExtensionsFoundLocally) {
    for (int i = 0; i < 10; ++i) file(QStringLiteral("c/docs/r%1.pdf").arg(i));
    installHelper("krihelperstub");
    // The environment tells the helper copy which counts block to write, what counts to put there,
    // and which file to create as proof that it ran.
    kr::test::ScopedEnv block("KR_STUB_COUNTS_BLOCK", m_blockName.toUtf8());
    kr::test::ScopedEnv counts("KR_STUB_COUNTS", "pdf=7,xyz=3");
    kr::test::ScopedEnv mark("KR_STUB_MARK", m_dir.file("ran").toUtf8());
    runToEnd();
    EXPECT_TRUE(QFile::exists(m_dir.file("ran")));
    // 10 local pdfs plus the helper's 7 make 17.
    EXPECT_EQ(enumer().counts().value("pdf"), 17);
    EXPECT_FALSE(enumer().counts().contains("xyz"));  // no local file of that type: dropped
    EXPECT_EQ(kr::getExtTotal(".pdf"), 17);
    EXPECT_TRUE(logLines().contains("Enum .pdf finish, total: 17."));
    // After the run, neither the helper nor any child process of the test, exited or not, may
    // remain.
    EXPECT_FALSE(programRuns(m_helper));
    EXPECT_TRUE(noChildren());
}

TEST_F(EnumerTest, WithoutASessionNoHelperStartsButTotalsAreWritten) {
    for (int i = 0; i < 10; ++i) file(QStringLiteral("c/docs/r%1.pdf").arg(i));
    installHelper("krihelperstub");
    kr::test::ScopedEnv block("KR_STUB_COUNTS_BLOCK", m_blockName.toUtf8());
    kr::test::ScopedEnv counts("KR_STUB_COUNTS", "pdf=7");
    kr::test::ScopedEnv mark("KR_STUB_MARK", m_dir.file("ran").toUtf8());
    // Set after SetUp, so only this run sees no active session.
    platform::setSessionActiveForTesting(false);
    runToEnd();
    EXPECT_FALSE(QFile::exists(m_dir.file("ran")));
    EXPECT_EQ(kr::getExtTotal(".pdf"), 10);
    EXPECT_EQ(kr::getExtStat(".pdf"), kr::ExtEnumerated);
}

// A stop that comes while the volumes are scanned: the run ends there.
class StoppingApi : public platform::CVolumeApiWrapper {
public:
    // Called before every USN data request, so a stop can be requested in the middle of the volume
    // scan.
    std::function<void()> onScan;
    bool enumUsnData(platform::CVolumeHandle& v, const platform::MftEnumData& in, void* out, std::uint32_t size,
                     std::uint32_t* returned) override {
        if (onScan) onScan();
        return CVolumeApiWrapper::enumUsnData(v, in, out, size, returned);
    }
};

TEST_F(EnumerTest, AStopDuringTheEnumerationStartsNoHelperAndLeavesIndexStat) {
    for (int i = 0; i < 10; ++i) file(QStringLiteral("c/docs/r%1.pdf").arg(i));
    installHelper("krihelperstub");
    kr::test::ScopedEnv mark("KR_STUB_MARK", m_dir.file("ran").toUtf8());
    {
        SCOPED_TRACE("volume path");
        // The enumerator holds a pointer to this local object, so it is reset to the default
        // before the object goes out of scope.
        StoppingApi api;
        api.onScan = [&] { enumer().requestStop(); };
        enumer().setVolumeApi(&api);
        runToEnd();
        enumer().setVolumeApi(nullptr);
        EXPECT_FALSE(QFile::exists(m_dir.file("ran")));
        // After a stop, the earlier total 55 and ExtNew remain, and no extension logs a finish.
        EXPECT_EQ(kr::getExtTotal(".pdf"), 55);
        EXPECT_EQ(kr::getExtStat(".pdf"), kr::ExtNew);
        EXPECT_FALSE(logLines().join('\n').contains("finish, total"));
    }
    {
        SCOPED_TRACE("Everything path");
        // Six probe items are followed by 200 pdfs and 50 txts. Result index 10 lies within the
        // .pdf query, so the stop lands partway through it.
        QList<platform::EverythingItem> items = cplItems(6);
        for (int i = 0; i < 200; ++i) items.append({QStringLiteral("C:\\e\\f%1.pdf").arg(i), 100, kEpoch, 0x20});
        for (int i = 0; i < 50; ++i) items.append({QStringLiteral("C:\\e\\f%1.txt").arg(i), 100, kEpoch, 0x20});
        auto everything = std::make_shared<FixtureEverything>(items);
        everything->onRead = [&](std::uint32_t index) {
            if (index == 10) enumer().requestStop();
        };
        enumer().setEverything(everything);
        runToEnd();
        EXPECT_LT(enumer().counts().value("pdf"), 200);  // the rest of the query skipped
        EXPECT_EQ(everything->queries.load(), 2);        // the probe and ".pdf": no query for ".txt"
        EXPECT_FALSE(QFile::exists(m_dir.file("ran")));
        EXPECT_EQ(kr::getExtTotal(".pdf"), 55);
        EXPECT_EQ(kr::getExtStat(".pdf"), kr::ExtNew);
    }
}

TEST_F(EnumerTest, StopEndsARunningHelperAtOnce) {
    installHelper("krihelperstub");
    kr::test::ScopedEnv mark("KR_STUB_MARK", m_dir.file("ran").toUtf8());
    // Ten minutes of sleep: stop() can only return in time if it ends the helper.
    kr::test::ScopedEnv sleep("KR_STUB_SLEEP_MS", "600000");
    enumer().start();
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    // The mark file shows that the helper has started, so the stop reaches a helper that is
    // running.
    while (!QFile::exists(m_dir.file("ran")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(QFile::exists(m_dir.file("ran")));
    EXPECT_TRUE(programRuns(m_helper));
    enumer().stop();  // would wait ten minutes if the helper were not ended
    EXPECT_FALSE(enumer().isRunning());
    EXPECT_FALSE(programRuns(m_helper));
    EXPECT_TRUE(noChildren());
    EXPECT_EQ(kr::getExtStat(".pdf"), kr::ExtNew);  // stopped before the totals
}

TEST_F(EnumerTest, TwentyHelperRunsLeaveNoZombieAndNoDescriptor) {
    installHelper("krihelperstub");
    // The first run is not measured.
    runToEnd();  // the first run opens what stays open for the process (log, settings)
    const int before = openDescriptors();
    for (int i = 0; i < 20; ++i) runToEnd();
    EXPECT_TRUE(noChildren());
    // Equal counts after twenty runs mean no run leaked a descriptor.
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(EnumerTest, OnFileAppliesTheRuleConvertsTheTimeAndCounts) {
    CIndexRule only(CIndexRule::OnlyListed, {QStringLiteral("C:\\In")});
    kr::setExtRule(".pdf", CIndexRule::toXml(only));
    // onFile is called without start(), so the .pdf rule is loaded explicitly first.
    enumer().loadConfig();
    const FileSearchItem items[] = {
        {kEpoch + 15 * kTicks / 10, "C:\\In\\a.pdf", "pdf"},  // 1.5 s: 1
        {kEpoch - 25 * kTicks / 10, "C:\\In\\B.PDF", "PDF"},  // -2.5 s truncates toward zero: -2
        {kEpoch, "C:\\Out\\c.pdf", "pdf"},                    // outside the rule's folder: dropped
        {kEpoch + 3 * kTicks, "C:\\Out\\d.txt", "txt"},       // .txt keeps the default rule
    };
    for (const FileSearchItem& item : items) enumer().onFile(item);
    EXPECT_EQ(m_indexer->storedTime(id("C:\\In\\a.pdf")), 1);
    EXPECT_EQ(m_indexer->storedTime(id("C:\\In\\B.PDF")), -2);
    EXPECT_EQ(m_indexer->storedTime(id("C:\\Out\\c.pdf")), -1);  // unknown
    EXPECT_EQ(m_indexer->storedTime(id("C:\\Out\\d.txt")), 3);
    EXPECT_EQ(m_indexer->knownDocuments(), 3);
    // B.PDF, given with extension "PDF", is counted under "pdf" together with a.pdf.
    EXPECT_EQ(enumer().counts().value("pdf"), 2);
    EXPECT_EQ(enumer().counts().value("txt"), 1);
}

TEST_F(EnumerTest, AStopEndsTheWaitForTheConfigLock) {
    for (int i = 0; i < 3; ++i) file(QStringLiteral("c/docs/r%1.pdf").arg(i));
    // The test takes the config lock before the run, so the enumerator must wait for it after the
    // scan.
    ASSERT_TRUE(kr::waitConfigLock());  // the file type manager of a window holds it
    std::atomic<bool> enumerated{false};
    // The hook fires on each log line. It marks the end of the USN scan, which comes before the
    // wait for the lock.
    kr::test::setLogHook([&](const QString& line) {
        if (line == "Enum by USN end.") enumerated = true;
    });
    enumer().start();
    while (!enumerated) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);  // let it reach the wait for the lock
    enumer().stop();
    // Released only after stop() has returned, so the run must have ended while waiting. The
    // totals then stay 55 and ExtNew.
    kr::releaseConfigLock();
    EXPECT_EQ(kr::getExtTotal(".pdf"), 55);
    EXPECT_EQ(kr::getExtStat(".pdf"), kr::ExtNew);
}

TEST_F(EnumerTest, AConfigDatabaseThatCannotBeReadLeavesTheListEmpty) {
    const QString path = kr::configDb()->path();
    const QByteArray saved = kr::test::readFile(path);
    ASSERT_FALSE(saved.isEmpty());
    // The file is overwritten with bytes of the same size only while the enumerator is
    // constructed. It is restored at once, so the empty list can only come from the read made
    // during construction.
    ASSERT_TRUE(kr::test::writeFile(path, QByteArray(saved.size(), 'z')));
    CEnumer broken(m_indexer.get());
    ASSERT_TRUE(kr::test::writeFile(path, saved));
    EXPECT_TRUE(broken.extensions().isEmpty());
    // Exactly one such line: the failure is logged once.
    EXPECT_TRUE(logLines().filter("Enumer load config: the extension list cannot be read").size() == 1)
        << logLines().join('\n').toStdString();
}

}  // namespace
