#include "common/db/cppsqlite3db.h"

#include <sqlite3.h>

#include <QString>
#include <cstring>
#include <functional>
#include <utility>

#include "common/db/cryptvfs.h"
#include "common/db/krtmodule.h"
#include "common/db/lz4sqlfunctions.h"

namespace {

[[noreturn]] void throwLayer(const char* detail) {
    throw CppSQLite3Exception(CppSQLite3Exception::kLayerError, detail);
}

constexpr const char* kCommonPragmas[] = {
    "PRAGMA page_size=4096",
    "PRAGMA cache_size=8192",
    "PRAGMA temp_store=MEMORY",
};

}  // namespace

CppSQLite3DB::CppSQLite3DB() = default;

CppSQLite3DB::~CppSQLite3DB() {
    try {
        close();
    } catch (const CppSQLite3Exception&) {
    }
}

bool CppSQLite3DB::open(const QByteArray& path, bool readOnly, const QByteArray& key) {
    const QByteArray p = path;  // may alias m_path, which the open replaces
    return open(p.constData(), readOnly, key.isEmpty() ? nullptr : key.constData());
}

bool CppSQLite3DB::open(const char* path, bool readOnly, const char* key) {
    const bool keyed = key && *key;
    return openWith(path, readOnly, keyed, [&](sqlite3* db) {
        // The key passes to the shim, which keeps only what it derives from it (in locked memory); no copy of it
        // stays here.
        kr::crypt::setKey(db, key, int(std::strlen(key)));
    });
}

bool CppSQLite3DB::openWith(const char* path, bool readOnly, bool keyed, const std::function<void(sqlite3*)>& giveKey) {
    // The path may point into m_path (reopening the same file): copy it before closing.
    const QByteArray newPath(path ? path : "");
    close();

    sqlite3* db = nullptr;
    const int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    const int rc = sqlite3_open_v2(newPath.constData(), &db, flags, kr::crypt::vfsName());
    m_conn = std::make_shared<CppSQLite3Connection>(db);  // kept also on failure: close() releases it
    m_path = newPath;
    m_keyed = false;
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));

    // The shim wants the key before the connection runs any statement, and registering krt runs one.
    if (keyed) {
        giveKey(db);
        m_keyed = true;
    }
    kr::registerLz4Functions(db);
    const int krtRc = kr::registerKrtTokenizer(db);
    if (krtRc != SQLITE_OK) throw CppSQLite3Exception(krtRc, sqlite3_errmsg(db));
    sqlite3_busy_timeout(db, m_busyTimeoutMs);
    return true;
}

void CppSQLite3DB::interrupt() {
    if (m_conn && m_conn->handle) sqlite3_interrupt(m_conn->handle);
}

void CppSQLite3DB::close() {
    if (!m_conn || !m_conn->handle) return;
    sqlite3* db = m_conn->handle;
    // Statements still held by statement or query objects would keep the connection open: finalize them here;
    // their owners see the cleared handle and leave them alone.
    for (sqlite3_stmt* stmt : m_conn->takeAll()) sqlite3_finalize(stmt);
    const int rc = sqlite3_close(db);
    // The objects that held the finalized statements must not touch them again, whether or not the close worked:
    // they keep the old link, which now reads as closed.
    m_conn->handle = nullptr;
    m_conn.reset();
    if (rc != SQLITE_OK) {
        m_conn = std::make_shared<CppSQLite3Connection>(db);  // still open: statements prepared outside the layer
        throw CppSQLite3Exception(rc, "Unable to close database");
    }
}

void CppSQLite3DB::checkDB() const {
    if (!isOpen()) throwLayer("Database not open");
}

void CppSQLite3DB::runPragma(const char* sql) { execDML(sql); }

bool CppSQLite3DB::setJournalMode(int preset) {
    m_journalPreset = preset;
    checkDB();
    for (const char* sql : kCommonPragmas) runPragma(sql);
    switch (preset) {
        case kPresetTruncate:
            runPragma("PRAGMA journal_mode=TRUNCATE");
            break;
        case kPresetPersist:
            runPragma("PRAGMA journal_mode=PERSIST");
            break;
        case kPresetPlain:
            runPragma("PRAGMA synchronous=FULL");
            runPragma("PRAGMA journal_mode=MEMORY");
            break;
        case kPresetIndex:
            runPragma("PRAGMA synchronous=OFF");
            runPragma("PRAGMA journal_mode=WAL");
            runPragma("PRAGMA mmap_size=67108864");
            runPragma("PRAGMA wal_autocheckpoint=4096");
            runPragma("PRAGMA journal_size_limit=67108864");
            setSoftHeapLimit(kIndexSoftHeapLimit);
            break;
        case kPresetNoJournal:
            runPragma("PRAGMA journal_mode=OFF");
            runPragma("PRAGMA synchronous=FULL");
            break;
        default:
            break;
    }
    return true;
}

void CppSQLite3DB::setSoftHeapLimit(qint64 bytes) {
    if (isOpen()) sqlite3_soft_heap_limit64(bytes);
}

int CppSQLite3DB::execDML(const char* sql) {
    checkDB();
    sqlite3* db = m_conn->handle;
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    if (rc == SQLITE_OK) return sqlite3_changes(db);
    // Copy the text before freeing it; with no text (out of memory) fall back to the connection's message.
    CppSQLite3Exception e(rc, error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    throw e;
}

int CppSQLite3DB::execDML(const QString& sql) { return execDML(sql.toUtf8().constData()); }

sqlite3_stmt* CppSQLite3DB::compile(const char* sql) {
    checkDB();
    sqlite3* db = m_conn->handle;
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(db));
    return stmt;
}

CppSQLite3Query CppSQLite3DB::execQuery(const char* sql) {
    checkDB();
    sqlite3_stmt* stmt = compile(sql);
    if (!stmt)  // an empty text or only a comment compiles to nothing: a query without rows
        return CppSQLite3Query(m_conn, nullptr, true, true);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return CppSQLite3Query(m_conn, stmt, rc == SQLITE_DONE, true);
    const int finalRc = sqlite3_finalize(stmt);
    throw CppSQLite3Exception(finalRc, sqlite3_errmsg(m_conn->handle));
}

CppSQLite3Query CppSQLite3DB::execQuery(const QString& sql) { return execQuery(sql.toUtf8().constData()); }

CppSQLite3Statement CppSQLite3DB::compileStatement(const char* sql) {
    checkDB();
    return CppSQLite3Statement(m_conn, compile(sql));
}

CppSQLite3Statement CppSQLite3DB::compileStatement(const QString& sql) {
    return compileStatement(sql.toUtf8().constData());
}

std::unique_ptr<CppSQLite3DB> CppSQLite3DB::openCopy() const {
    auto copy = std::make_unique<CppSQLite3DB>();
    if (!m_keyed) {
        copy->open(m_path, true);
        copy->setJournalMode(kPresetPlain);
        return copy;
    }
    // The key of a keyed connection is not kept: the copy takes it from this connection's.
    checkDB();
    sqlite3* from = m_conn->handle;
    copy->openWith(m_path.constData(), true, true, [from](sqlite3* to) { kr::crypt::copyKey(from, to); });
    copy->setJournalMode(kPresetIndex);
    return copy;
}
