/*
 * Tracks which statements on a connection are still owned by statement or query objects, with
 * every access under the mutex so other threads and close() can share it.
 */
#include "common/db/cppsqlite3connection.h"

void CppSQLite3Connection::adopt(sqlite3_stmt* stmt) {
    if (!stmt) return;
    std::lock_guard lock(m_mutex);
    m_stmts.insert(stmt);
}

void CppSQLite3Connection::release(sqlite3_stmt* stmt) {
    std::lock_guard lock(m_mutex);
    m_stmts.erase(stmt);
}

bool CppSQLite3Connection::holds(sqlite3_stmt* stmt) {
    std::lock_guard lock(m_mutex);
    return m_stmts.count(stmt) != 0;
}

// Copying and clearing under one lock means a concurrent release() either ran first and is absent,
// or runs after and finds nothing.
std::vector<sqlite3_stmt*> CppSQLite3Connection::takeAll() {
    std::lock_guard lock(m_mutex);
    std::vector<sqlite3_stmt*> all(m_stmts.begin(), m_stmts.end());
    m_stmts.clear();
    return all;
}
