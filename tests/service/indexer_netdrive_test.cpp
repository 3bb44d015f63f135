// The indexer in its network-drive variant (KRIHelper's), on real encrypted drive databases in temporary folders
// mapped as network drives: which drives get a database, the queues, no future-time guard, the trimmer with
// injected working sets, several helper programs at once, and the drain of stopThreads into committed rows.
#include "service/indexer.h"

#include "common/db/cppsqlite3db.h"
#include "common/db/dbctrler.h"
#include "common/db/dbkey.h"
#include "common/documents/docfile.h"
#include "common/settings/configdb.h"
#include "platform/drivetable.h"
#include "platform/process.h"
#include "support/serviceprocess.h"
#include "support/testutil.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using namespace std::chrono_literals;

// Programs started from a multi-threaded process are not followed by ThreadSanitizer (see indexer_test.cpp).
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "starts programs from a multi-threaded process"
#else
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

constexpr std::uint64_t kMiB = 1024 * 1024;

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class NetDriveIndexerTest : public ::testing::Test {
protected:
    void SetUp() override {
        kr::test::startServiceTestProcess("service_indexer_netdrive_test");
        for (const char* d : {"c", "z", "y", "index", "helpers"}) QDir().mkpath(m_dir.file(QString::fromLatin1(d)));
        platform::CDriveTable::setInstance({
            {QChar('C'), m_dir.file("c"), platform::DriveType::Fixed, "ext4", true},
            {QChar('W'), m_dir.file("unreachable"), platform::DriveType::Remote, "cifs", false},
            {QChar('Y'), m_dir.file("y"), platform::DriveType::Remote, "nfs", true},
            {QChar('Z'), m_dir.file("z"), platform::DriveType::Remote, "cifs", true},
        });
        ASSERT_TRUE(kr::setSetting(kr::kSettingIndexPath, m_dir.file("index")));
        for (const char* ext : {".txt", ".pdf"}) kr::setExtStat(ext, kr::ExtNew);
        CDocFile::setHelperDir(m_dir.file("helpers"));
        m_indexer = std::make_unique<CIndexer>(CIndexer::Variant::NetDrive);
        m_indexer->setHelperImages({});
    }
    void TearDown() override {
        m_indexer.reset();
        platform::CDriveTable::setInstance({});
    }

    std::shared_ptr<CDocFile> doc(const QString& name, const QByteArray& content, qint64 mtime, QChar drive = 'Z') {
        EXPECT_TRUE(kr::test::writeFile(m_dir.file(QString(drive.toLower())) + "/" + name, content));
        return std::make_shared<CDocFile>(mtime, QString(drive) + ":\\" + QString(name).replace('/', '\\'),
                                          QFileInfo(name).suffix(), true);
    }
    QString dbFile(QChar drive) const { return m_dir.file("index") + "/" + drive + ".db"; }
    // Reads through a second connection: only committed rows are seen.
    qint64 committedCount(QChar drive, const char* sql) {
        try {
            CppSQLite3DB db;
            db.open(dbFile(drive).toUtf8(), true, kr::indexDatabaseKey());
            CppSQLite3Query q = db.execQuery(sql);
            return q.int64Value(0);
        } catch (...) {
            return -1;
        }
    }

    kr::test::TempDir m_dir;
    std::unique_ptr<CIndexer> m_indexer;
};

TEST_F(NetDriveIndexerTest, OnlyReadableNetworkDrivesGetDatabasesBesideTheLocalOnes) {
    EXPECT_TRUE(m_indexer->initNetDrives());
    EXPECT_NE(m_indexer->database('Z'), nullptr);
    EXPECT_NE(m_indexer->database('Y'), nullptr);
    EXPECT_EQ(m_indexer->database('C'), nullptr);  // the service's
    EXPECT_EQ(m_indexer->database('W'), nullptr);  // mapped but unreachable
    EXPECT_TRUE(QFileInfo::exists(dbFile('Z')));
    EXPECT_FALSE(QFileInfo::exists(dbFile('W')));

    // And the service's indexer leaves the network drives alone.
    CIndexer service;
    service.setHelperImages({});
    service.setStatusBlockName(QStringLiteral("Global\\KR_SMT_INDEX_nd_%1").arg(QCoreApplication::applicationPid()));
    EXPECT_TRUE(service.initDrives());
    EXPECT_NE(service.database('C'), nullptr);
    EXPECT_EQ(service.database('Z'), nullptr);

    // Without a readable network drive there is nothing to index.
    platform::CDriveTable::setInstance({{QChar('C'), m_dir.file("c"), platform::DriveType::Fixed, "ext4", true}});
    CIndexer none(CIndexer::Variant::NetDrive);
    EXPECT_FALSE(none.initNetDrives());
}

