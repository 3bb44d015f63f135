/*
 * Puts a pass-through VFS under SQLite's default. Each file it opens is a LowerFile header with
 * the real VFS's file placed right behind it in the same allocation, and each I/O method finds
 * that real file by pointer arithmetic and forwards to it. Read, write, sync and truncate first
 * ask the test's before hook, which can return an error in place of the call. Writes that succeed
 * are then reported to the written hook with the name and flags kept at open.
 */
#include "support/lowervfs.h"

namespace kr::test {

namespace {

// Built on first use: the tests set the hooks from static initialisers of their own.
LowerVfsHooks& hooks()
{
    static LowerVfsHooks h;
    return h;
}

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_lower;

// The file of the lower VFS: the real file follows right behind it.
struct LowerFile {
    sqlite3_file base;
    const char* name;
    int flags;
};

// One past the LowerFile header is where the real VFS's file lives; installLowerVfs sizes szOsFile
// so both fit.
sqlite3_file* realFile(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<LowerFile*>(f) + 1); }

// With no before hook, every call goes through.
int before(LowerCall call) { return hooks().before ? hooks().before(call) : SQLITE_OK; }

#define REAL(f) sqlite3_file* r = realFile(f)
int lClose(sqlite3_file* f) { REAL(f); return r->pMethods->xClose(r); }
int lRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { REAL(f); const int rc = before(LowerCall::Read); return rc != SQLITE_OK ? rc : r->pMethods->xRead(r, b, n, o); }
int lTruncate(sqlite3_file* f, sqlite3_int64 s) { REAL(f); const int rc = before(LowerCall::Truncate); return rc != SQLITE_OK ? rc : r->pMethods->xTruncate(r, s); }
int lSync(sqlite3_file* f, int fl) { REAL(f); const int rc = before(LowerCall::Sync); return rc != SQLITE_OK ? rc : r->pMethods->xSync(r, fl); }
int lFileSize(sqlite3_file* f, sqlite3_int64* s) { REAL(f); return r->pMethods->xFileSize(r, s); }
int lLock(sqlite3_file* f, int l) { REAL(f); return r->pMethods->xLock(r, l); }
int lUnlock(sqlite3_file* f, int l) { REAL(f); return r->pMethods->xUnlock(r, l); }
int lCheckReservedLock(sqlite3_file* f, int* o) { REAL(f); return r->pMethods->xCheckReservedLock(r, o); }
int lFileControl(sqlite3_file* f, int op, void* a) { REAL(f); return r->pMethods->xFileControl(r, op, a); }
int lSectorSize(sqlite3_file* f) { REAL(f); return r->pMethods->xSectorSize(r); }
int lDeviceCharacteristics(sqlite3_file* f) { REAL(f); return r->pMethods->xDeviceCharacteristics(r); }
int lShmMap(sqlite3_file* f, int i, int s, int e, void volatile** p) { REAL(f); return r->pMethods->xShmMap(r, i, s, e, p); }
int lShmLock(sqlite3_file* f, int o, int n, int fl) { REAL(f); return r->pMethods->xShmLock(r, o, n, fl); }
void lShmBarrier(sqlite3_file* f) { REAL(f); r->pMethods->xShmBarrier(r); }
int lShmUnmap(sqlite3_file* f, int d) { REAL(f); return r->pMethods->xShmUnmap(r, d); }
int lFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { REAL(f); return r->pMethods->xFetch(r, o, n, p); }
int lUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { REAL(f); return r->pMethods->xUnfetch(r, o, p); }
#undef REAL

int lWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o)
{
    int rc = before(LowerCall::Write);
    if (rc != SQLITE_OK)
        return rc;
    sqlite3_file* r = realFile(f);
    rc = r->pMethods->xWrite(r, b, n, o);
    // Only writes the real file accepted are reported, so a test never sees bytes that failed or
    // that its own hook refused.
    if (rc == SQLITE_OK && hooks().written) {
        const auto* file = reinterpret_cast<LowerFile*>(f);
        hooks().written(file->name, file->flags, b, n, o);
    }
    return rc;
}

// Version 3 of the method table, so SQLite may also use the shared-memory and memory-map entries,
// each forwarded unchanged.
const sqlite3_io_methods kLowerMethods = {3, lClose, lRead, lWrite, lTruncate, lSync, lFileSize, lLock, lUnlock,
                                          lCheckReservedLock, lFileControl, lSectorSize, lDeviceCharacteristics,
                                          lShmMap, lShmLock, lShmBarrier, lShmUnmap, lFetch, lUnfetch};

int lOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags)
{
    auto* file = reinterpret_cast<LowerFile*>(f);
    // Cleared first: if the real open fails, SQLite does not call xClose on a file whose pMethods
    // is null, so lClose never forwards to an unopened real file.
    file->base.pMethods = nullptr;
    file->name = name;
    file->flags = flags;
    const int rc = g_real->xOpen(g_real, name, realFile(f), flags, outFlags);
    if (rc == SQLITE_OK)
        file->base.pMethods = &kLowerMethods;
    return rc;
}

}  // namespace

LowerVfsHooks& installLowerVfs()
{
    // g_real doubles as the once-only flag.
    if (!g_real) {
        sqlite3_initialize();
        g_real = sqlite3_vfs_find(nullptr);
        // Copying the real VFS keeps every method but xOpen, so deletes, access checks and time
        // calls go straight to it. szOsFile grows by the header so that SQLite allocates room for
        // both files.
        g_lower = *g_real;
        g_lower.pNext = nullptr;
        g_lower.zName = "krlower";
        g_lower.szOsFile = int(sizeof(LowerFile)) + g_real->szOsFile;
        g_lower.xOpen = lOpen;
        // The 1 makes it the default, which is what a layer registered later on top of the default
        // will wrap.
        sqlite3_vfs_register(&g_lower, 1);
    }
    return hooks();
}

}  // namespace kr::test
