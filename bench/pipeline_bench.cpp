// Indexing throughput of the whole pipeline for plain-text documents: from CIndexer::onFileChanged to committed
// rows in the encrypted drive database (decision, in-process extraction by the team, writer, commits).
//
// Workloads:
//   generated   N generated text files of about S bytes each (--files N --size S; default 5000 x 8 KiB)
//   folder      every regular file under --folder DIR (e.g. the corpus's text tier), mapped as drive C:
// Reported: documents/s, MB/s of input, seconds, peak resident memory, index size relative to the input, and,
// with --floor, the floor measured in the same run: one thread, one transaction, SQLite FTS4 (unicode61,
// contentless) plus an LZ4-compressed text table, no encryption.
//
// An index folder given with --index DIR is left in place for inspection; without it the index lives in a temporary
// folder that goes with the run.
// --normal-priority runs the workers at normal priority instead of idle: on a machine busy with other work the
// idle-priority figures show what is left over, not what the pipeline can do.
// --key K sets the index key setting to K (a key the user set, stretched with Argon2id) instead of the built-in key.
// Usage: pipeline_bench [--files N] [--size S] [--folder DIR] [--index DIR] [--floor] [--normal-priority] [--key K]
#include "benchdocs.h"
#include "common/configdb.h"
#include "common/dbctrler.h"
#include "common/docfile.h"
#include "platform/drivetable.h"
#include "platform/paths.h"
#include "service/indexer.h"

#include <lz4.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using kr::bench::Doc;

qint64 peakRssKiB() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

qint64 folderBytes(const QString& dir) {
    qint64 total = 0;
    for (QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// The floor: one thread, one transaction, contentless FTS4 with unicode61 plus an LZ4 text table, no encryption.
double runFloor(const std::vector<Doc>& docs, const QString& file, qint64& dbBytes) {
    QFile::remove(file);
    QElapsedTimer timer;
    timer.start();
    sqlite3* db = nullptr;
    sqlite3_open(file.toUtf8().constData(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
                     "CREATE VIRTUAL TABLE t USING fts4(content=\"\", txt, tokenize=unicode61);"
                     "CREATE TABLE c(id INTEGER PRIMARY KEY, z BLOB); BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* fts = nullptr;
    sqlite3_stmt* blob = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(docid, txt) VALUES(?, ?)", -1, &fts, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO c(id, z) VALUES(?, ?)", -1, &blob, nullptr);
    std::vector<char> packed;
    qint64 id = 0;
    for (const Doc& d : docs) {
        QFile f(d.native);
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = f.readAll();
        ++id;
        sqlite3_bind_int64(fts, 1, id);
        sqlite3_bind_text(fts, 2, text.constData(), int(text.size()), SQLITE_STATIC);
        sqlite3_step(fts);
        sqlite3_reset(fts);
        packed.resize(size_t(LZ4_compressBound(int(text.size()))));
        const int n = LZ4_compress_default(text.constData(), packed.data(), int(text.size()), int(packed.size()));
        sqlite3_bind_int64(blob, 1, id);
        sqlite3_bind_blob(blob, 2, packed.data(), n, SQLITE_STATIC);
        sqlite3_step(blob);
        sqlite3_reset(blob);
    }
    sqlite3_finalize(fts);
    sqlite3_finalize(blob);
    sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    const double seconds = timer.nsecsElapsed() / 1e9;
    dbBytes = QFileInfo(file).size();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int files = 5000, size = 8192;
    QString folder, indexDir, key;
    bool floor = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        const QString next = i + 1 < args.size() ? args[i + 1] : QString();
        if (a == "--files") files = next.toInt(), ++i;
        else if (a == "--size") size = next.toInt(), ++i;
        else if (a == "--folder") folder = QFileInfo(next).absoluteFilePath(), ++i;
        else if (a == "--index") indexDir = QFileInfo(next).absoluteFilePath(), ++i;
        else if (a == "--floor") floor = true;
        else if (a == "--normal-priority") CWorkQueue::setWorkerIdlePriority(false);
        else if (a == "--key") key = next, ++i;
        else {
            std::fprintf(stderr, "usage: pipeline_bench [--files N] [--size S] [--folder DIR] [--index DIR] [--floor] "
                                 "[--normal-priority] [--key K]\n");
            return 2;
        }
    }
    // The working folder (generated documents, config.db, a default index) goes when the run ends; an index folder
    // given with --index stays.
    QTemporaryDir work(QDir::tempPath() + "/kr-pipeline-bench-XXXXXX");
    const bool keepIndex = !indexDir.isEmpty();
    if (!keepIndex) indexDir = work.path() + "/index";
    QString source = folder;
    if (source.isEmpty()) {
        source = work.path() + "/docs";
        kr::bench::generateTextFiles(source, files, size);
    }
    QDir().mkpath(indexDir);
    platform::CDriveTable::setInstance({{QChar('C'), source, platform::DriveType::Fixed, "ext4", true}});
    kr::openConfigDb(work.path() + "/config.db");
    kr::setSetting(kr::kSettingIndexPath, indexDir);
    kr::setSetting(kr::kSettingExtChanged, "0");
    if (!key.isEmpty()) kr::setSetting(kr::kSettingIndexDbKey, key);
    QFile::remove(indexDir + "/C.db");

    const std::vector<Doc> docs = kr::bench::collectDocuments(source);
    qint64 inputBytes = 0;
    for (const Doc& d : docs) inputBytes += d.bytes;

    QElapsedTimer timer;
    timer.start();
    auto indexer = std::make_unique<CIndexer>();
    indexer->setStatusBlockName(QStringLiteral("Global\\KR_SMT_INDEX_bench_%1").arg(QCoreApplication::applicationPid()));
    if (!indexer->initDrives()) {
        std::fprintf(stderr, "no drive database could be opened\n");
        return 1;
    }
    indexer->start();
    std::atomic<bool> produced{false};
    std::thread producer([&] {
        for (const Doc& d : docs)
            indexer->onFileChanged(std::make_shared<CDocFile>(d.mtime, d.windows, QFileInfo(d.windows).suffix(), false));
        produced = true;
    });
    // The controllers' commits arrive in this thread's event loop, as in the service's manager thread. The run ends
    // when every document was reported and the pipeline holds no more work (a document the indexer skips, such as
    // one dated years ahead, is never counted done).
    while (!produced || !indexer->idle()) {
        app.processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    producer.join();
    indexer->commitAll();
    const double seconds = timer.nsecsElapsed() / 1e9;
    indexer.reset();
    const qint64 indexBytes = folderBytes(indexDir);
    const double mb = inputBytes / 1e6;
    std::printf("pipeline  %zu docs  %.1f MB  %.2f s  %.0f docs/s  %.2f MB/s  peak %lld MiB  index %.2fx the text\n",
                docs.size(), mb, seconds, docs.size() / seconds, mb / seconds, peakRssKiB() / 1024,
                double(indexBytes) / double(inputBytes ? inputBytes : 1));
    if (floor) {
        qint64 floorBytes = 0;
        const double floorSeconds = runFloor(docs, work.path() + "/floor.db", floorBytes);
        std::printf("floor     %zu docs  %.1f MB  %.2f s  %.0f docs/s  %.2f MB/s  index %.2fx the text\n", docs.size(),
                    mb, floorSeconds, docs.size() / floorSeconds, mb / floorSeconds,
                    double(floorBytes) / double(inputBytes ? inputBytes : 1));
        QFile::remove(work.path() + "/floor.db");
    }
    if (keepIndex) std::printf("index folder: %s\n", qPrintable(indexDir));
    return 0;
}