TEST_F(NetDriveIndexerTest, QueuesAndAFarFutureTimeAreQueuedWithoutGuard) {
    EXPECT_EQ(m_indexer->helperQueue().limit(), 0x6400000u);
    EXPECT_EQ(m_indexer->localQueue().limit(), 0x6400000u);
    EXPECT_EQ(m_indexer->writeQueue().limit(), 0x1400000u);
    CIndexer service;
    EXPECT_EQ(service.helperQueue().limit(), 0x1400000u);
    EXPECT_EQ(service.localQueue().limit(), 0x1400000u);

    ASSERT_TRUE(m_indexer->initNetDrives());
    const qint64 farAhead = QDateTime::currentDateTime().addYears(50).toSecsSinceEpoch();
    auto future = doc("future.txt", "a document dated fifty years ahead", farAhead);
    m_indexer->onFileChanged(future);
    EXPECT_EQ(m_indexer->storedTime(future->crc()), farAhead);
    EXPECT_EQ(m_indexer->localQueue().count(), 1u);
    EXPECT_EQ(m_indexer->found(), 1u);
}

// The network-drive variant stores a document that could not be read at its turn as the service does: with a read
// mark, so that the next run of the helper, a new process on the same databases, reads it again.
TEST_F(NetDriveIndexerTest, ADocumentMovedAwayAtItsTurnIsReadAgainByTheNextRun) {
    ASSERT_TRUE(m_indexer->initNetDrives());
    auto moved = doc("moved.txt", "words of a network document", 1000);
    const QString native = m_dir.file("z/moved.txt");
    ASSERT_TRUE(QFile::rename(native, native + ".away"));
    m_indexer->onFileChanged(moved);
    m_indexer->start();
    m_indexer->stopThreads();  // writes and commits everything queued
    EXPECT_EQ(m_indexer->storedTime(moved->crc()), CIndexer::unreadMark(1));

    ASSERT_TRUE(QFile::rename(native + ".away", native));
    m_indexer.reset();
    m_indexer = std::make_unique<CIndexer>(CIndexer::Variant::NetDrive);
    m_indexer->setHelperImages({});
    ASSERT_TRUE(m_indexer->initNetDrives());
    EXPECT_EQ(m_indexer->storedTime(moved->crc()), CIndexer::unreadMark(1));
    m_indexer->onFileChanged(std::make_shared<CDocFile>(1000, moved->path(), "txt", true));
    m_indexer->start();
    m_indexer->stopThreads();
    EXPECT_EQ(m_indexer->storedTime(moved->crc()), 1000);
    EXPECT_EQ(committedCount('Z', "SELECT count(*) FROM files_dic WHERE files_dic MATCH 'network';"), 1);
}

// The trimmer over injected working sets: each turn checks the size (before the first pause), trims at 800 MiB or
// more, then pauses; the pause hook ends the thread after the fifth turn.
TEST_F(NetDriveIndexerTest, TheTrimmerTrimsEveryTurnFromEightHundredMiB) {
    struct Case {
        std::uint64_t workingSet;
        int trims;
    };
    const Case cases[] = {{900 * kMiB, 5}, {800 * kMiB, 5}, {800 * kMiB - 1, 0}, {799 * kMiB, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.workingSet);
        CIndexer indexer(CIndexer::Variant::NetDrive);
        std::atomic<int> trims{0}, turns{0};
        std::atomic<int> lastPause{0};
        std::mutex lock;
        std::condition_variable ended;
        indexer.setTrimHooks({[&] { return c.workingSet; }, [&] { ++trims; },
                              [&](int ms) {
                                  lastPause = ms;
                                  if (++turns < 5) return true;
                                  std::lock_guard lk(lock);
                                  ended.notify_all();
                                  return false;
                              }});
        indexer.start();
        {
            std::unique_lock lk(lock);
            ASSERT_TRUE(ended.wait_for(lk, 60s, [&] { return turns.load() >= 5; }));
        }
        indexer.stopThreads();
        EXPECT_EQ(turns.load(), 5);
        EXPECT_EQ(trims.load(), c.trims);
        EXPECT_EQ(lastPause.load(), 2000);
    }
}

