// Cost of page encryption: the same inserts and scans on a plain and on a keyed database, both through the shim,
// with the pragmas of the index databases (WAL, no sync, checkpoint every 4096 pages); and what a key costs per
// file and per connection.
//
// Workloads:
//   BM_Insert          20,000 rows of about 1 KiB into a new file, plain and keyed
//   BM_ColdScan        every row read by a new connection: plain, keyed, plain without the memory map
//   BM_NewFile         a new keyed file with one table: the built-in key, and a key the user set (one Argon2id
//                      derivation each, as every file has a salt of its own)
//   BM_OpenConnection  a new connection and one query on an existing keyed file, whose keys the process derived
//                      already: the built-in key and a key the user set
#include "common/db/cryptvfs.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QTemporaryDir>

#include <cstring>
#include <string>

namespace {

const char kKey[] = "k0R!v";
const char kUserKey[] = "a key the user set";
const char* const kKeys[] = {kKey, kUserKey};
const char* const kKeyNames[] = {"built-in key", "key the user set"};

// Mode 0: plain, 1: keyed, 2: plain without the memory map (what a keyed file gives up).
enum Mode { kPlain = 0, kKeyed = 1, kPlainNoMmap = 2 };
const char* const kModeNames[] = {"plain", "keyed", "plain, no mmap"};

// A connection through the shim, given `key` when it is not null.
sqlite3* openDb(const QString& path, int flags, const char* key)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, flags, kr::crypt::vfsName());
    if (key)
        kr::crypt::setKey(db, key, int(std::strlen(key)));
    return db;
}

// The first column of the first row of `sql`.
long long scalar(sqlite3* db, const char* sql)
{
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    sqlite3_step(st);
    const long long value = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return value;
}

sqlite3* openBenchDb(const QString& path, int mode)
{
    sqlite3* db = openDb(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, mode == kKeyed ? kKey : nullptr);
    sqlite3_exec(db,
                 "PRAGMA page_size=4096; PRAGMA cache_size=8192; PRAGMA temp_store=MEMORY; PRAGMA synchronous=OFF;"
                 "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=4096;"
                 "CREATE TABLE IF NOT EXISTS files(crc INTEGER PRIMARY KEY, mtime INTEGER, path TEXT, txt TEXT);"
                 "CREATE INDEX IF NOT EXISTS files_path ON files(path);",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, mode == kPlainNoMmap ? "PRAGMA mmap_size=0" : "PRAGMA mmap_size=67108864", nullptr, nullptr,
                 nullptr);
    return db;
}

// Rows of ~1 KiB in transactions of 1000, as the indexer commits them.
void insertRows(sqlite3* db, long long first, int count)
{
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO files VALUES (?, ?, ?, ?)", -1, &st, nullptr);
    std::string text(1000, 'w');
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) {
        const long long id = (first + i) * 2654435761LL % 1000000007LL;  // scattered keys, as CRC-64 ids are
        const std::string path = "C:\\docs\\folder" + std::to_string(id % 97) + "\\file" + std::to_string(id) + ".txt";
        text[i % text.size()] = char('a' + i % 26);
        sqlite3_bind_int64(st, 1, id);
        sqlite3_bind_int(st, 2, i);
        sqlite3_bind_text(st, 3, path.c_str(), int(path.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 4, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
        if (i % 1000 == 999) {
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(st);
}

void BM_Insert(benchmark::State& state)
{
    const int mode = int(state.range(0));
    const int rows = int(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        sqlite3* db = openBenchDb(dir.filePath("C.db"), mode);
        state.ResumeTiming();
        insertRows(db, 0, rows);
        sqlite3_close(db);
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetLabel(kModeNames[mode]);
}
BENCHMARK(BM_Insert)->ArgsProduct({{kPlain, kKeyed}, {20000}})->Unit(benchmark::kMillisecond);

// A full scan from a cold page cache: every page read and (when keyed) decrypted.
void BM_ColdScan(benchmark::State& state)
{
    const int mode = int(state.range(0));
    QTemporaryDir dir;
    const QString path = dir.filePath("C.db");
    sqlite3* setup = openBenchDb(path, mode);
    insertRows(setup, 0, 20000);
    sqlite3_exec(setup, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(setup);
    long long total = 0;
    for (auto _ : state) {
        sqlite3* db = openBenchDb(path, mode);
        total += scalar(db, "SELECT sum(length(txt)) FROM files");
        sqlite3_close(db);
    }
    benchmark::DoNotOptimize(total);
    state.SetLabel(kModeNames[mode]);
}
BENCHMARK(BM_ColdScan)->Arg(kPlain)->Arg(kKeyed)->Arg(kPlainNoMmap)->Unit(benchmark::kMillisecond);

void BM_NewFile(benchmark::State& state)
{
    const char* key = kKeys[state.range(0)];
    QTemporaryDir dir;
    int n = 0;
    for (auto _ : state) {
        sqlite3* db = openDb(dir.filePath(QStringLiteral("new%1.db").arg(n++)), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             key);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE files(crc INTEGER PRIMARY KEY, path TEXT)", nullptr,
                     nullptr, nullptr);
        sqlite3_close(db);
    }
    state.SetLabel(kKeyNames[state.range(0)]);
}
BENCHMARK(BM_NewFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OpenConnection(benchmark::State& state)
{
    const char* key = kKeys[state.range(0)];
    QTemporaryDir dir;
    const QString path = dir.filePath("C.db");
    for (int i = 0; i < 2; ++i) {  // creates the file, then derives its keys in this process
        sqlite3* db = openDb(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, key);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS files(crc INTEGER PRIMARY KEY, path TEXT)",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    long long total = 0;
    for (auto _ : state) {
        sqlite3* db = openDb(path, SQLITE_OPEN_READONLY, key);
        total += scalar(db, "SELECT count(*) FROM files");
        sqlite3_close(db);
    }
    benchmark::DoNotOptimize(total);
    state.SetLabel(kKeyNames[state.range(0)]);
}
BENCHMARK(BM_OpenConnection)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
