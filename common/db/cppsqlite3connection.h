// The link between a connection and the statements and queries prepared on it through the layer.
// CppSQLite3DB owns one of these per open handle. Statements and queries register the statements they own here and
// unregister them when they finalize them. close() finalizes whatever is still registered (SQLite's own
// statements, such as those of FTS tables, are not ours to finalize) and clears `handle`; statement and query
// objects that outlive the close see the null handle and no longer touch their (already finalized) statements.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

class CppSQLite3Connection {
public:
    explicit CppSQLite3Connection(sqlite3* db) : handle(db) {}

    // Registers / unregisters a statement owned by a statement or query object. Thread-safe.
    void adopt(sqlite3_stmt* stmt);
    void release(sqlite3_stmt* stmt);
    // True while stmt is registered (its owner has not finalized it). Thread-safe.
    bool holds(sqlite3_stmt* stmt);
    // Unregisters and returns every registered statement. Thread-safe.
    std::vector<sqlite3_stmt*> takeAll();

    // The connection; null once closed. Written only by the owning CppSQLite3DB.
    sqlite3* handle = nullptr;

private:
    std::mutex m_mutex;
    std::unordered_set<sqlite3_stmt*> m_stmts;  // guarded by m_mutex
};

using CppSQLite3ConnectionRef = std::shared_ptr<CppSQLite3Connection>;
