// Writes transactions into an encrypted database until it is killed: each transaction inserts a fixed number of
// rows tagged with its number; after each commit the number is printed on a line of its own.
// Usage: crypt_writer <database> <key> <rows per transaction>
#include "common/db/cryptvfs.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(sqlite3* db, int rc, const char* what)
{
    // SQLITE_ROW and SQLITE_DONE pass because check also wraps sqlite3_step; any other code prints
    // the message and ends the process with 2.
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        std::fprintf(stderr, "%s: %d %s\n", what, rc, sqlite3_errmsg(db));
        std::exit(2);
    }
}

void exec(sqlite3* db, const char* sql) { check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql); }

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: crypt_writer <database> <key> <rows per transaction>\n");
        return 1;
    }
    const int rowsPerTxn = std::atoi(argv[3]);
    sqlite3* db = nullptr;
    check(db, sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kr::crypt::vfsName()), "open");
    // The key is set straight after opening, before any statement reads the file.
    kr::crypt::setKey(db, argv[2], int(std::strlen(argv[2])));
    sqlite3_busy_timeout(db, 60000);
    // The page size only takes effect while the database is still empty; synchronous=OFF makes
    // commits skip syncing.
    exec(db, "PRAGMA page_size=4096");
    exec(db, "PRAGMA synchronous=OFF");
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, "PRAGMA mmap_size=67108864");
    // A checkpoint after every 40 WAL pages, so the main database file is rewritten often while
    // the writer runs.
    exec(db, "PRAGMA wal_autocheckpoint=40");
    exec(db, "CREATE TABLE IF NOT EXISTS t(txn INTEGER, i INTEGER, body TEXT)");
    exec(db, "CREATE INDEX IF NOT EXISTS t_txn ON t(txn)");

    sqlite3_stmt* maxTxn = nullptr;
    check(db, sqlite3_prepare_v2(db, "SELECT coalesce(max(txn), 0) FROM t", -1, &maxTxn, nullptr), "prepare");
    check(db, sqlite3_step(maxTxn), "max");
    // Numbering resumes after the highest transaction already stored; coalesce turns an empty
    // table into 0, so the first transaction is 1.
    long long txn = sqlite3_column_int64(maxTxn, 0);
    sqlite3_finalize(maxTxn);

    sqlite3_stmt* insert = nullptr;
    check(db, sqlite3_prepare_v2(db, "INSERT INTO t(txn, i, body) VALUES (?, ?, ?)", -1, &insert, nullptr), "prepare");
    const std::string padding(300, 'x');
    for (;;) {
        ++txn;
        exec(db, "BEGIN");
        for (int i = 0; i < rowsPerTxn; ++i) {
            // For transaction 7, row 0, the body is "CANARYWORD 7 0 " followed by 300 x, 315
            // bytes; SQLITE_TRANSIENT makes SQLite copy it before body is destroyed.
            const std::string body = "CANARYWORD " + std::to_string(txn) + " " + std::to_string(i) + " " + padding;
            sqlite3_bind_int64(insert, 1, txn);
            sqlite3_bind_int(insert, 2, i);
            sqlite3_bind_text(insert, 3, body.c_str(), int(body.size()), SQLITE_TRANSIENT);
            check(db, sqlite3_step(insert), "insert");
            sqlite3_reset(insert);
        }
        exec(db, "COMMIT");
        // Printed and flushed only after COMMIT returned, so each number the test reads names a
        // committed transaction, even through a pipe's buffering.
        std::printf("%lld\n", txn);
        std::fflush(stdout);
    }
}
