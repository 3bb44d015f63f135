// A read query with bound parameters on a connection of the database layer: the searches bind their MATCH
// texts and identifiers instead of pasting them into SQL. Errors are thrown as CppSQLite3Exception like the
// rest of the layer. Used by one thread at a time, like its connection; must die before the connection closes.
#pragma once

#include <QString>
#include <QtGlobal>

class CppSQLite3DB;
struct sqlite3;
struct sqlite3_stmt;

class CBoundQuery {
public:
    // Prepares `sql` (UTF-8) on `db`. Throws 1000 "Database not open" when the connection is closed, SQLite's code
    // and message when the text does not compile.
    CBoundQuery(const CppSQLite3DB& db, const QByteArray& sql);
    ~CBoundQuery();  // finalizes; never throws
    CBoundQuery(const CBoundQuery&) = delete;
    CBoundQuery& operator=(const CBoundQuery&) = delete;

    // Bind parameter `param` (1-based). Throw SQLite's code on failure.
    void bind(int param, const QString& text);
    void bind(int param, qint64 value);

    // Steps to the next row: true on a row, false at the end. Any other result throws with the step's code and
    // the connection's message.
    bool next();

    // Columns of the current row; NULL reads as 0 or the empty text.
    qint64 int64Value(int column) const;
    QString stringValue(int column) const;

    // Finalizes the statement now (the destructor would do it otherwise).
    void finalize();

private:
    [[noreturn]] void fail(int code) const;

    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};
