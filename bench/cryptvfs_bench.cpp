// Cost of page encryption: the same inserts and scans on a plain and on a keyed database, both through the shim,
// with the pragmas of the index databases (WAL, no sync, checkpoint every 4096 pages).
#include "common/cryptvfs.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QTemporaryDir>

#include <cstring>
#include <string>

namespace {

const char kKey[] = "k0R!v";

// Mode 0: plain, 1: keyed, 2: plain without the memory map (what a keyed file gives up).
enum Mode { kPlain = 0, kKeyed = 1, kPlainNoMmap = 2 };
const char* const kModeNames[] = {"plain", "keyed", "plain, no mmap"};

sqlite3* openBenchDb(const QString& path, int mode)
{
    const bool keyed = mode == kKeyed;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kr::crypt::vfsName());
    if (keyed)
        kr::crypt::setKey(db, kKey, int(std::strlen(kKey)));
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
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT sum(length(txt)) FROM files", -1, &st, nullptr);
        sqlite3_step(st);
        total += sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    benchmark::DoNotOptimize(total);
    state.SetLabel(kModeNames[mode]);
}
BENCHMARK(BM_ColdScan)->Arg(kPlain)->Arg(kKeyed)->Arg(kPlainNoMmap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
