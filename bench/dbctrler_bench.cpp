// Workloads of the drive index controller, each on a fresh encrypted database in a temporary folder:
//   InsertDocs/N       insert N documents with a few words of text, committing every 300 writes as the signal asks
//   LoadMTimes/N       read the identifier-to-time table of a database holding N documents
//   RenameFolder/N     move a folder of 1000 documents inside a database holding N documents (and back)
#include "common/dbctrler.h"

#include "common/docfile.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

CDocFile makeDoc(int i, const QString& folder) {
    CDocFile doc(1700000000 + i, QStringLiteral("C:\\%1\\doc%2.txt").arg(folder).arg(i), QStringLiteral("txt"), false);
    doc.setText(QStringLiteral("benchmark document %1 with a handful of ordinary words").arg(i));
    return doc;
}

struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<CDBCtrler> ctrler;

    explicit Fixture(int docs) {
        ctrler = std::make_unique<CDBCtrler>(nullptr, QStringLiteral("C:\\"), dir.path() + QStringLiteral("\\C.db"));
        ctrler->init();
        for (int i = 0; i < docs; ++i) insert(makeDoc(i, i < 1000 ? QStringLiteral("moved") : QStringLiteral("rest")));
        ctrler->flush();
    }
    void insert(const CDocFile& doc) {
        ctrler->insertDoc(doc);
        if (ctrler->pendingWrites() > CDBCtrler::kCommitBatch) ctrler->onCommit();
    }
};

void InsertDocs(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Fixture f(0);
        state.ResumeTiming();
        for (int i = 0; i < n; ++i) f.insert(makeDoc(i, QStringLiteral("docs")));
        f.ctrler->flush();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(InsertDocs)->Arg(10000)->Unit(benchmark::kMillisecond);

void LoadMTimes(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        QHash<kr::DocId, qint64> mtimes;
        f.ctrler->loadMTimes(mtimes);
        benchmark::DoNotOptimize(mtimes.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(LoadMTimes)->Arg(100000)->Unit(benchmark::kMillisecond);

void RenameFolder(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    bool there = false;
    for (auto _ : state) {
        f.ctrler->renamePath(there ? QStringLiteral("C:\\elsewhere") : QStringLiteral("C:\\moved"),
                             there ? QStringLiteral("C:\\moved") : QStringLiteral("C:\\elsewhere"));
        there = !there;
    }
}
BENCHMARK(RenameFolder)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the controllers' commit timers need an event dispatcher
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
