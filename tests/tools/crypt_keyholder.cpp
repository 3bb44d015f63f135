// Holds an encrypted database open through the database layer, as a program of the system does, for a test that
// then searches this process's memory for key material: reads the key as a line on stdin, creates the database
// with it, writes and reads rows through a connection and a copy of it, wipes its own copy of the key, prints
// "ready" and waits, with both connections open, until stdin closes.
// Usage: crypt_keyholder <database>
#include "common/db/cppsqlite3db.h"

#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: crypt_keyholder <database>\n");
        return 1;
    }
    static char key[256];
    std::size_t length = 0;
    while (length + 1 < sizeof key) {
        const ssize_t n = ::read(0, key + length, 1);
        if (n <= 0 || key[length] == '\n')
            break;
        ++length;
    }
    key[length] = '\0';
    try {
        CppSQLite3DB db;
        db.open(argv[1], false, key);
        sodium_memzero(key, sizeof key);
        db.setJournalMode(CppSQLite3DB::kPresetIndex);
        db.execDML("CREATE TABLE t(i INTEGER, body TEXT)");
        db.execDML("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                   "INSERT INTO t SELECT i, printf('%.*c', 500, 'x') FROM n");
        const std::unique_ptr<CppSQLite3DB> copy = db.openCopy();
        if (copy->execQuery("SELECT count(*) FROM t").int64Value(0) != 200 ||
            db.execQuery("SELECT count(*) FROM t").int64Value(0) != 200) {
            std::fprintf(stderr, "rows missing\n");
            return 2;
        }
        std::printf("ready\n");
        std::fflush(stdout);
        char c = 0;
        while (::read(0, &c, 1) > 0) {
        }
    } catch (const CppSQLite3Exception& e) {
        std::fprintf(stderr, "%s\n", e.message());
        return 2;
    }
    return 0;
}
