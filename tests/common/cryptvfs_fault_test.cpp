// I/O faults beneath the encryption shim: a VFS under it fails the Nth read, write, sync or truncate (once, or
// from then on), for N = 1, 2, ... until a run meets no fault. Every run must end in success or an I/O error, and
// the database must reopen whole, with the transaction either committed or gone.
#include "common/cryptvfs.h"

#include "support/testutil.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QFile>

#include <cstring>
#include <string>

namespace {

// The passphrase handed to the shim, with its length from strlen, on every open.
const char kKey[] = "k0R!v";

// Bit values, so that one plan could allow several kinds at once.
enum FaultKind { kRead = 1, kWrite = 2, kSync = 4, kTruncate = 8 };

// The fault plan; the tests run on one thread.
struct FaultPlan {
    int kinds = 0;        // which calls may fail
    int countdown = 0;    // the call that fails; 0: none
    bool persistent = false;
    bool fired = false;

    // Example: countdown 3. The first two matching calls bring it to 2 and then 1 and pass. The
    // third reaches 0, sets fired and fails. After that, every matching call fails when persistent
    // and passes when not. A countdown of 0 (the default plan) disarms it.
    bool fail(int kind)
    {
        if (!(kinds & kind) || countdown == 0)
            return false;
        if (fired)
            return persistent;
        if (--countdown > 0)
            return false;
        fired = true;
        // Without this the `countdown == 0` test would disarm the plan after the first fault.
        countdown = 1;  // keeps a persistent fault armed
        return true;
    }
} g_plan;

// The file of the fault VFS: the real file follows right behind it.
struct FaultFile {
    sqlite3_file base;
};
// fOpen opens the real file in the bytes right behind `base`. szOsFile makes sqlite allocate room
// for both, and `+ 1` steps past one FaultFile.
sqlite3_file* realFile(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<FaultFile*>(f) + 1); }
sqlite3_vfs* g_real = nullptr;

#define REAL(f) sqlite3_file* r = realFile(f)
int fClose(sqlite3_file* f) { REAL(f); return r->pMethods->xClose(r); }
int fRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { REAL(f); return g_plan.fail(kRead) ? SQLITE_IOERR_READ : r->pMethods->xRead(r, b, n, o); }
// A failed write reports SQLITE_FULL; the other faults report I/O-error subcodes. The test accepts
// both.
int fWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { REAL(f); return g_plan.fail(kWrite) ? SQLITE_FULL : r->pMethods->xWrite(r, b, n, o); }
int fTruncate(sqlite3_file* f, sqlite3_int64 s) { REAL(f); return g_plan.fail(kTruncate) ? SQLITE_IOERR_TRUNCATE : r->pMethods->xTruncate(r, s); }
int fSync(sqlite3_file* f, int fl) { REAL(f); return g_plan.fail(kSync) ? SQLITE_IOERR_FSYNC : r->pMethods->xSync(r, fl); }
// The remaining methods forward untouched.
int fFileSize(sqlite3_file* f, sqlite3_int64* s) { REAL(f); return r->pMethods->xFileSize(r, s); }
int fLock(sqlite3_file* f, int l) { REAL(f); return r->pMethods->xLock(r, l); }
int fUnlock(sqlite3_file* f, int l) { REAL(f); return r->pMethods->xUnlock(r, l); }
int fCheckReservedLock(sqlite3_file* f, int* o) { REAL(f); return r->pMethods->xCheckReservedLock(r, o); }
int fFileControl(sqlite3_file* f, int op, void* a) { REAL(f); return r->pMethods->xFileControl(r, op, a); }
int fSectorSize(sqlite3_file* f) { REAL(f); return r->pMethods->xSectorSize(r); }
int fDeviceCharacteristics(sqlite3_file* f) { REAL(f); return r->pMethods->xDeviceCharacteristics(r); }
int fShmMap(sqlite3_file* f, int i, int s, int e, void volatile** p) { REAL(f); return r->pMethods->xShmMap(r, i, s, e, p); }
int fShmLock(sqlite3_file* f, int o, int n, int fl) { REAL(f); return r->pMethods->xShmLock(r, o, n, fl); }
void fShmBarrier(sqlite3_file* f) { REAL(f); r->pMethods->xShmBarrier(r); }
int fShmUnmap(sqlite3_file* f, int d) { REAL(f); return r->pMethods->xShmUnmap(r, d); }
int fFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { REAL(f); return r->pMethods->xFetch(r, o, n, p); }
int fUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { REAL(f); return r->pMethods->xUnfetch(r, o, p); }
#undef REAL

