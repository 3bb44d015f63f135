// I/O faults beneath the encryption shim: a VFS under it fails the Nth read, write, sync or truncate (once, or
// from then on), for N = 1, 2, ... until a run meets no fault. Every run must end in success or an I/O error, and
// the database must reopen whole, with the transaction either committed or gone.
#include "common/db/cryptvfs.h"

#include "support/lowervfs.h"
#include "support/testutil.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QFile>

#include <cstring>
#include <string>
#include <vector>

namespace {

const char kKey[] = "k0R!v";

using kr::test::LowerCall;

// The fault plan; the tests run on one thread.
struct FaultPlan {
    int kinds = 0;        // which calls may fail (bits of kindBit)
    int countdown = 0;    // the call that fails; 0: none
    bool persistent = false;
    bool fired = false;
    int code = 0;  // the code a failed call returns; 0: as the real VFS would report the call's failure

    bool fail(int kind)
    {
        if (!(kinds & kind) || countdown == 0)
            return false;
        if (fired)
            return persistent;
        if (--countdown > 0)
            return false;
        fired = true;
        countdown = 1;  // keeps a persistent fault armed
        return true;
    }
} g_plan;

int kindBit(LowerCall call) { return 1 << int(call); }

// The code a failed call returns, as the real VFS would report it.
int faultCode(LowerCall call)
{
    switch (call) {
    case LowerCall::Read: return SQLITE_IOERR_READ;
    case LowerCall::Write: return SQLITE_FULL;
    case LowerCall::Sync: return SQLITE_IOERR_FSYNC;
    case LowerCall::Truncate: return SQLITE_IOERR_TRUNCATE;
    }
    return SQLITE_IOERR;
}

// The fault VFS lies beneath the shim: it is registered before the shim layers itself over the default VFS.
const bool g_registered = [] {
    kr::test::installLowerVfs().before = [](LowerCall call) {
        return g_plan.fail(kindBit(call)) ? (g_plan.code ? g_plan.code : faultCode(call)) : SQLITE_OK;
    };
    return kr::crypt::vfsName() != nullptr;
}();

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

long long count(sqlite3* db, int* rc)
{
    sqlite3_stmt* st = nullptr;
    long long n = -1;
    *rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr);
    if (*rc == SQLITE_OK && (*rc = sqlite3_step(st)) == SQLITE_ROW) {
        n = sqlite3_column_int64(st, 0);
        *rc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    return n;
}

sqlite3* openKeyed(const QString& path, int* rc = nullptr)
{
    sqlite3* db = nullptr;
    const int openRc = sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                       kr::crypt::vfsName());
    kr::crypt::setKey(db, kKey, int(std::strlen(kKey)));
    if (rc)
        *rc = openRc;
    return db;
}

// One run: open, one transaction of 100 rows that spills its pages into the WAL and then changes them again (so
// that SQLite rewrites those frames), a truncating checkpoint. The first failing step ends it; its code is returned,
// with whether the commit reported success.
int workload(const QString& path, bool* committed)
{
    *committed = false;
    int rc = SQLITE_OK;
    sqlite3* db = openKeyed(path, &rc);
    for (const char* sql : {"PRAGMA synchronous=NORMAL", "PRAGMA journal_mode=WAL", "PRAGMA wal_autocheckpoint=0",
                            "PRAGMA cache_size=10", "BEGIN",
                            "INSERT INTO t SELECT txn + 1, i, body FROM t WHERE txn = 1 LIMIT 100",
                            "UPDATE t SET body = upper(body) WHERE txn = 2", "COMMIT",
                            "PRAGMA wal_checkpoint(TRUNCATE)"}) {
        if (rc != SQLITE_OK || (rc = exec(db, sql)) != SQLITE_OK)
            break;
        *committed = *committed || std::strcmp(sql, "COMMIT") == 0;
    }
    sqlite3_close_v2(db);
    return rc;
}

TEST(CryptVfsFaults, EveryOutcomeIsSuccessOrAnIoErrorAndTheDatabaseStaysWhole)
{
    ASSERT_TRUE(g_registered);
    kr::crypt::setLogSink([](const char*) {});
    kr::test::TempDir dir;
    const QString base = dir.file("base.db");
    const QString work = dir.file("C.db");
    {
        sqlite3* db = openKeyed(base);
        ASSERT_EQ(exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(txn INTEGER, i INTEGER, body TEXT);"
                           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199) "
                           "INSERT INTO t SELECT 1, i, printf('%.*c', 300, 'x') FROM n;"),
                  SQLITE_OK);
        sqlite3_close(db);
    }

    const struct {
        const char* name;
        int kinds;
    } kinds[] = {{"read", kindBit(LowerCall::Read)},
                 {"write", kindBit(LowerCall::Write)},
                 {"sync", kindBit(LowerCall::Sync)},
                 {"truncate", kindBit(LowerCall::Truncate)}};
    for (const auto& kind : kinds) {
        for (const bool persistent : {false, true}) {
            bool firedAny = true;
            for (int n = 1; firedAny && n < 2000; ++n) {
                SCOPED_TRACE(std::string(kind.name) + (persistent ? " persistent" : " transient") + " fault at call " +
                             std::to_string(n));
                for (const char* suffix : {"", "-wal", "-shm"})
                    QFile::remove(work + suffix);
                ASSERT_TRUE(QFile::copy(base, work));
                g_plan = FaultPlan{kind.kinds, n, persistent, false};
                bool committed = false;
                const int rc = workload(work, &committed);
                firedAny = g_plan.fired;
                g_plan = FaultPlan{};
                const int primary = rc & 0xff;
                EXPECT_TRUE(rc == SQLITE_OK || primary == SQLITE_IOERR || primary == SQLITE_FULL ||
                            primary == SQLITE_CANTOPEN)
                    << "code " << rc;

                sqlite3* db = openKeyed(work);
                int countRc = 0;
                const long long rows = count(db, &countRc);
                EXPECT_EQ(countRc, SQLITE_OK);
                sqlite3_stmt* st = nullptr;
                std::string check;
                if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
                    sqlite3_step(st) == SQLITE_ROW)
                    check = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                sqlite3_finalize(st);
                sqlite3_close(db);
                EXPECT_EQ(check, "ok");
                if (committed)
                    EXPECT_EQ(rows, 300);
                else
                    EXPECT_TRUE(rows == 200 || rows == 300) << rows;
                if (HasFailure())
                    return;
            }
            EXPECT_FALSE(firedAny) << kind.name << ": faults still fire after 2000 calls";
        }
    }
}

