// Workloads of the drive index controller, each on a fresh encrypted database in a temporary folder:
//   InsertDocs/N       insert N documents with a few words of text, committing every 300 writes as the signal asks
//   LoadMTimes/N       read the identifier-to-time table of a database holding N documents
//   RenameFolder/N     move a folder of 1000 documents inside a database holding N documents (and back)
//   UpdateChurn/N/U/M  N documents of about 7.5 KB of words, then U updates of random documents, each with a new
//                      text of the same size (the live text stays the same), committing as the signal asks; then
//                      by M: 0 nothing more, 1 the idle upkeep to its end (compactStep), 2 FTS automerge=8 set
//                      from the start instead, 3 FTS optimize and then the upkeep. Reports the file size after the
//                      updates and at the end, the upkeep's time, and the size of a database built afresh with the
//                      same live texts (end / fresh). The service's case is M = 1.
#include "common/db/dbctrler.h"

#include "common/documents/docfile.h"

#include "common/db/cppsqlite3db.h"
#include "common/db/dbkey.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

namespace {

CDocFile makeDoc(int i, const QString& folder) {
    CDocFile doc(1700000000 + i, QStringLiteral("C:\\%1\\doc%2.txt").arg(folder, QString::number(i)), QStringLiteral("txt"), false);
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

// ---- update churn -----------------------------------------------------------------------------------------

QString churnText(std::mt19937& rng) {
    static const QStringList words = [] {
        const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa", "do", "fi", "gu", "he"};
        std::mt19937 r(5);
        QStringList w;
        for (int i = 0; i < 20000; ++i) {
            QString word;
            for (int k = 0, n = 2 + int(r() % 3); k < n; ++k) word += QLatin1String(syllables[r() % 14]);
            w << word;
        }
        return w;
    }();
    std::uniform_real_distribution<double> u(0.0, 1.0);
    QString text;
    while (text.size() < 7500) {
        const double x = u(rng);
        text += words[int(x * x * (words.size() - 1))];
        text += (rng() % 12 == 0) ? QStringLiteral(".\n") : QStringLiteral(" ");
    }
    return text;
}

// File bytes of a drive database after a checkpoint (the WAL folded in).
qint64 settledBytes(const QString& file) {
    CppSQLite3DB db;
    db.open(QFile::encodeName(file), false, kr::indexDatabaseKey());
    db.setJournalMode(CppSQLite3DB::kPresetIndex);
    db.execDML("PRAGMA wal_checkpoint(TRUNCATE);");
    return db.execQuery("PRAGMA page_count;").int64Value(0) * 4096;
}

void runToEnd(CDBCtrler& c) {
    while (c.compactStep() == CDBCtrler::CompactResult::More) {
    }
}

void UpdateChurn(benchmark::State& state) {
    const int docs = int(state.range(0)), updates = int(state.range(1)), mode = int(state.range(2));
    for (auto _ : state) {
        QTemporaryDir dir;
        const QString file = dir.path() + QStringLiteral("/C.db");
        auto c = std::make_unique<CDBCtrler>(nullptr, QStringLiteral("C:\\"), dir.path() + QStringLiteral("\\C.db"));
        c->init();
        if (mode == 2) {
            CppSQLite3DB db;
            db.open(QFile::encodeName(file), false, kr::indexDatabaseKey());
            db.setJournalMode(CppSQLite3DB::kPresetIndex);
            db.execDML("INSERT INTO files_dic(files_dic) VALUES('automerge=8');");
        }
        std::mt19937 rng(11);
        std::vector<QString> live(static_cast<size_t>(docs), QString());
        auto write = [&](int i, bool update, qint64 mtime) {
            CDocFile doc(mtime, QStringLiteral("C:\\churn\\%1.txt").arg(i), QStringLiteral("txt"), false);
            live[size_t(i)] = churnText(rng);
            doc.setText(live[size_t(i)]);
            doc.prepareIndexText(CDBCtrler::kMaxUnindexedTextLength + 1);
            update ? c->updateDoc(doc) : c->insertDoc(doc);
            if (c->pendingWrites() > CDBCtrler::kCommitBatch) c->onCommit();
        };
        for (int i = 0; i < docs; ++i) write(i, false, 1000);
        for (int k = 0; k < updates; ++k) write(int(rng() % unsigned(docs)), true, 2000 + k);
        c->flush();
        const qint64 afterUpdates = settledBytes(file);
        QElapsedTimer upkeep;
        upkeep.start();
        if (mode == 3) {
            CppSQLite3DB db;
            db.open(QFile::encodeName(file), false, kr::indexDatabaseKey());
            db.setJournalMode(CppSQLite3DB::kPresetIndex);
            db.execDML("INSERT INTO files_dic(files_dic) VALUES('optimize');");
        }
        if (mode == 1 || mode == 3) runToEnd(*c);
        const double upkeepSeconds = upkeep.nsecsElapsed() / 1e9;
        c.reset();
        const qint64 atEnd = settledBytes(file);

        QTemporaryDir freshDir;
        {
            CDBCtrler fresh(nullptr, QStringLiteral("C:\\"), freshDir.path() + QStringLiteral("\\C.db"));
            fresh.init();
            for (int i = 0; i < docs; ++i) {
                CDocFile doc(1000, QStringLiteral("C:\\churn\\%1.txt").arg(i), QStringLiteral("txt"), false);
                doc.setText(live[size_t(i)]);
                fresh.insertDoc(doc);
                if (fresh.pendingWrites() > CDBCtrler::kCommitBatch) fresh.onCommit();
            }
            fresh.flush();
            runToEnd(fresh);
        }
        const qint64 freshBytes = settledBytes(freshDir.path() + QStringLiteral("/C.db"));
        state.counters["after_updates_MB"] = afterUpdates / 1e6;
        state.counters["at_end_MB"] = atEnd / 1e6;
        state.counters["fresh_MB"] = freshBytes / 1e6;
        state.counters["end_over_fresh"] = double(atEnd) / double(freshBytes);
        state.counters["upkeep_s"] = upkeepSeconds;
    }
}
BENCHMARK(UpdateChurn)
    ->ArgsProduct({{2000}, {7500}, {0, 1, 2, 3}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the controllers' commit timers need an event dispatcher
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
