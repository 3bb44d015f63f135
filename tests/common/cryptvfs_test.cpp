// The encryption shim on real files: nothing readable on disk, wrong and missing keys, damaged pages, crashes of a
// writer process, concurrent readers, two creators of one file, and plain databases left as they were.
#include "common/cryptvfs.h"

#include "common/cppsqlite3db.h"
#include "support/testutil.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kKey[] = "k0R!v";
const char kOtherKey[] = "k0R!w";
const QByteArray kCanary = "CANARYWORD";

// Log lines of the shim, captured for the tests that look at them.
std::mutex g_logMutex;
std::vector<std::string> g_log;  // guarded by g_logMutex

void captureLog(const char* line)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.emplace_back(line);
}

std::vector<std::string> takeLog()
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    return std::exchange(g_log, {});
}

// One raw connection; closed when the object dies.
class Conn {
public:
    Conn(const QString& path, const char* key, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
         const char* vfs = kr::crypt::vfsName())
    {
        m_rc = sqlite3_open_v2(path.toUtf8().constData(), &m_db, flags, vfs);
        if (key)
            kr::crypt::setKey(m_db, key, int(std::strlen(key)));
        sqlite3_busy_timeout(m_db, 60000);
    }
    ~Conn() { close(); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    void close()
    {
        if (m_db) {
            EXPECT_EQ(sqlite3_close(m_db), SQLITE_OK);
        }
        m_db = nullptr;
    }
    int openRc() const { return m_rc; }
    sqlite3* db() const { return m_db; }
    int exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }
    // The first column of the first row; rc receives the statement's result.
    long long scalar(const char* sql, int* rc = nullptr)
    {
        sqlite3_stmt* st = nullptr;
        int r = sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr);
        long long value = -1;
        if (r == SQLITE_OK) {
            r = sqlite3_step(st);
            if (r == SQLITE_ROW)
                value = sqlite3_column_int64(st, 0);
            r = sqlite3_finalize(st);
        }
        if (rc)
            *rc = r;
        return value;
    }
    std::string text(const char* sql)
    {
        sqlite3_stmt* st = nullptr;
        std::string value;
        if (sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return value;
    }
    // The pragmas the index databases run (WAL, no sync, memory map asked for), without automatic checkpoints.
    void indexPragmas()
    {
        for (const char* sql : {"PRAGMA page_size=4096", "PRAGMA cache_size=8192", "PRAGMA temp_store=MEMORY",
                                "PRAGMA synchronous=OFF", "PRAGMA journal_mode=WAL", "PRAGMA mmap_size=67108864",
                                "PRAGMA wal_autocheckpoint=0"})
            ASSERT_EQ(exec(sql), SQLITE_OK) << sql << ": " << sqlite3_errmsg(m_db);
    }
    // Inserts `rows` rows of transaction `txn` in one transaction.
    void insertTxn(int txn, int rows)
    {
        ASSERT_EQ(exec("BEGIN"), SQLITE_OK);
        for (int i = 0; i < rows; ++i) {
            const QByteArray sql = QStringLiteral("INSERT INTO t VALUES (%1, %2, '%3 %1 %2 %4')")
                                       .arg(txn)
                                       .arg(i)
                                       .arg(QString::fromLatin1(kCanary), QString(200, 'p'))
                                       .toUtf8();
            ASSERT_EQ(exec(sql.constData()), SQLITE_OK) << sqlite3_errmsg(m_db);
        }
        ASSERT_EQ(exec("COMMIT"), SQLITE_OK) << sqlite3_errmsg(m_db);
    }

private:
    sqlite3* m_db = nullptr;
    int m_rc = SQLITE_ERROR;
};

// A keyed index-style database with table t(txn, i, body) and `txns` committed transactions of `rows` rows.
void createKeyed(Conn& c, int txns, int rows)
{
    c.indexPragmas();
    ASSERT_EQ(c.exec("CREATE TABLE IF NOT EXISTS t(txn INTEGER, i INTEGER, body TEXT)"), SQLITE_OK);
    for (int t = 1; t <= txns; ++t)
        c.insertTxn(t, rows);
}

// Copies a database and its WAL as they are on disk right now: the image a crash of the writer would leave.
void copyCrashImage(const QString& from, const QString& to)
{
    for (const char* suffix : {"", "-wal"}) {
        QFile::remove(to + suffix);
        if (QFile::exists(from + suffix)) {
            ASSERT_TRUE(QFile::copy(from + suffix, to + suffix));
        }
    }
}

