/*
 * Wraps one prepared SQLite statement: the constructor compiles it, bind fills parameters, next
 * steps through rows and the value readers read the current row; failures become
 * CppSQLite3Exception.
 */
#include "gui/boundquery.h"

#include "common/cppsqlite3db.h"

#include <sqlite3.h>

CBoundQuery::CBoundQuery(const CppSQLite3DB& db, const QByteArray& sql) : m_db(db.handle()) {
    db.checkDB();
    // The statement is finalized and cleared before throwing because the destructor never runs for
    // a constructor that throws.
    const int rc = sqlite3_prepare_v2(m_db, sql.constData(), int(sql.size()), &m_stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        fail(rc);
    }
}

CBoundQuery::~CBoundQuery() { finalize(); }

void CBoundQuery::finalize() {
    if (m_stmt) sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
}

void CBoundQuery::fail(int code) const { throw CppSQLite3Exception(code, sqlite3_errmsg(m_db)); }

void CBoundQuery::bind(int param, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the text, which the local UTF-8 buffer requires since it
    // dies on return.
    const int rc = sqlite3_bind_text(m_stmt, param, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding string param");
}

void CBoundQuery::bind(int param, qint64 value) {
    const int rc = sqlite3_bind_int64(m_stmt, param, value);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding int64 param");
}

bool CBoundQuery::next() {
    if (!m_stmt) throw CppSQLite3Exception(CppSQLite3Exception::kLayerError, "Null Virtual Machine pointer");
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(rc);
}

qint64 CBoundQuery::int64Value(int column) const { return sqlite3_column_int64(m_stmt, column); }

QString CBoundQuery::stringValue(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    // The length comes from sqlite3_column_bytes, so zero bytes inside the text are kept.
    return text ? QString::fromUtf8(text, sqlite3_column_bytes(m_stmt, column)) : QString();
}