// Version 3, so that sqlite uses the shared-memory and fetch members that follow.
const sqlite3_io_methods kFaultMethods = {3, fClose, fRead, fWrite, fTruncate, fSync, fFileSize, fLock, fUnlock,
                                          fCheckReservedLock, fFileControl, fSectorSize, fDeviceCharacteristics,
                                          fShmMap, fShmLock, fShmBarrier, fShmUnmap, fFetch, fUnfetch};

int fOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags)
{
    // sqlite calls xClose only on a file whose pMethods is set, so a failed real open leaves
    // nothing to close.
    f->pMethods = nullptr;
    const int rc = g_real->xOpen(g_real, name, realFile(f), flags, outFlags);
    if (rc == SQLITE_OK)
        f->pMethods = &kFaultMethods;
    return rc;
}

// Registers the fault VFS as the default before the shim layers itself over the default VFS.
sqlite3_vfs g_faultVfs;
// Runs at static initialisation, before any test. It copies the current default VFS, renames it,
// enlarges its file size for the wrapper, swaps in fOpen and registers the result as the new
// default. The shim's vfsName() is asked only after that, and the outcome is checked by the test.
const bool g_registered = [] {
    sqlite3_initialize();
    g_real = sqlite3_vfs_find(nullptr);
    g_faultVfs = *g_real;
    g_faultVfs.pNext = nullptr;
    g_faultVfs.zName = "krfault";
    g_faultVfs.szOsFile = int(sizeof(FaultFile)) + g_real->szOsFile;
    g_faultVfs.xOpen = fOpen;
    return sqlite3_vfs_register(&g_faultVfs, 1) == SQLITE_OK && kr::crypt::vfsName() != nullptr;
}();

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

long long count(sqlite3* db, int* rc)
{
    sqlite3_stmt* st = nullptr;
    long long n = -1;
    *rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr);
    // On a row, rc is set back to SQLITE_OK. Otherwise n stays -1 and rc carries the failing code.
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

// One run: open, one transaction of 100 rows, a truncating checkpoint. The first failing step ends it; its code is
// returned, with whether the commit reported success.
int workload(const QString& path, bool* committed)
{
    *committed = false;
    int rc = SQLITE_OK;
    sqlite3* db = openKeyed(path, &rc);
    // With automatic checkpoints off, only the final TRUNCATE checkpoint copies the WAL into the
    // database. The insert copies 100 of the base's 200 rows as transaction 2, giving 300 rows.
    for (const char* sql : {"PRAGMA synchronous=NORMAL", "PRAGMA journal_mode=WAL", "PRAGMA wal_autocheckpoint=0",
                            "BEGIN", "INSERT INTO t SELECT txn + 1, i, body FROM t WHERE txn = 1 LIMIT 100", "COMMIT",
                            "PRAGMA wal_checkpoint(TRUNCATE)"}) {
        // The open's code is tested first, so a failed open runs no statement.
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
        // Built before any plan is armed (countdown 0): 200 rows of transaction 1, each body 300
        // characters.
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
    } kinds[] = {{"read", kRead}, {"write", kWrite}, {"sync", kSync}, {"truncate", kTruncate}};
    for (const auto& kind : kinds) {
        for (const bool persistent : {false, true}) {
            bool firedAny = true;
            // N grows until a run no longer reaches its Nth call of that kind, with a cap at 2000
            // calls.
            for (int n = 1; firedAny && n < 2000; ++n) {
                SCOPED_TRACE(std::string(kind.name) + (persistent ? " persistent" : " transient") + " fault at call " +
                             std::to_string(n));
                for (const char* suffix : {"", "-wal", "-shm"})
                    QFile::remove(work + suffix);
                ASSERT_TRUE(QFile::copy(base, work));
                g_plan = FaultPlan{kind.kinds, n, persistent, false};
                bool committed = false;
                const int rc = workload(work, &committed);
                // Read before the plan is reset, so that the reopening below runs without faults.
                firedAny = g_plan.fired;
                g_plan = FaultPlan{};
                // Extended result codes keep the primary code in the low byte; for example,
                // SQLITE_IOERR_READ & 0xff is SQLITE_IOERR.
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
                // A reported commit must have kept its 100 rows. An unreported one may still have
                // reached the WAL, for instance when only the commit's sync failed, so either
                // count passes.
                if (committed)
                    EXPECT_EQ(rows, 300);
                else
                    EXPECT_TRUE(rows == 200 || rows == 300) << rows;
                // Stops at the first failing run, so one fault does not repeat across the
                // remaining runs.
                if (HasFailure())
                    return;
            }
            // firedAny is still true here only when the loop ended at the cap.
            EXPECT_FALSE(firedAny) << kind.name << ": faults still fire after 2000 calls";
        }
    }
}

}  // namespace
