// A prepared statement that is bound and executed again and again (the writers' INSERT/UPDATE/DELETE statements).
#pragma once

#include <QtGlobal>

#include "common/db/cppsqlite3connection.h"
#include "common/db/cppsqlite3query.h"

class QByteArray;
class QString;
struct sqlite3_stmt;

// Made by CppSQLite3DB::compileStatement. Owns its prepared statement and finalizes it when it dies. Move-only:
// assigning from another statement finalizes the statement held so far, then takes the other's connection and
// statement; the source is left without a statement.
// Thread rules: like its connection, used by one thread at a time. When the connection is closed (or reopened)
// first, the statement has already been finalized by the close; the object then acts as one that holds no
// statement ("Database not open").
// Every failure throws CppSQLite3Exception.
class CppSQLite3Statement {
public:
    CppSQLite3Statement();
    // Takes ownership of stmt, prepared on the connection conn refers to.
    CppSQLite3Statement(CppSQLite3ConnectionRef conn, sqlite3_stmt* stmt);
    CppSQLite3Statement(CppSQLite3Statement&& other) noexcept;
    CppSQLite3Statement& operator=(CppSQLite3Statement&& other);
    CppSQLite3Statement(const CppSQLite3Statement&) = delete;
    CppSQLite3Statement& operator=(const CppSQLite3Statement&) = delete;
    // Finalizes the statement; swallows any error.
    virtual ~CppSQLite3Statement();

    // Steps once, expects completion (SQLITE_DONE), resets and returns sqlite3_changes. Throws 1000 "Database not
    // open" without a connection, 1000 "Null Virtual Machine pointer" without a statement; when the step gives
    // anything else (a row included) resets and throws with the reset's code and the connection's message, so a
    // SELECT that yields a row throws code 0 ("SQLITE_OK").
    int execDML();

    // Resets the statement (bindings stay) and steps it once, for a SELECT with bound parameters: the query is
    // positioned on the first row or atEnd. The query does not own the statement: this object must outlive it, and
    // the next execQuery/execDML/reset starts over. A step failure resets the statement and throws with the
    // reset's code and the connection's message. Throws as execDML without a connection or statement.
    CppSQLite3Query execQuery();

    // Bind parameter `param` (1-based). The text is UTF-8 up to its NUL and copied by SQLite before the call
    // returns; a null text binds NULL. Throw "Null Virtual Machine pointer" without a statement, and SQLite's code
    // with "Error binding string param" / "Error binding int param" / "Error binding int64 param" on failure.
    void bindText(int param, const char* value);
    void bindText(int param, const QByteArray& utf8);  // bound with its length; a null array binds NULL
    void bindText(int param, const QString& value);    // bound as UTF-8; a null QString binds the empty text
    // Binds the bytes themselves, without a copy (a null array binds the empty text): SQLite and what it calls
    // (FTS and its tokenizer, the SQL functions) read them where they are. REQUIRES: `utf8` is neither changed nor
    // freed while the statement may still be stepped with this binding (until it is bound again).
    void bindTextNoCopy(int param, const QByteArray& utf8);
    void bindInt(int param, int value);
    void bindInt64(int param, qint64 value);
    void bindNull(int param);

    // Resets the statement when one is held (bindings stay); a failing reset throws with its code and the
    // connection's message.
    void reset();
    // Finalizes the statement when one is held; the statement pointer is cleared before a failure throws.
    void finalize();
    // Throws 1000 "Null Virtual Machine pointer" when no statement is held.
    void checkVM() const;
    // Throws 1000 "Database not open" when the statement's connection is not (or no longer) open.
    void checkDB() const;

    // True while a statement is held on an open connection.
    bool isValid() const;

private:
    sqlite3_stmt* liveStmt() const;  // the statement, or null when none is held or its connection was closed

    CppSQLite3ConnectionRef m_conn;
    sqlite3_stmt* m_stmt = nullptr;
};
