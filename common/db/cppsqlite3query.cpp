/*
 * Walks the rows of one prepared statement: whoever made the query has already stepped it once,
 * advance() steps again, and the getters read the current row. An owned statement is handed to the
 * shared connection record with adopt() and taken back with release() right before each finalize;
 * a borrowed one stays with its CppSQLite3Statement and is only reset. Every access first goes
 * through checkedStmt, which also treats a connection whose handle a close has cleared as holding
 * no statement.
 */
#include "common/db/cppsqlite3query.h"

#include <sqlite3.h>

#include <QString>
#include <cstring>
#include <utility>

#include "common/db/cppsqlite3exception.h"

namespace {

[[noreturn]] void throwLayer(const char* detail) {
    throw CppSQLite3Exception(CppSQLite3Exception::kLayerError, detail);
}

}  // namespace

CppSQLite3Query::CppSQLite3Query() = default;

CppSQLite3Query::CppSQLite3Query(CppSQLite3ConnectionRef conn, sqlite3_stmt* stmt, bool eof, bool ownsStatement)
    : m_conn(std::move(conn)),
      m_stmt(stmt),
      m_eof(eof),
      m_cols(stmt ? sqlite3_column_count(stmt) : 0),
      m_ownsStmt(ownsStatement),
      m_emptyText(m_conn && !stmt) {
    // Only owned statements are adopted here; a borrowed one was already adopted by the statement
    // object that owns it.
    if (m_conn && m_ownsStmt) m_conn->adopt(m_stmt);
}

// The source is left without a statement and at its end, so its destructor's finalize returns at
// once.
CppSQLite3Query::CppSQLite3Query(CppSQLite3Query&& other) noexcept
    : m_conn(std::move(other.m_conn)),
      m_stmt(std::exchange(other.m_stmt, nullptr)),
      m_eof(std::exchange(other.m_eof, true)),
      m_cols(std::exchange(other.m_cols, 0)),
      m_ownsStmt(std::exchange(other.m_ownsStmt, false)),
      m_emptyText(std::exchange(other.m_emptyText, false)) {}

CppSQLite3Query& CppSQLite3Query::operator=(CppSQLite3Query&& other) {
    if (this != &other) {
        try {
            // The statement held so far is ended before the other's is taken, so it is not left
            // prepared.
            finalize();
        } catch (const CppSQLite3Exception&) {
            // The old statement is gone either way; its error belongs to no caller.
        }
        m_conn = std::move(other.m_conn);
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_eof = std::exchange(other.m_eof, true);
        m_cols = std::exchange(other.m_cols, 0);
        m_ownsStmt = std::exchange(other.m_ownsStmt, false);
        m_emptyText = std::exchange(other.m_emptyText, false);
    }
    return *this;
}

CppSQLite3Query::~CppSQLite3Query() {
    try {
        finalize();
    } catch (const CppSQLite3Exception&) {
    }
}

sqlite3_stmt* CppSQLite3Query::checkedStmt() const {
    // A null handle means the connection was closed, which already finalized the statement, so
    // m_stmt must not be touched.
    if (!m_stmt || !m_conn || !m_conn->handle) throwLayer("Null Virtual Machine pointer");
    return m_stmt;
}

sqlite3_stmt* CppSQLite3Query::checkedField(int field) const {
    sqlite3_stmt* stmt = checkedStmt();
    // With 3 columns, indexes 0 to 2 pass; with 0 columns every index throws.
    if (field < 0 || field > m_cols - 1) throwLayer("Invalid field index requested");
    return stmt;
}

bool CppSQLite3Query::atEnd() const {
    // A query made from a text that compiled to no statement (empty, or only a comment) has no rows.
    if (!m_stmt && m_emptyText) return true;
    // A default-made or finalized query throws here rather than reporting its end.
    checkedStmt();
    return m_eof;
}

void CppSQLite3Query::advance() {
    sqlite3_stmt* stmt = checkedStmt();
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) {
        m_eof = true;
    } else if (rc == SQLITE_ROW) {
        m_eof = false;
    } else if (!m_ownsStmt) {
        // A borrowed statement stays with its owner, ready to be bound and run again.
        const int resetRc = sqlite3_reset(stmt);
        m_stmt = nullptr;
        m_eof = true;
        throw CppSQLite3Exception(resetRc, sqlite3_errmsg(m_conn->handle));
    } else {
        // Taken back from the connection record first; sqlite3_finalize likewise returns the
        // failed step's code.
        m_conn->release(stmt);
        const int finalRc = sqlite3_finalize(stmt);
        m_stmt = nullptr;
        throw CppSQLite3Exception(finalRc, sqlite3_errmsg(m_conn->handle));
    }
}

int CppSQLite3Query::fieldCount() const {
    checkedStmt();
    return m_cols;
}

int CppSQLite3Query::fieldIndex(const char* name) const {
    sqlite3_stmt* stmt = checkedStmt();
    if (name) {
        // When two columns share a name, the first one wins.
        for (int i = 0; i < m_cols; ++i) {
            const char* column = sqlite3_column_name(stmt, i);
            if (column && std::strcmp(name, column) == 0) return i;
        }
    }
    throwLayer("Invalid field name requested");
}

bool CppSQLite3Query::fieldIsNull(int field) const {
    return sqlite3_column_type(checkedField(field), field) == SQLITE_NULL;
}

qint64 CppSQLite3Query::int64Value(int field, qint64 nullValue) const {
    sqlite3_stmt* stmt = checkedField(field);
    // NULL is tested first because sqlite3_column_int64 would read it as 0; a caller can pass -1
    // to tell the two apart.
    return sqlite3_column_type(stmt, field) == SQLITE_NULL ? nullValue : sqlite3_column_int64(stmt, field);
}

int CppSQLite3Query::intValue(int field, int nullValue) const {
    sqlite3_stmt* stmt = checkedField(field);
    return sqlite3_column_type(stmt, field) == SQLITE_NULL ? nullValue : sqlite3_column_int(stmt, field);
}

const char* CppSQLite3Query::textValue(int field, const char* nullValue) const {
    sqlite3_stmt* stmt = checkedField(field);
    if (sqlite3_column_type(stmt, field) == SQLITE_NULL) return nullValue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, field));
    return text ? text : nullValue;  // null here only when SQLite ran out of memory
}

QString CppSQLite3Query::stringValue(int field) const {
    sqlite3_stmt* stmt = checkedField(field);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, field));
    // There is no type check: a NULL column yields a null pointer and so the empty QString. The
    // byte count is taken after the text conversion, so it measures the UTF-8 form.
    return text ? QString::fromUtf8(text, sqlite3_column_bytes(stmt, field)) : QString();
}

void CppSQLite3Query::finalize() {
    // State is cleared before anything can throw, so a second call, the destructor or a
    // move-assignment does nothing more.
    sqlite3_stmt* stmt = m_stmt;
    const bool live = stmt && m_conn && m_conn->handle;
    m_stmt = nullptr;
    m_eof = true;
    if (!live) return;
    if (!m_ownsStmt) {
        // A borrowed statement goes back to its owner ready to be bound again; its errors were reported by the
        // steps that met them.
        if (m_conn->holds(stmt)) sqlite3_reset(stmt);  // a statement object that died first took it along
        return;
    }
    m_conn->release(stmt);
    const int rc = sqlite3_finalize(stmt);
    // m_stmt is already null, so this failure cannot lead to a second finalize.
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(m_conn->handle));
}
