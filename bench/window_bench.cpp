// Window benchmark: the two pieces of the result window that grow with a search's size.
//
// Workloads:
//   rows/6000     the result list turns 6000 waiting identifiers into rows (identifier to path, a file-system
//                 query per file, type name and icon from the caches, one insertion block): one generation tick
//   mark/N        the text view marks N hits (10, 10^3, 10^5) of a prefix pattern in a 10 MB document:
//                 the regular-expression scan and the character formats, as showing a selected row does
//   scan/N        the scan alone (findHits), without the formats
// The files of the rows are generated once in a temporary folder (6000 small files on drive C:).
#include "gui/viewer/highlight.h"
#include "gui/viewer/textviewer.h"
#include "gui/window/treewidget.h"
#include "platform/drivetable.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

QApplication* g_app = nullptr;
QTemporaryDir* g_files = nullptr;

void ensureApp() {
    if (g_app) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "window_bench";
    static char* argv[] = {name, nullptr};
    g_app = new QApplication(argc, argv);
}

void ensureFiles() {
    if (g_files) return;
    g_files = new QTemporaryDir;
    QDir().mkpath(g_files->path() + "/docs");
    for (int i = 0; i < 6000; ++i) {
        QFile f(g_files->path() + QStringLiteral("/docs/%1.%2").arg(i).arg(i % 3 ? "txt" : "pdf"));
        if (f.open(QIODevice::WriteOnly)) f.write("report");
    }
    platform::CDriveTable::setInstance(platform::parseDriveList("C=" + g_files->path()));
}

void BM_Rows(benchmark::State& state) {
    ensureApp();
    ensureFiles();
    CTreeWidget tree;
    tree.setPathLookup([](kr::DocId id, QString& path) {
        path = QStringLiteral("C:\\docs\\%1.%2").arg(id).arg(id % 3 ? "txt" : "pdf");
        return true;
    });
    QList<kr::DocId> ids;
    for (int i = 0; i < 6000; ++i) ids.append(i);
    for (auto _ : state) {
        state.PauseTiming();
        tree.clearResults();
        tree.addPendingIds(ids);
        state.ResumeTiming();
        tree.onGenItems(-1);
        tree.onShow();
        if (tree.topLevelItemCount() != 6000) state.SkipWithError("not every identifier became a row");
    }
    state.SetItemsProcessed(state.iterations() * 6000);
}
BENCHMARK(BM_Rows)->Name("rows/6000")->Unit(benchmark::kMillisecond)->UseRealTime();

// 10 MB of text in lines of 64 characters, with `hits` of them holding "report".
QString document(int hits) {
    const int lines = 10 * 1024 * 1024 / 64;
    const QString plain = QStringLiteral("lorem ipsum dolor sit amet consectetur adipiscing elit sed do e\n");
    const QString marked = QStringLiteral("lorem ipsum dolor sit amet report adipiscing elit sed do eiusm\n");
    QString text;
    text.reserve(lines * 64);
    const int every = lines / hits;
    for (int i = 0; i < lines; ++i) text += (i % every == 0 && i / every < hits) ? marked : plain;
    return text;
}

void BM_Mark(benchmark::State& state) {
    ensureApp();
    CTextViewer viewer;
    viewer.setDocumentText(document(int(state.range(0))));
    const QString pattern = kr::gui::buildPattern(true, QStringLiteral("report"));
    for (auto _ : state) {
        const int hits = viewer.setQuery(pattern);
        benchmark::DoNotOptimize(hits);
    }
    state.counters["hits"] = viewer.hitCount();
}
BENCHMARK(BM_Mark)->Name("mark")->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Scan(benchmark::State& state) {
    const QString text = document(int(state.range(0)));
    const QString pattern = kr::gui::buildPattern(true, QStringLiteral("report"));
    for (auto _ : state) benchmark::DoNotOptimize(kr::gui::findHits(text, pattern).size());
}
BENCHMARK(BM_Scan)->Name("scan")->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
