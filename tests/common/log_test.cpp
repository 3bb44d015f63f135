// The log database: a new file, batches becoming visible to other connections, the commit timer, emptying past
// the row limit, a second program writing the same file, threads, and a log that cannot open its file.
#include "common/log.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QThread>
#include <atomic>
#include <thread>

#include "support/peer.h"
#include "support/testutil.h"

using kr::test::CPeer;

namespace {

class LogTest : public ::testing::Test {
protected:
    // One QCoreApplication for the suite, kept in s_app; processUntil pumps its events for the
    // timer tests.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "log_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) s_app = new QCoreApplication(argc, argv);
    }
    QString path() const { return m_dir.file("KRSLog.db"); }

    // Rows of the table as another connection sees them.
    qint64 visibleRows() const {
        CppSQLite3DB db;
        db.open(path().toUtf8(), true);
        return db.execQuery("SELECT COUNT(*) FROM Logs;").int64Value(0);
    }
    // Runs the event loop until `done` holds (generous limit for a loaded machine).
    template <class F>
    bool processUntil(F done) {
        // Pumps events in 20 ms slices with a 5 ms sleep between them, until done() holds or 2
        // minutes pass.
        QDeadlineTimer deadline(120000);
        while (!done()) {
            if (deadline.hasExpired()) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        return true;
    }

    kr::test::TempDir m_dir;
    static inline QCoreApplication* s_app = nullptr;
};

TEST_F(LogTest, BatchesBecomeVisibleAtTheirMoments) {
    // With a one-hour timer only the batch size commits: 2999 rows stay pending, and the 3000th
    // writes all 3000.
    CLog log(path(), 3600 * 1000);  // the timer never fires in this test
    ASSERT_TRUE(log.isOpen());
    EXPECT_EQ(log.rows(), 0u);
    EXPECT_EQ(visibleRows(), 0);
    for (int i = 0; i < 2999; ++i) log.log(QStringLiteral("row %1").arg(i));
    EXPECT_EQ(log.pending(), 2999u);
    EXPECT_EQ(visibleRows(), 0);
    log.log("row 2999");
    EXPECT_EQ(log.pending(), 0u);
    EXPECT_EQ(visibleRows(), 3000);
    EXPECT_EQ(log.rows(), 3000u);

    // Between batches no transaction is open: another connection writes at once.
    log.log("pending");
    CppSQLite3DB other;
    other.open(path().toUtf8(), false);
    // begin immediate takes the write lock at once. It succeeds here because the log holds no open
    // transaction.
    other.execDML("begin immediate transaction;");
    other.execDML("INSERT INTO Logs(content) VALUES('other''s row');");
    other.execDML("commit transaction;");

    // Row 1 is the first row logged, stamped as YYYY-MM-DD hh:mm:ss.
    CppSQLite3Query q = other.execQuery("SELECT time, content FROM Logs WHERE id = 1;");
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$").match(q.stringValue(0)).hasMatch())
        << q.textValue(0);
    EXPECT_EQ(q.stringValue(1), "row 0");
}

TEST_F(LogTest, TimerCommitsPendingRows) {
    // A 20 ms timer commits the single row without a full batch.
    CLog log(path(), 20);
    log.log("it's a row with 'quotes'");
    ASSERT_TRUE(processUntil([&] { return log.pending() == 0; }));
    EXPECT_EQ(visibleRows(), 1);
    int ticks = 0;
    // At least eleven more rounds, several timer periods, pass with nothing new logged.
    ASSERT_TRUE(processUntil([&] { return ++ticks > 10; }));  // further ticks with nothing new write nothing
    EXPECT_EQ(visibleRows(), 1);
    CppSQLite3DB db;
    db.open(path().toUtf8(), true);
    EXPECT_EQ(db.execQuery("SELECT content FROM Logs;").stringValue(0), "it's a row with 'quotes'");
}

TEST_F(LogTest, EmptiesPastTheRowLimit) {
    {
        CLog create(path(), 3600 * 1000);
    }
    {
        CppSQLite3DB db;
        db.open(path().toUtf8(), false);
        // Fills the table directly with 199999 rows, one short of 200000.
        db.execDML("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 199999) "
                   "INSERT INTO Logs(content) SELECT 'old' FROM n;");
    }
    {
        CLog log(path(), 3600 * 1000);
        EXPECT_EQ(log.rows(), 199999u);
        // Reaching 200000 rows keeps them all.
        log.log("200000th");
        EXPECT_EQ(log.rows(), 200000u);
        log.log("200001st");
        // One past 200000 and the count drops to 0. Another connection still sees the 199999
        // committed rows until the next commit.
        EXPECT_EQ(log.rows(), 0u);
        EXPECT_EQ(visibleRows(), 199999);  // emptied with the next write
    }
    // Once the log is destroyed, the emptied table is what other connections see.
    EXPECT_EQ(visibleRows(), 0);
    {
        CLog log(path(), 3600 * 1000);
        EXPECT_EQ(log.rows(), 0u);
        log.log("after");
    }
    CppSQLite3DB db;
    db.open(path().toUtf8(), true);
    // The new row's id is above 199999, so ids are not reused after emptying.
    EXPECT_GT(db.execQuery("SELECT id FROM Logs;").int64Value(0), 199999);  // ids are not reused
}

TEST_F(LogTest, AnotherProgramWritesWhileRowsArePending) {
    CLog log(path(), 3600 * 1000);
    for (int i = 0; i < 10; ++i) log.log("mine");
    // A second process writes 100 rows while 10 of ours are pending. It finishes with no
    // transaction of ours in its way, and its rows are visible at once.
    CPeer peer("kr_services_peer", {"log", path(), "100"});
    EXPECT_EQ(peer.finish(false), 0);
    EXPECT_EQ(visibleRows(), 100);
    // 2990 more rows make 3000 pending, which commits the batch: 100 + 3000 = 3100.
    for (int i = 0; i < 2990; ++i) log.log("mine");
    EXPECT_EQ(visibleRows(), 3100);
}

TEST_F(LogTest, ThreadsLogTogether) {
    // 4 threads each log 1000 rows, 4000 in all, with a 5 ms timer.
    CLog log(path(), 5);
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&log, &finished, t] {
            for (int i = 0; i < 1000; ++i) log.log(QStringLiteral("thread %1 row %2").arg(t).arg(i));
            ++finished;
        });
    }
    // The commit timer fires in this thread while the others log.
    ASSERT_TRUE(processUntil([&] { return finished == 4; }));
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(processUntil([&] { return log.pending() == 0; }));
    EXPECT_EQ(visibleRows(), 4000);
    EXPECT_EQ(log.rows(), 4000u);
}

