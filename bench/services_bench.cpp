// Shared services on the hot paths of the enumerators and the indexer.
// Workloads:
//   BM_LogCall          one CLog::log call (rows batched in memory, a short transaction per 3000 rows)
//   BM_RuleMatch        CIndexRule::match of a path against a type-2 rule with 16 folders
//   BM_CachedRule       CConfigDB::getExtRule from the cache, as every file's extension is looked up
//   BM_StatusBlockOpen  opening and closing the status block, as the service does every 2 seconds
#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include "common/documents/memeryshare.h"
#include "common/log.h"
#include "common/settings/configdb.h"
#include "common/settings/indexrule.h"

static void BM_LogCall(benchmark::State& state) {
    QTemporaryDir dir;
    CLog log(dir.filePath("KRSLog.db"));
    const QString line = QStringLiteral("Indexed C:\\Users\\ann\\Documents\\report.pdf");
    for (auto _ : state) log.log(line);
}
BENCHMARK(BM_LogCall);

static void BM_RuleMatch(benchmark::State& state) {
    QStringList folders;
    for (int i = 0; i < 16; ++i) folders << QStringLiteral("C:\\Excluded\\Folder%1").arg(i);
    const CIndexRule rule(2, folders);
    const QString path = QStringLiteral("c:\\users\\ann\\documents\\projects\\report.pdf");
    for (auto _ : state) benchmark::DoNotOptimize(rule.match(path));
}
BENCHMARK(BM_RuleMatch);

static void BM_CachedRule(benchmark::State& state) {
    QTemporaryDir dir;
    CConfigDB config(dir.filePath("config.db"), dir.path());
    const QString ext = QStringLiteral(".pdf");
    for (auto _ : state) benchmark::DoNotOptimize(config.getExtRule(ext));
}
BENCHMARK(BM_CachedRule);

static void BM_StatusBlockOpen(benchmark::State& state) {
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    for (auto _ : state) {
        CMemeryShare block(CMemeryShare::StatusBlock, QStringLiteral("Global\\kr_bench_status"));
        benchmark::DoNotOptimize(block.view());
    }
}
BENCHMARK(BM_StatusBlockOpen);

BENCHMARK_MAIN();
