// How long the indexer takes to stop while every processor is busy with other work: the indexer's workers run at
// idle priority, so whatever stop waits for in them (a write in progress holding its database's lock, an
// extraction in progress) only moves when the machine has time to spare.
//
// Workload (a timed command): the plain-text documents of --folder DIR (e.g. the text tier of the corpus that
// ../shared/bench/make-corpus.sh builds), or --files N generated documents of --size S bytes, flow through the
// pipeline into a fresh index; once --after documents are done, one busy thread per processor (normal priority)
// starts spinning, and after --load-ms the indexer is stopped. Reported per run: the stop time, and the documents
// done by then. --runs R repeats it on fresh indexes.
// Usage: stop_bench [--folder DIR | --files N --size S] [--after N] [--load-ms MS] [--runs R]
#include "benchdocs.h"
#include "common/documents/docfile.h"
#include "common/settings/configdb.h"
#include "platform/drivetable.h"
#include "platform/paths.h"
#include "service/indexer.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using kr::bench::Doc;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString folder;
    int files = 400, size = 256 * 1024, after = 50, loadMs = 3000, runs = 3;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        const QString next = i + 1 < args.size() ? args[i + 1] : QString();
        if (a == "--folder") folder = QFileInfo(next).absoluteFilePath(), ++i;
        else if (a == "--files") files = next.toInt(), ++i;
        else if (a == "--size") size = next.toInt(), ++i;
        else if (a == "--after") after = next.toInt(), ++i;
        else if (a == "--load-ms") loadMs = next.toInt(), ++i;
        else if (a == "--runs") runs = next.toInt(), ++i;
        else {
            std::fprintf(stderr, "usage: stop_bench [--folder DIR | --files N --size S] [--after N] [--load-ms MS] "
                                 "[--runs R]\n");
            return 2;
        }
    }
    QTemporaryDir work(QDir::tempPath() + "/kr-stop-bench-XXXXXX");
    QString source = folder;
    if (source.isEmpty()) {
        source = work.path() + "/docs";
        kr::bench::generateTextFiles(source, files, size);
    }
    platform::CDriveTable::setInstance({{QChar('C'), source, platform::DriveType::Fixed, "ext4", true}});
    kr::openConfigDb(work.path() + "/config.db");
    kr::setSetting(kr::kSettingExtChanged, "0");
    const std::vector<Doc> docs = kr::bench::collectDocuments(source);
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    std::printf("%zu documents, %u busy threads, stop after %d done and %d ms of load\n", docs.size(), processors,
                after, loadMs);

    std::vector<double> stops;
    for (int run = 0; run < runs; ++run) {
        const QString index = work.path() + QStringLiteral("/index%1").arg(run);
        kr::setSetting(kr::kSettingIndexPath, index);
        auto indexer = std::make_unique<CIndexer>();
        indexer->setStatusBlockName(
            QStringLiteral("Global\\KR_SMT_INDEX_stopbench_%1").arg(QCoreApplication::applicationPid()));
        indexer->setHelperImages({});
        if (!indexer->initDrives()) {
            std::fprintf(stderr, "no drive database could be opened\n");
            return 1;
        }
        indexer->start();
        std::atomic<bool> feeding{true};
        std::thread producer([&] {
            for (const Doc& d : docs) {
                if (!feeding) break;
                indexer->onFileChanged(
                    std::make_shared<CDocFile>(d.mtime, d.windows, QFileInfo(d.windows).suffix(), false));
            }
        });
        const std::uint32_t target = std::uint32_t(std::min<std::size_t>(std::size_t(after), docs.size()));
        while (indexer->done() < target) {
            app.processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::atomic<bool> spin{true};
        std::vector<std::thread> load;
        for (unsigned i = 0; i < processors; ++i)
            load.emplace_back([&] {
                volatile std::uint64_t x = 0;
                while (spin.load(std::memory_order_relaxed)) x = x + 1;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(loadMs));
        const std::uint32_t doneAtStop = indexer->done();
        feeding = false;
        QElapsedTimer timer;
        timer.start();
        indexer->stop();
        const double seconds = timer.nsecsElapsed() / 1e9;
        spin = false;
        for (auto& t : load) t.join();
        producer.join();
        indexer.reset();
        stops.push_back(seconds);
        std::printf("run %d: stop %.3f s (%u documents done)\n", run + 1, seconds, doneAtStop);
    }
    std::sort(stops.begin(), stops.end());
    std::printf("stop time: median %.3f s, max %.3f s\n", stops[stops.size() / 2], stops.back());
    return 0;
}
