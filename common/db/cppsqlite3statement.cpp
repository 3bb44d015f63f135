/*
 * Holds one prepared statement for its whole life: the constructor hands it to the shared
 * connection record with adopt(), and finalize() takes it back with release() before
 * sqlite3_finalize. liveStmt() hides the statement once a close has cleared the connection's
 * handle, so every operation treats that case as holding none. Binds fill the parameters; then
 * execDML steps to completion and resets, or execQuery steps once and lends the statement to a
 * CppSQLite3Query that resets it when done.
 */
#include "common/db/cppsqlite3statement.h"

#include <sqlite3.h>

#include <QByteArray>
#include <QString>
#include <utility>

#include "common/db/cppsqlite3exception.h"

namespace {

[[noreturn]] void throwLayer(const char* detail) {
    throw CppSQLite3Exception(CppSQLite3Exception::kLayerError, detail);
}

}  // namespace

CppSQLite3Statement::CppSQLite3Statement() = default;

CppSQLite3Statement::CppSQLite3Statement(CppSQLite3ConnectionRef conn, sqlite3_stmt* stmt)
    : m_conn(std::move(conn)), m_stmt(stmt) {
    if (m_conn) m_conn->adopt(m_stmt);
}

// The source holds no statement afterwards, so its destructor does nothing.
CppSQLite3Statement::CppSQLite3Statement(CppSQLite3Statement&& other) noexcept
    : m_conn(std::move(other.m_conn)), m_stmt(std::exchange(other.m_stmt, nullptr)) {}

CppSQLite3Statement& CppSQLite3Statement::operator=(CppSQLite3Statement&& other) {
    if (this != &other) {
        try {
            // The statement held so far is ended before the other's is taken.
            finalize();
        } catch (const CppSQLite3Exception&) {
            // The old statement is gone either way; its error belongs to no caller.
        }
        m_conn = std::move(other.m_conn);
        m_stmt = std::exchange(other.m_stmt, nullptr);
    }
    return *this;
}

CppSQLite3Statement::~CppSQLite3Statement() {
    try {
        finalize();
    } catch (const CppSQLite3Exception&) {
    }
}

// The handle is checked before the statement is used, since a closed connection has already
// finalized it.
sqlite3_stmt* CppSQLite3Statement::liveStmt() const { return m_conn && m_conn->handle ? m_stmt : nullptr; }

bool CppSQLite3Statement::isValid() const { return liveStmt() != nullptr; }

void CppSQLite3Statement::checkDB() const {
    if (!m_conn || !m_conn->handle) throwLayer("Database not open");
}

void CppSQLite3Statement::checkVM() const {
    if (!liveStmt()) throwLayer("Null Virtual Machine pointer");
}

int CppSQLite3Statement::execDML() {
    // The connection is checked first, so a closed one reports "Database not open" rather than a
    // missing statement.
    checkDB();
    checkVM();
    sqlite3* db = m_conn->handle;
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_DONE) {
        const int changes = sqlite3_changes(db);
        const int resetRc = sqlite3_reset(m_stmt);
        if (resetRc != SQLITE_OK) throw CppSQLite3Exception(resetRc, sqlite3_errmsg(db));
        return changes;
    }
    // The reset returns the failed step's code for the exception and leaves the statement ready to
    // run again with its bindings.
    const int resetRc = sqlite3_reset(m_stmt);
    throw CppSQLite3Exception(resetRc, sqlite3_errmsg(db));
}

CppSQLite3Query CppSQLite3Statement::execQuery() {
    checkDB();
    checkVM();
    sqlite3* db = m_conn->handle;
    // This restarts a statement that an earlier query left partway through its rows.
    sqlite3_reset(m_stmt);  // the result of the previous run was reported then
    const int rc = sqlite3_step(m_stmt);
    // The query borrows the statement (ownsStatement false); SQLITE_DONE makes it report its end
    // at once.
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return CppSQLite3Query(m_conn, m_stmt, rc == SQLITE_DONE, false);
    const int resetRc = sqlite3_reset(m_stmt);
    throw CppSQLite3Exception(resetRc, sqlite3_errmsg(db));
}

void CppSQLite3Statement::bindText(int param, const char* value) {
    checkVM();
    // Length -1 reads up to the NUL, and SQLITE_TRANSIENT makes SQLite copy the text, so the
    // caller's buffer may change after return.
    const int rc = sqlite3_bind_text(m_stmt, param, value, -1, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding string param");
}

void CppSQLite3Statement::bindText(int param, const QByteArray& utf8) {
    checkVM();
    // A null array binds NULL; an empty one binds the empty text.
    const char* data = utf8.isNull() ? nullptr : utf8.constData();
    // The length comes from size(), so a text with embedded NUL bytes is bound whole rather than
    // cut at the first NUL.
    const int rc = sqlite3_bind_text64(m_stmt, param, data, sqlite3_uint64(utf8.size()), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding string param");
}

void CppSQLite3Statement::bindTextNoCopy(int param, const QByteArray& utf8) {
    checkVM();
    // With its NUL counted, SQLite knows the text is terminated and hands its consumers these very bytes.
    const char* data = utf8.isNull() ? "" : utf8.constData();
    // For "abc" the length passed is 4. A null array uses the literal "" (length 1), which lives
    // for the whole program as SQLITE_STATIC needs.
    const int rc = sqlite3_bind_text64(m_stmt, param, data, sqlite3_uint64(utf8.size()) + 1, SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding string param");
}

void CppSQLite3Statement::bindText(int param, const QString& value) {
    // A QString binds text even when null: only the byte-array and pointer forms bind NULL.
    const QByteArray utf8 = value.toUtf8();
    // The substitution keeps a null QString out of the byte-array form, which would bind NULL.
    bindText(param, utf8.isNull() ? QByteArray("") : utf8);
}

void CppSQLite3Statement::bindInt(int param, int value) {
    checkVM();
    const int rc = sqlite3_bind_int(m_stmt, param, value);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding int param");
}

void CppSQLite3Statement::bindInt64(int param, qint64 value) {
    checkVM();
    const int rc = sqlite3_bind_int64(m_stmt, param, value);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding int64 param");
}

void CppSQLite3Statement::bindNull(int param) {
    checkVM();
    const int rc = sqlite3_bind_null(m_stmt, param);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding null param");
}

void CppSQLite3Statement::reset() {
    sqlite3_stmt* stmt = liveStmt();
    // Unlike the binds, a missing statement or a closed connection is no error here.
    if (!stmt) return;
    const int rc = sqlite3_reset(stmt);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(m_conn->handle));
}

void CppSQLite3Statement::finalize() {
    sqlite3_stmt* stmt = liveStmt();
    m_stmt = nullptr;  // a statement of a closed connection was finalized by the close
    if (!stmt) return;
    // Taken back from the connection record first; sqlite3_finalize returns the code of the
    // statement's last failed step, if any.
    m_conn->release(stmt);
    const int rc = sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(m_conn->handle));
}