TEST_F(LogTest, UnusableFileAcceptsCallsWithoutEffect) {
    ASSERT_TRUE(kr::test::writeFile(m_dir.file("plainfile"), "x"));
    // A folder that does not exist, a path below a plain file, and a folder itself.
    const QString paths[] = {m_dir.file("missing/folder/KRSLog.db"), m_dir.file("plainfile/KRSLog.db"), m_dir.path()};
    for (const QString& p : paths) {
        SCOPED_TRACE(p.toStdString());
        CLog log(p, 10);
        EXPECT_FALSE(log.isOpen());
        // 3001 calls, past a 3000-row batch, still leave nothing pending.
        for (int i = 0; i < 3001; ++i) log.log("lost");
        EXPECT_EQ(log.pending(), 0u);
        EXPECT_EQ(log.rows(), 0u);
    }
    // The log creates no missing folders.
    EXPECT_FALSE(QFileInfo::exists(m_dir.file("missing")));
}

TEST_F(LogTest, ProcessWideLogLivesInTheApplicationFolderAndFlushesOnRequest) {
    // The process log is placed in the folder given by KR_APP_DIR.
    kr::test::ScopedEnv appDir("KR_APP_DIR", m_dir.path().toUtf8());
    krLog("before any log: dropped");
    kr::flushProcessLog();  // nothing to flush: no effect
    EXPECT_EQ(CLog::instance(), nullptr);
    kr::initLog(QStringLiteral("KRSLog.db"));
    CLog* log = CLog::instance();
    ASSERT_NE(log, nullptr);
    // A second initLog keeps the first log and creates no KRGLog.db.
    kr::initLog(QStringLiteral("KRGLog.db"));
    // openProcessLog returns the existing log rather than opening other.db.
    EXPECT_EQ(CLog::openProcessLog(m_dir.file("other.db")), log);
    EXPECT_EQ(CLog::instance(), log);
    EXPECT_FALSE(QFileInfo::exists(m_dir.file("KRGLog.db")));
    krLog("through the seam");
    EXPECT_EQ(log->pending(), 1u);
    // visibleRows() reads KRSLog.db in the test folder, where the process log was created.
    EXPECT_EQ(visibleRows(), 0);
    kr::flushProcessLog();
    EXPECT_EQ(log->pending(), 0u);
    EXPECT_EQ(visibleRows(), 1);
}

}  // namespace
