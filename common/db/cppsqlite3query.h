// A forward-only result cursor, returned by value from CppSQLite3DB::execQuery.
#pragma once

#include <QtGlobal>

#include "common/db/cppsqlite3connection.h"

class QString;
struct sqlite3_stmt;

// Positioned on the first row when made (atEnd() is true at once for a query without rows). Owns the statement
// when it comes from CppSQLite3DB::execQuery and finalizes it when it dies; one from CppSQLite3Statement::execQuery
// borrows the statement (which must outlive the query's use; a query whose statement object died first may only be
// destroyed) and resets it when it dies. Move-only.
// Thread rules: like its connection, used by one thread at a time; a close of the connection finalizes the
// statement, after which the query acts as one without a statement.
// Every failure throws CppSQLite3Exception; every operation but finalize() first throws 1000 "Null Virtual Machine
// pointer" when no statement is held.
class CppSQLite3Query {
public:
    CppSQLite3Query();
    CppSQLite3Query(CppSQLite3ConnectionRef conn, sqlite3_stmt* stmt, bool eof, bool ownsStatement);
    CppSQLite3Query(CppSQLite3Query&& other) noexcept;
    CppSQLite3Query& operator=(CppSQLite3Query&& other);
    CppSQLite3Query(const CppSQLite3Query&) = delete;
    CppSQLite3Query& operator=(const CppSQLite3Query&) = delete;
    // As finalize(), swallowing any error.
    virtual ~CppSQLite3Query();

    // True once the rows are exhausted; true at once for a query of a text that compiled to no statement (an empty
    // text, or only a comment).
    bool atEnd() const;
    // Steps to the next row; SQLITE_DONE sets atEnd(). Any other result finalizes an owned statement (a borrowed one
    // is reset, staying with its owner) and throws with that call's code and the connection's message; the query
    // then holds no statement.
    void advance();

    // Number of result columns (taken when the query was made).
    int fieldCount() const;
    // Index of the column named exactly (byte-wise) `name`; throws 1000 "Invalid field name requested" for a null
    // or unknown name.
    int fieldIndex(const char* name) const;
    // True when the current row's column holds NULL. Index checks as for the getters.
    bool fieldIsNull(int field) const;

    // The current row's column `field`; the given value when it is NULL. Throw 1000 "Invalid field index requested"
    // for an index < 0 or >= fieldCount(). The text pointer stays valid until the next advance() or finalize().
    qint64 int64Value(int field, qint64 nullValue = 0) const;
    int intValue(int field, int nullValue = 0) const;
    const char* textValue(int field, const char* nullValue = "") const;
    // textValue decoded from UTF-8 (NULL gives the empty text).
    QString stringValue(int field) const;

    // Finalizes the statement when the query owns it (the statement pointer is cleared before a failure throws);
    // resets a statement borrowed from CppSQLite3Statement::execQuery so that it can be bound again.
    void finalize();

private:
    sqlite3_stmt* checkedStmt() const;            // throws "Null Virtual Machine pointer"
    sqlite3_stmt* checkedField(int field) const;  // also checks the index

    CppSQLite3ConnectionRef m_conn;
    sqlite3_stmt* m_stmt = nullptr;
    bool m_eof = true;
    int m_cols = 0;
    bool m_ownsStmt = false;
    bool m_emptyText = false;  // made from a text that compiled to no statement: no rows, atEnd() true
};
