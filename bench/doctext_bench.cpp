// Document text through the hand-off: CDocFile::extractText -> KRDHelper2 (from the application folder) -> block
// -> text, as the indexer and the window obtain it.
//
// Workloads:
//   folder      every regular file under --folder DIR (e.g. the pdf tier of ../shared/bench/make-corpus.sh), mapped
//               as drive C:, with 1 and 8 requests at a time (--jobs 1,8): seconds, documents/s, MB of text,
//               documents without text, p50/p95 per document, peak memory of the largest helper
//   BM_TinyRoundTrip   (without --folder, Google Benchmark) one small RTF document through the whole hand-off:
//               the fixed cost of a helper start, the block and the engines
// Usage: doctext_bench [--folder DIR [--jobs 1,8] [--limit N] [--list-empty]] [Google Benchmark options]
//   --list-empty names the documents that gave no text on a second try as well.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/documents/docfile.h"
#include "common/documents/outsidein.h"
#include "platform/drivetable.h"
#include "platform/memory.h"
#include "platform/paths.h"

namespace {

struct Item {
    QString windows, extension;
    qint64 bytes = 0;
};

std::vector<Item> collect(const QString& dir, int limit) {
    std::vector<Item> items;
    for (QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        it.next();
        const QFileInfo& info = it.fileInfo();
        const QString windows = platform::toWindowsPath(info.absoluteFilePath());
        if (windows.isEmpty()) continue;
        items.push_back({windows, info.suffix().toLower(), info.size()});
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.windows < b.windows; });
    if (limit > 0 && int(items.size()) > limit) items.resize(std::size_t(limit));
    return items;
}

void runFolder(const QString& folder, const QList<int>& jobs, int limit, bool listEmpty) {
    platform::CDriveTable::setInstance(platform::parseDriveList("C=" + folder));
    prepareOutsideIn();
    const std::vector<Item> items = collect(folder, limit);
    qint64 inputBytes = 0;
    for (const Item& i : items) inputBytes += i.bytes;
    std::printf("%zu documents, %.1f MB, helper %s/KRDHelper2\n", items.size(), inputBytes / 1e6,
                qPrintable(CDocFile::helperDir()));
    std::printf(
        "| requests at a time | seconds | documents/s | text MB | documents without text | p50 ms | p95 ms |"
        " largest helper peak MiB |\n|---|---|---|---|---|---|---|---|\n");
    for (const int threads : jobs) {
        std::vector<double> latency(items.size());
        std::vector<char> gotText(items.size(), 0);
        std::atomic<std::size_t> next{0};
        std::atomic<qint64> textBytes{0};
        std::atomic<int> empty{0};
        QElapsedTimer wall;
        wall.start();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                for (std::size_t i = next++; i < items.size(); i = next++) {
                    QElapsedTimer one;
                    one.start();
                    CDocFile doc(0, items[i].windows, items[i].extension, false);
                    if (doc.extractText()) {
                        textBytes += doc.text().toUtf8().size();
                        gotText[i] = 1;
                    } else {
                        ++empty;
                    }
                    latency[i] = one.nsecsElapsed() / 1e6;
                }
            });
        for (std::thread& w : workers) w.join();
        const double seconds = wall.nsecsElapsed() / 1e9;
        std::sort(latency.begin(), latency.end());
        const auto at = [&](double q) {
            return latency.empty() ? 0.0 : latency[std::size_t(q * (latency.size() - 1))];
        };
        std::printf("| %d | %.1f | %.1f | %.1f | %d | %.0f | %.0f | %.0f |\n", threads, seconds, items.size() / seconds,
                    textBytes.load() / 1e6, empty.load(), at(0.5), at(0.95),
                    platform::childrenPeakMemory() / 1048576.0);
        // Helpers ended from outside (another program on this machine ending helpers by name) also give no text:
        // a second, untimed try of those documents tells them from documents that have none.
        int stillEmpty = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (gotText[i]) continue;
            CDocFile doc(0, items[i].windows, items[i].extension, false);
            if (doc.extractText()) continue;
            ++stillEmpty;
            if (listEmpty) std::printf("  no text: %s\n", qPrintable(items[i].windows));
        }
        std::printf("  documents without text on a second try: %d\n", stillEmpty);
        std::fflush(stdout);
    }
}

}  // namespace

static void BM_TinyRoundTrip(benchmark::State& state) {
    QTemporaryDir dir;
    platform::CDriveTable::setInstance(platform::parseDriveList("C=" + dir.path()));
    QFile file(dir.filePath("tiny.rtf"));
    file.open(QIODevice::WriteOnly);
    file.write("{\\rtf1\\ansi\\ansicpg1252 A tiny document: a few words to find again, nothing more.\\par}");
    file.close();
    for (auto _ : state) {
        CDocFile doc(0, "C:\\tiny.rtf", "rtf", false);
        if (!doc.extractText()) state.SkipWithError("no text");
    }
}
BENCHMARK(BM_TinyRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString folder;
    QList<int> jobs{1, 8};
    int limit = 0;
    bool listEmpty = false;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == "--folder" && i + 1 < argc) {
            folder = QString::fromLocal8Bit(argv[++i]);
        } else if (a == "--jobs" && i + 1 < argc) {
            jobs.clear();
            for (const QString& j : QString::fromLocal8Bit(argv[++i]).split(',')) jobs << j.toInt();
        } else if (a == "--list-empty") {
            listEmpty = true;
        } else if (a == "--limit" && i + 1 < argc) {
            limit = QString::fromLocal8Bit(argv[++i]).toInt();
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (!folder.isEmpty()) {
        runFolder(QFileInfo(folder).absoluteFilePath(), jobs, limit, listEmpty);
        return 0;
    }
    int n = int(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
