// One SQLite connection of the system: index databases (keyed), config.db and the log databases (plain).
//
// Every connection this class opens goes through the encryption shim's VFS (common/db/cryptvfs.h) and has the SQL
// functions lz4c/lz4d (common/db/lz4sqlfunctions.h) and the FTS3/4 tokenizer `krt` (common/db/krtmodule.h) registered.
// SQLite stays in its serialized threading mode, but the layer takes no lock of its own: owners serialise their
// use of a connection (and of its statements and queries), which may move between threads.
// Every failure throws CppSQLite3Exception; the layer never returns an error code.
//
// Usage:
//   CppSQLite3DB db;
//   db.open(path.toUtf8(), false, kr::indexDatabaseKey());
//   db.setJournalMode(CppSQLite3DB::kPresetIndex);
//   CppSQLite3Statement st = db.compileStatement("INSERT INTO files(crc, mtime, path) VALUES (?, ?, ?)");
//   st.bindInt64(1, id); st.bindInt(2, mtime); st.bindText(3, path); st.execDML();
//   for (CppSQLite3Query q = db.execQuery("SELECT crc FROM files;"); !q.atEnd(); q.advance()) q.int64Value(0);
#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <functional>
#include <memory>

#include "common/db/cppsqlite3connection.h"
#include "common/db/cppsqlite3exception.h"
#include "common/db/cppsqlite3query.h"
#include "common/db/cppsqlite3statement.h"

class QString;
struct sqlite3;
struct sqlite3_stmt;

class CppSQLite3DB {
public:
    // Journal presets of setJournalMode. Every preset first runs "PRAGMA page_size=4096", "PRAGMA cache_size=8192",
    // "PRAGMA temp_store=MEMORY", then:
    //   1 "PRAGMA journal_mode=TRUNCATE"
    //   2 "PRAGMA journal_mode=PERSIST"
    //   3 "PRAGMA synchronous=FULL", "PRAGMA journal_mode=MEMORY"               (config.db, log databases)
    //   4 "PRAGMA synchronous=OFF", "PRAGMA journal_mode=WAL", "PRAGMA mmap_size=67108864",
    //     "PRAGMA wal_autocheckpoint=4096", "PRAGMA journal_size_limit=67108864", then setSoftHeapLimit(268435456)
    //                                                                          (every index database connection)
    //   5 "PRAGMA journal_mode=OFF", "PRAGMA synchronous=FULL"
    // Any other value runs only the three common statements.
    static constexpr int kPresetTruncate = 1;
    static constexpr int kPresetPersist = 2;
    static constexpr int kPresetPlain = 3;
    static constexpr int kPresetIndex = 4;
    static constexpr int kPresetNoJournal = 5;
    static constexpr int kDefaultBusyTimeoutMs = 60000;
    static constexpr qint64 kIndexSoftHeapLimit = 268435456;

    CppSQLite3DB();
    CppSQLite3DB(const CppSQLite3DB&) = delete;
    CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;
    // Closes an open connection (finalizing its statements); a failure to close is swallowed.
    virtual ~CppSQLite3DB();

    // Opens `path` (UTF-8, as given) read-only or read-write-create through kr::crypt::vfsName(); a connection
    // still held is closed first. Gives a non-null non-empty key to the shim (kr::crypt::setKey) before anything
    // else, registers lz4c, lz4d and krt, records the path and whether a key was given, and sets the busy timeout
    // (60000 ms). Returns true. The key itself is not kept here (the shim holds what it derives from it, in locked
    // memory): the caller may wipe its copy on return.
    // Throws SQLite's code and message when the file cannot be opened; the handle SQLite returned is kept and
    // closed by close()/the destructor. Nothing is read here: a wrong or missing key shows at the first statement
    // as code 26 (SQLITE_NOTADB).
    bool open(const char* path, bool readOnly, const char* key = nullptr);
    // Same, with the key as bytes (an empty key means no key).
    bool open(const QByteArray& path, bool readOnly, const QByteArray& key = QByteArray());

    // Closes the connection when one is open: finalizes every statement still prepared on it (statement and query
    // objects holding them become inert), then closes; the handle becomes null. A failing close throws with its
    // code and "Unable to close database" and leaves the handle in place.
    void close();
    // Makes the statement running on this connection (in whichever thread) stop with SQLITE_INTERRUPT at its next
    // check; a statement started after every running one has ended is not affected. Callable from any thread
    // while the connection is open (the caller keeps it from being closed meanwhile); does nothing when closed.
    void interrupt();

    // Records the preset (also when closed), throws 1000 "Database not open" when closed, then runs the preset's
    // statements (see above) one by one; a failing one throws with SQLite's code and message. Returns true.
    bool setJournalMode(int preset);
    // Sets SQLite's soft heap limit (process-wide) when a connection is open; does nothing when closed.
    void setSoftHeapLimit(qint64 bytes);

    // Runs every statement of the UTF-8 text with sqlite3_exec; returns sqlite3_changes. Throws 1000 "Database
    // not open" when closed, or the code and error text of the execution.
    int execDML(const char* sql);
    int execDML(const QString& sql);
    // Compiles the text and steps it once; the query is positioned on the first row (or atEnd). A step failure
    // finalizes the statement and throws with the finalization's code and the connection's message.
    CppSQLite3Query execQuery(const char* sql);
    CppSQLite3Query execQuery(const QString& sql);
    // Compiles the text for repeated use.
    CppSQLite3Statement compileStatement(const char* sql);
    CppSQLite3Statement compileStatement(const QString& sql);

    // Throws 1000 "Database not open" when no connection is open.
    void checkDB() const;

    // A second, read-only connection on the same file, with the key of this connection when it has one (throws
    // 1000 "Database not open" when it is closed then), with preset 4 when keyed and preset 3 otherwise. The caller
    // owns it. Exceptions of the open or the pragmas pass through.
    std::unique_ptr<CppSQLite3DB> openCopy() const;

    bool isOpen() const { return m_conn && m_conn->handle; }
    // The SQLite handle; null while closed. For tests and for the few SQLite calls the layer does not wrap.
    sqlite3* handle() const { return m_conn ? m_conn->handle : nullptr; }
    const QByteArray& path() const { return m_path; }
    // Whether the connection was (last) opened with a key.
    bool hasKey() const { return m_keyed; }
    int journalPreset() const { return m_journalPreset; }
    int busyTimeoutMs() const { return m_busyTimeoutMs; }

private:
    // Prepares the whole NUL-terminated text; throws with the code and the connection's message.
    sqlite3_stmt* compile(const char* sql);
    // Opens as open() does; when `keyed`, giveKey hands the new connection its key before anything else runs.
    bool openWith(const char* path, bool readOnly, bool keyed, const std::function<void(sqlite3*)>& giveKey);
    void runPragma(const char* sql);

    CppSQLite3ConnectionRef m_conn;  // null or { handle } of the current connection
    QByteArray m_path;
    bool m_keyed = false;
    int m_journalPreset = -1;
    int m_busyTimeoutMs = kDefaultBusyTimeoutMs;
};