std::vector<std::string> g_log;  // the shim's log lines, when a test keeps them

void copyFiles(const QString& from, const QString& to)
{
    for (const char* suffix : {"", "-wal"}) {
        QFile::remove(to + suffix);
        if (QFile::exists(from + suffix))
            QFile::copy(from + suffix, to + suffix);
    }
}

// A write that fails is where a crash would have cut the WAL: the files as they are then recover every committed
// row, and the recovery logs nothing, since nothing was damaged. The WAL is restarted over frames of an older log,
// so that whatever a cut leaves lies over older frames.
TEST(CryptVfsFaults, AWalCutByAFailedWriteIsNotReadAsDamage)
{
    ASSERT_TRUE(g_registered);
    kr::crypt::setLogSink([](const char* line) { g_log.emplace_back(line); });
    kr::test::TempDir dir;
    const QString work = dir.file("C.db");
    const QString image = dir.file("image.db");
    bool firedAny = true;
    for (int n = 1; firedAny && n < 2000; ++n) {
        SCOPED_TRACE("write fault at call " + std::to_string(n));
        for (const char* suffix : {"", "-wal", "-shm"})
            QFile::remove(work + suffix);
        sqlite3* db = openKeyed(work);
        ASSERT_EQ(exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; PRAGMA cache_size=10;"
                           "CREATE TABLE t(txn INTEGER, i INTEGER, body TEXT);"
                           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199) "
                           "INSERT INTO t SELECT 1, i, printf('%.*c', 300, 'x') FROM n;"
                           "PRAGMA wal_checkpoint(PASSIVE);"),
                  SQLITE_OK);
        g_plan = FaultPlan{kindBit(LowerCall::Write), n, false, false};
        const int rc = exec(db, "BEGIN; UPDATE t SET txn = 2, body = upper(body) WHERE i % 3 = 0; COMMIT");
        firedAny = g_plan.fired;
        g_plan = FaultPlan{};
        copyFiles(work, image);
        sqlite3_close_v2(db);
        g_log.clear();

        db = openKeyed(image);
        int countRc = 0;
        sqlite3_stmt* st = nullptr;
        long long changed = -1;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE txn = 2", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            changed = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        const long long rows = count(db, &countRc);
        sqlite3_close(db);
        EXPECT_EQ(rows, 200);
        EXPECT_EQ(changed, rc == SQLITE_OK ? 67 : 0);
        for (const std::string& line : g_log)
            ADD_FAILURE() << "logged: " << line;
        if (HasFailure())
            break;
    }
    EXPECT_FALSE(firedAny);
    kr::crypt::setLogSink(nullptr);
}

// Reads that fail while a keyed connection looks at its file (an I/O error, a read that comes back short of what
// the file holds) are reported as what they are, never as a key that does not fit (26), and the connection reads
// the file once they stop; a key that does not fit still gives 26.
TEST(CryptVfsFaults, ReadFaultsAreNotAWrongKey)
{
    ASSERT_TRUE(g_registered);
    kr::crypt::setLogSink([](const char*) {});
    kr::test::TempDir dir;
    const QString file = dir.file("C.db");
    {
        sqlite3* db = openKeyed(file);
        ASSERT_EQ(exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(i INTEGER);"
                           "INSERT INTO t VALUES (1), (2), (3);"),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    const struct {
        const char* name;
        int code;
    } faults[] = {{"I/O error", SQLITE_IOERR_READ}, {"short read", SQLITE_IOERR_SHORT_READ}};
    for (const auto& fault : faults) {
        for (const bool persistent : {false, true}) {
            bool firedAny = true;
            for (int n = 1; firedAny && n < 200; ++n) {
                SCOPED_TRACE(std::string(fault.name) + (persistent ? " from read " : " at read ") + std::to_string(n));
                sqlite3* db = nullptr;
                ASSERT_EQ(sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, kr::crypt::vfsName()),
                          SQLITE_OK);
                g_plan = FaultPlan{kindBit(LowerCall::Read), n, persistent, false, fault.code};
                kr::crypt::setKey(db, kKey, int(std::strlen(kKey)));
                int rc = SQLITE_OK;
                count(db, &rc);
                firedAny = g_plan.fired;
                g_plan = FaultPlan{};
                EXPECT_NE(rc, SQLITE_NOTADB);
                int again = SQLITE_OK;
                EXPECT_EQ(count(db, &again), 3);
                EXPECT_EQ(again, SQLITE_OK);
                sqlite3_close(db);
                if (HasFailure())
                    return;
            }
        }
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, kr::crypt::vfsName()), SQLITE_OK);
    kr::crypt::setKey(db, "another key", 11);
    int rc = SQLITE_OK;
    count(db, &rc);
    EXPECT_EQ(rc, SQLITE_NOTADB);
    sqlite3_close(db);
    kr::crypt::setLogSink(nullptr);
}

}  // namespace