TEST_F(NetDriveIndexerTest, SeveralHelperProgramsRunAtOnce) {
    SKIP_UNDER_THREAD_SANITIZER();
    const QString helper = m_dir.file("helpers/KRDHelper");
    ASSERT_TRUE(QFile::copy(kr::test::binPath("fakedochelper"), helper));
    ASSERT_TRUE(QFile::setPermissions(helper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ASSERT_TRUE(kr::test::writeFile(m_dir.file("helpers/KRDHelper.mode"), "text 1500\nwords from a helper"));
    CParallelWorkQueue::setDefaultTeamSize(4);
    CIndexer indexer(CIndexer::Variant::NetDrive);
    indexer.setHelperImages({});
    ASSERT_TRUE(indexer.initNetDrives());
    indexer.start();
    for (int i = 0; i < 4; ++i)
        indexer.onFileChanged(doc(QStringLiteral("r%1.pdf").arg(i), QByteArray(100, 'p'), 1000));
    // The test's own copy only: other tests on the machine run helpers of that name too.
    auto running = [&] {
        int n = 0;
        for (platform::ProcessId pid : platform::findProcessesByName(QStringLiteral("KRDHelper.exe")))
            n += QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == helper;
        return n;
    };
    int most = 0;
    EXPECT_TRUE(waitFor([&] {
        most = std::max(most, running());
        return most >= 2;
    }, 60s));
    indexer.stopThreads();
    CParallelWorkQueue::setDefaultTeamSize(0);
    EXPECT_EQ(committedCount('Z', "SELECT count(*) FROM files_dic WHERE files_dic MATCH 'helper';"), 4);
}

// The end of a run: stopThreads drains every queue in order and commits, so that no document found is left over.
// The documents are queued before the workers start, so that all of them are still waiting when the run ends.
TEST_F(NetDriveIndexerTest, StopThreadsWritesEveryQueuedDocumentAndCommits) {
    constexpr int kDocs = 400;
    ASSERT_TRUE(m_indexer->initNetDrives());
    m_indexer->setTrimHooks({[] { return std::uint64_t(0); }, [] {}, [&](int) {
                                 std::this_thread::sleep_for(5ms);
                                 return true;  // never ends by itself: stopThreads ends it
                             }});
    for (int i = 0; i < kDocs; ++i) {
        const QChar drive = i % 2 ? 'Z' : 'Y';
        m_indexer->onFileChanged(doc(QStringLiteral("d%1/f%2.txt").arg(i % 7).arg(i),
                                     QStringLiteral("network document %1 words").arg(i).toUtf8(), 1000 + i, drive));
    }
    ASSERT_EQ(m_indexer->localQueue().count(), size_t(kDocs));
    m_indexer->start();
    m_indexer->stopThreads();  // no event loop runs the commit timers here: only the drain commits
    EXPECT_TRUE(m_indexer->localQueue().idle());
    EXPECT_TRUE(m_indexer->writeQueue().idle());
    EXPECT_EQ(m_indexer->done(), quint32(kDocs));
    EXPECT_EQ(committedCount('Z', "SELECT count(*) FROM files;"), kDocs / 2);
    EXPECT_EQ(committedCount('Y', "SELECT count(*) FROM files_dic WHERE files_dic MATCH 'words';"), kDocs / 2);
    m_indexer->stopThreads();  // idempotent
    m_indexer.reset();         // the destructor's stop does nothing more
    EXPECT_EQ(committedCount('Z', "SELECT count(*) FROM files;"), kDocs / 2);
}

}  // namespace