void flipByte(const QString& path, qint64 offset)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.seek(offset));
    char c = 0;
    ASSERT_TRUE(f.getChar(&c));
    ASSERT_TRUE(f.seek(offset));
    ASSERT_TRUE(f.putChar(char(c ^ 0x20)));
}

class CryptVfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        kr::crypt::setLogSink(captureLog);
        takeLog();
    }
    void TearDown() override { kr::crypt::setLogSink(nullptr); }

    QString path(const char* name = "C.db") const { return m_dir.file(QString::fromLatin1(name)); }

    kr::test::TempDir m_dir;
};

TEST_F(CryptVfs, NothingReadableOnDiskAndRowsComeBack)
{
    Conn c(path(), kKey);
    createKeyed(c, 5, 20);
    // Committed transactions sit in the WAL now: neither file may show the canary.
    EXPECT_GT(QFileInfo(path() + "-wal").size(), 0);
    for (const char* suffix : {"", "-wal"})
        EXPECT_FALSE(kr::test::readFile(path() + suffix).contains(kCanary)) << suffix;
    ASSERT_EQ(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
    c.close();

    const QByteArray image = kr::test::readFile(path());
    EXPECT_FALSE(image.contains(kCanary));
    EXPECT_FALSE(image.startsWith("SQLite format 3"));
    EXPECT_EQ(quint8(image[16]) << 8 | quint8(image[17]), 4096);  // page size stays plain
    EXPECT_EQ(quint8(image[20]), kr::crypt::kReservedBytes);

    Conn r(path(), kKey, SQLITE_OPEN_READONLY);
    EXPECT_EQ(r.scalar("SELECT count(*) FROM t"), 100);
    EXPECT_EQ(r.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(r.text("SELECT body FROM t WHERE txn=3 AND i=7").substr(0, 16), "CANARYWORD 3 7 p");
    EXPECT_TRUE(takeLog().empty());
}

// The layout holds at the smallest and the largest page size a keyed file can have (page size 65536 is stored as 1).
TEST_F(CryptVfs, SmallestAndLargestPageSize)
{
    for (const int pageSize : {1024, 65536}) {
        SCOPED_TRACE(pageSize);
        const QString file = path(pageSize == 1024 ? "small.db" : "large.db");
        Conn c(file, kKey);
        ASSERT_EQ(c.exec(("PRAGMA page_size=" + std::to_string(pageSize)).c_str()), SQLITE_OK);
        ASSERT_EQ(c.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "CREATE TABLE t(txn INTEGER, i INTEGER, body TEXT)"),
                  SQLITE_OK);
        c.insertTxn(1, 50);
        ASSERT_EQ(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
        c.insertTxn(2, 50);  // stays in the WAL while `c` is open
        Conn r(file, kKey, SQLITE_OPEN_READONLY);
        EXPECT_EQ(r.scalar("PRAGMA page_size"), pageSize);
        EXPECT_EQ(r.scalar("SELECT count(*) FROM t"), 100);
        EXPECT_EQ(r.text("PRAGMA integrity_check"), "ok");
        for (const char* suffix : {"", "-wal"})
            EXPECT_FALSE(kr::test::readFile(file + suffix).contains(kCanary)) << suffix;
    }
}

// A connection without the key, or with another one, opens; its first statement fails with 26, and closing it
// leaves the WAL of a crashed writer and every committed row in place. The same holds for a plain file given a key.
TEST_F(CryptVfs, WrongOrMissingKeyIsNotADatabaseAndLosesNothing)
{
    Conn writer(path("live.db"), kKey);
    createKeyed(writer, 4, 10);
    const QString crashed = path("crashed.db");

    struct Case {
        const char* name;
        const char* key;
    } const cases[] = {{"missing key", nullptr}, {"wrong key", kOtherKey}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        copyCrashImage(path("live.db"), crashed);
        const qint64 walSize = QFileInfo(crashed + "-wal").size();
        ASSERT_GT(walSize, 0);
        {
            Conn c(crashed, tc.key);
            ASSERT_EQ(c.openRc(), SQLITE_OK);
            int rc = 0;
            c.scalar("SELECT count(*) FROM t", &rc);
            EXPECT_EQ(rc, SQLITE_NOTADB);
            EXPECT_EQ(c.exec("PRAGMA journal_mode=WAL"), SQLITE_NOTADB);
            EXPECT_EQ(c.exec("INSERT INTO t VALUES (9, 9, 'x')"), SQLITE_NOTADB);
        }
        EXPECT_EQ(QFileInfo(crashed + "-wal").size(), walSize);
        Conn good(crashed, kKey);
        EXPECT_EQ(good.scalar("SELECT count(*) FROM t"), 40);
    }

    // A plain database given a key is not opened in the clear, and stays as it was.
    {
        Conn plain(path("plain.db"), nullptr);
        ASSERT_EQ(plain.exec("CREATE TABLE p(x); INSERT INTO p VALUES (1)"), SQLITE_OK);
    }
    {
        Conn keyed(path("plain.db"), kKey);
        int rc = 0;
        keyed.scalar("SELECT count(*) FROM p", &rc);
        EXPECT_EQ(rc, SQLITE_NOTADB);
    }
    Conn plain(path("plain.db"), nullptr);
    EXPECT_EQ(plain.scalar("SELECT count(*) FROM p"), 1);
}

// A keyed connection opened and closed with the wrong key while the writer is still running changes nothing either.
TEST_F(CryptVfs, WrongKeyBesideALiveWriter)
{
    Conn writer(path(), kKey);
    createKeyed(writer, 3, 10);
    {
        Conn wrong(path(), kOtherKey);
        int rc = 0;
        wrong.scalar("SELECT count(*) FROM t", &rc);
        EXPECT_EQ(rc, SQLITE_NOTADB);
    }
    writer.insertTxn(4, 10);
    Conn reader(path(), kKey, SQLITE_OPEN_READONLY);
    EXPECT_EQ(reader.scalar("SELECT count(*) FROM t"), 40);
}

TEST_F(CryptVfs, DamagedPageIsCorruptAndLogged)
{
    {
        Conn c(path(), kKey);
        createKeyed(c, 3, 30);
        ASSERT_EQ(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
    }
    ASSERT_GT(QFileInfo(path()).size(), 3 * 4096);
    flipByte(path(), 2 * 4096 + 100);  // page 3
    takeLog();
    Conn c(path(), kKey);
    int rc = 0;
    c.scalar("SELECT sum(length(body)) FROM t", &rc);
    EXPECT_EQ(rc, SQLITE_CORRUPT);
    const std::vector<std::string> log = takeLog();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.front().find("page 3 of "), std::string::npos) << log.front();
    EXPECT_NE(log.front().find(path().toStdString()), std::string::npos) << log.front();
    EXPECT_EQ(log.front().find(kKey), std::string::npos);
}

TEST_F(CryptVfs, DamagedWalFrame)
{
    Conn writer(path("live.db"), kKey);
    createKeyed(writer, 1, 10);
    writer.insertTxn(2, 1);  // one more commit: its last frame is the last frame of the WAL
    const qint64 walSize = QFileInfo(path("live.db-wal")).size();
    const qint64 lastPageByte = walSize - 100;

    // At recovery a frame whose page fails reads as zeros, SQLite's checksum ends the log there: the transaction
    // of that frame is gone, the earlier ones stay.
    copyCrashImage(path("live.db"), path("crashed.db"));
    flipByte(path("crashed.db-wal"), lastPageByte);
    {
        Conn c(path("crashed.db"), kKey);
        int rc = 0;
        EXPECT_EQ(c.scalar("SELECT count(*) FROM t", &rc), 10);
        EXPECT_EQ(rc, SQLITE_OK);
        EXPECT_EQ(c.text("PRAGMA integrity_check"), "ok");
    }

    // Once the WAL index holds the frame, a reader that needs its page gets 11.
    flipByte(path("live.db-wal"), lastPageByte);
    Conn reader(path("live.db"), kKey, SQLITE_OPEN_READONLY);
    int rc = 0;
    reader.scalar("SELECT count(*) FROM t WHERE txn=2", &rc);
    EXPECT_EQ(rc, SQLITE_CORRUPT);
}

TEST_F(CryptVfs, TwoCreatorsOfOneFileAgreeOnTheSalt)
{
    Conn a(path(), kKey);
    Conn b(path(), kKey);
    a.indexPragmas();
    ASSERT_EQ(a.exec("CREATE TABLE t(txn INTEGER, i INTEGER, body TEXT)"), SQLITE_OK);
    b.indexPragmas();
    b.insertTxn(1, 5);
    a.insertTxn(2, 5);
    EXPECT_EQ(b.scalar("SELECT count(*) FROM t"), 10);
    a.close();
    b.close();
    Conn c(path(), kKey);
    EXPECT_EQ(c.scalar("SELECT count(*) FROM t"), 10);
    EXPECT_EQ(c.text("PRAGMA integrity_check"), "ok");
}

// What would put plaintext into other files is refused on a keyed database.
TEST_F(CryptVfs, KeyedDatabaseRefusesPlaintextFiles)
{
    Conn c(path(), kKey);
    createKeyed(c, 1, 5);
    for (const char* sql : {"PRAGMA temp_store=FILE", "PRAGMA temp_store=1", "PRAGMA journal_mode=DELETE",
                            "PRAGMA journal_mode=TRUNCATE", "PRAGMA journal_mode=PERSIST"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(c.exec(sql), SQLITE_ERROR);
    }
    EXPECT_EQ(c.text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(c.scalar("PRAGMA temp_store"), 2);
    // A sort and a temporary table stay in memory and work.
    EXPECT_EQ(c.exec("CREATE TEMP TABLE tt AS SELECT * FROM t ORDER BY body DESC"), SQLITE_OK);
    EXPECT_EQ(c.scalar("SELECT count(*) FROM tt"), 5);
    // VACUUM rebuilds the file through a temporary database in memory and keeps the reserved bytes.
    EXPECT_EQ(c.exec("VACUUM"), SQLITE_OK) << sqlite3_errmsg(c.db());
    c.close();
    Conn again(path(), kKey);
    EXPECT_EQ(again.scalar("SELECT count(*) FROM t"), 5);
    EXPECT_EQ(again.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(quint8(kr::test::readFile(path())[20]), kr::crypt::kReservedBytes);
}

// Without a key the shim changes nothing: the file is a plain SQLite database either way round.
TEST_F(CryptVfs, PlainDatabasesPassThrough)
{
    {
        Conn c(path("a.db"), nullptr);
        ASSERT_EQ(c.exec("PRAGMA journal_mode=DELETE; CREATE TABLE p(x TEXT)"), SQLITE_OK);
        ASSERT_EQ(c.exec("BEGIN; INSERT INTO p VALUES ('CANARYWORD'); COMMIT"), SQLITE_OK);
        EXPECT_EQ(c.scalar("PRAGMA mmap_size=1048576"), 1048576);
        EXPECT_EQ(c.scalar("SELECT count(*) FROM p"), 1);
    }
    EXPECT_TRUE(kr::test::readFile(path("a.db")).startsWith("SQLite format 3"));
    EXPECT_TRUE(kr::test::readFile(path("a.db")).contains(kCanary));
    {
        Conn viaDefault(path("a.db"), nullptr, SQLITE_OPEN_READWRITE, nullptr);
        EXPECT_EQ(viaDefault.scalar("SELECT count(*) FROM p"), 1);
        ASSERT_EQ(viaDefault.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; INSERT INTO p VALUES ('b')"),
                  SQLITE_OK);
        // Its WAL is read through the shim by a second connection.
        Conn viaShim(path("a.db"), nullptr);
        EXPECT_EQ(viaShim.scalar("SELECT count(*) FROM p"), 2);
    }
    EXPECT_TRUE(takeLog().empty());
}

// A read-only connection keeps reading consistent data while the writer commits and checkpoints.
TEST_F(CryptVfs, ReaderWhileWriterCheckpoints)
{
    Conn writer(path(), kKey);
    writer.indexPragmas();
    ASSERT_EQ(writer.exec("CREATE TABLE b(v INTEGER)"), SQLITE_OK);

    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::atomic<int> reads{0};
    std::string failure;  // written by the reader before it sets `failed`, read after the join
    std::thread reader([&] {
        Conn r(path(), kKey, SQLITE_OPEN_READONLY);
        while (!done.load() || reads.load() == 0) {
            int rc1 = 0, rc2 = 0;
            r.exec("BEGIN");
            const long long sum = r.scalar("SELECT coalesce(sum(v), 0) FROM b", &rc1);
            const long long count = r.scalar("SELECT count(*) FROM b", &rc2);
            r.exec("COMMIT");
            if (rc1 != SQLITE_OK || rc2 != SQLITE_OK || sum != 0 || count % 2 != 0) {
                failure = "rc " + std::to_string(rc1) + "/" + std::to_string(rc2) + " sum " + std::to_string(sum) +
                          " count " + std::to_string(count);
                failed = true;
                return;
            }
            ++reads;
        }
    });
    int writeRc = SQLITE_OK;
    for (int i = 1; i <= 300 && writeRc == SQLITE_OK && !failed.load(); ++i) {
        const std::string sql = "BEGIN; INSERT INTO b VALUES (" + std::to_string(i) + "); INSERT INTO b VALUES (" +
                                std::to_string(-i) + "); COMMIT";
        writeRc = writer.exec(sql.c_str());
        if (writeRc == SQLITE_OK && i % 25 == 0)
            writeRc = writer.exec(i % 100 == 0 ? "PRAGMA wal_checkpoint(RESTART)" : "PRAGMA wal_checkpoint(PASSIVE)");
    }
    done = true;
    reader.join();
    EXPECT_EQ(writeRc, SQLITE_OK) << sqlite3_errmsg(writer.db());
    EXPECT_EQ(failure, "");
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(writer.scalar("SELECT count(*) FROM b"), 600);
}

// A writer process killed at random moments leaves every committed transaction whole and nothing of the one it was
// writing; a connection with the wrong key opened and closed after each crash loses nothing.
TEST_F(CryptVfs, WriterKilledMidTransactionKeepsCommittedRows)
{
    constexpr int kRuns = 25;
    constexpr int kRowsPerTxn = 15;
    QRandomGenerator rng(20261213);
    long long lastReported = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        QProcess child;
        child.start(kr::test::binPath("crypt_writer"),
                    {path(), QString::fromLatin1(kKey), QString::number(kRowsPerTxn)});
        ASSERT_TRUE(child.waitForStarted(30000));
        const int commitsToSee = 1 + int(rng.bounded(12));
        int seen = 0;
        while (seen < commitsToSee) {
            if (!child.canReadLine()) {
                ASSERT_TRUE(child.waitForReadyRead(60000)) << child.readAllStandardError().toStdString();
            }
            while (child.canReadLine()) {
                lastReported = child.readLine().trimmed().toLongLong();
                ++seen;
            }
        }
        QThread::usleep(rng.bounded(3000));  // lands the kill anywhere in the next transaction
        child.kill();
        ASSERT_TRUE(child.waitForFinished(30000));
        while (child.canReadLine())
            lastReported = child.readLine().trimmed().toLongLong();

        {
            Conn wrong(path(), kOtherKey);
            int rc = 0;
            wrong.scalar("SELECT count(*) FROM t", &rc);
            ASSERT_EQ(rc, SQLITE_NOTADB);
        }
        Conn c(path(), kKey);
        ASSERT_EQ(c.text("PRAGMA integrity_check"), "ok");
        std::map<long long, long long> rowsByTxn;
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(c.db(), "SELECT txn, count(*) FROM t GROUP BY txn", -1, &st, nullptr), SQLITE_OK);
        while (sqlite3_step(st) == SQLITE_ROW)
            rowsByTxn[sqlite3_column_int64(st, 0)] = sqlite3_column_int64(st, 1);
        sqlite3_finalize(st);
        for (long long t = 1; t <= lastReported; ++t) {
            ASSERT_EQ(rowsByTxn[t], kRowsPerTxn) << "committed transaction " << t;
        }
        for (const auto& [t, n] : rowsByTxn) {
            ASSERT_EQ(n, kRowsPerTxn) << "transaction " << t << " is partial";
            // The commit may have been on disk before its line was printed.
            ASSERT_LE(t, lastReported + 1);
        }
        lastReported = rowsByTxn.empty() ? 0 : rowsByTxn.rbegin()->first;
    }
    EXPECT_FALSE(kr::test::readFile(path()).contains(kCanary));
    EXPECT_FALSE(kr::test::readFile(path() + "-wal").contains(kCanary));
}

// Through the database layer: the key given at open, the index preset, and the layer's exception for a wrong key.
TEST_F(CryptVfs, ThroughTheDatabaseLayer)
{
    const QByteArray file = path().toUtf8();
    {
        CppSQLite3DB db;
        db.open(file, false, QByteArray(kKey));
        db.setJournalMode(CppSQLite3DB::kPresetIndex);
        db.execDML("CREATE TABLE files(crc INTEGER PRIMARY KEY, path TEXT)");
        db.execDML("INSERT INTO files VALUES (1, 'C:\\CANARYWORD.txt')");
        std::unique_ptr<CppSQLite3DB> copy = db.openCopy();
        EXPECT_EQ(copy->execQuery("SELECT count(*) FROM files").int64Value(0), 1);
    }
    EXPECT_FALSE(kr::test::readFile(path()).contains(kCanary));
    for (const QByteArray& key : {QByteArray(), QByteArray(kOtherKey)}) {
        SCOPED_TRACE(key.constData());
        CppSQLite3DB db;
        db.open(file, true, key);
        try {
            db.setJournalMode(CppSQLite3DB::kPresetIndex);
            db.execQuery("SELECT count(*) FROM files");
            ADD_FAILURE() << "no exception";
        } catch (const CppSQLite3Exception& e) {
            EXPECT_EQ(e.code(), SQLITE_NOTADB);
        }
    }
    CppSQLite3DB db;
    db.open(file, true, QByteArray(kKey));
    db.setJournalMode(CppSQLite3DB::kPresetIndex);
    EXPECT_STREQ(db.execQuery("SELECT path FROM files").textValue(0), "C:\\CANARYWORD.txt");
}

}  // namespace
