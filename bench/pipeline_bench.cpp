// Indexing throughput of the whole pipeline for plain-text documents: from CIndexer::onFileChanged to committed
// rows in the encrypted drive database (decision, in-process extraction by the team, writer, commits).
//
// Workloads:
//   generated   N generated text files of about S bytes each (--files N --size S; default 5000 x 8 KiB)
//   folder      every regular file under --folder DIR (e.g. the corpus's text tier), mapped as drive C:
// Reported: documents/s, MB/s of input, seconds until the last document is committed, peak resident memory, the
// free pages at that moment, the time the idle upkeep takes after it (segment merges, free pages given back), the
// index size relative to the input and its free pages after the upkeep, the CPU time of the run and of its
// busiest thread, and, with --floor, two floors measured in the same run, each one thread and one
// transaction over the same files (read as bytes, no decoding) without encryption:
//   unicode61   SQLite FTS4 (unicode61, contentless) plus an LZ4-compressed text table
//   krt         the index's own schema (krt tokenizer, LZ4-compressed content) through its insert statements
// and the pipeline / floor ratios. --runs N repeats the whole measurement N times and prints the medians.
//
// An index folder given with --index DIR is left in place for inspection; without it the index lives in a temporary
// folder that goes with the run.
// --normal-priority runs the workers at normal priority instead of idle: on a machine busy with other work the
// idle-priority figures show what is left over, not what the pipeline can do.
// --team T runs the helper-extraction team with T threads instead of the indexer's own choice (as many as the
// processors).
// --key K sets the index key setting to K (a key the user set, stretched with Argon2id) instead of the built-in key.
// Usage: pipeline_bench [--files N] [--size S] [--folder DIR] [--index DIR] [--floor] [--normal-priority]
//                       [--runs N] [--key K]
#include "benchdocs.h"
#include "common/db/cppsqlite3db.h"
#include "common/db/crc64.h"
#include "common/db/dbctrler.h"
#include "common/db/dbkey.h"
#include "common/db/indexschema.h"
#include "common/documents/docfile.h"
#include "common/settings/configdb.h"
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
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kr::bench::Doc;
using kr::bench::peakRssKiB;
using kr::bench::resetPeakRss;
using kr::bench::writtenBytes;

// CPU seconds of each live thread of the process (Linux: /proc/self/task/*/stat), busiest first; the main
// thread's as well.
struct ThreadCpu {
    double total = 0, busiest = 0, main = 0;
};
ThreadCpu threadCpu() {
    ThreadCpu out;
    const double tick = double(sysconf(_SC_CLK_TCK));
    const QString self = QString::number(QCoreApplication::applicationPid());
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray stat = f.readAll();
        // The fields after the command name (which may hold blanks) start behind its closing parenthesis.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13) continue;
        const double seconds = (fields[11].toDouble() + fields[12].toDouble()) / tick;
        out.total += seconds;
        out.busiest = std::max(out.busiest, seconds);
        if (tid == self) out.main = seconds;
    }
    return out;
}

qint64 folderBytes(const QString& dir) {
    qint64 total = 0;
    for (QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// Every file as bytes, in the order of `docs`; files that cannot be read are skipped.
template <typename Insert>
void forEachText(const std::vector<Doc>& docs, Insert insert) {
    for (const Doc& d : docs) {
        QFile f(d.native);
        if (!f.open(QIODevice::ReadOnly)) continue;
        insert(d, f.readAll());
    }
}

// The unicode61 floor: one thread, one transaction, contentless FTS4 with unicode61 plus an LZ4 text table, no
// encryption.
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
    forEachText(docs, [&](const Doc&, const QByteArray& text) {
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
    });
    sqlite3_finalize(fts);
    sqlite3_finalize(blob);
    sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    const double seconds = timer.nsecsElapsed() / 1e9;
    dbBytes = QFileInfo(file).size();
    return seconds;
}

// The same-tokenizer floor: one thread, one transaction, the index schema (krt, LZ4 content) and its insert
// statements through the database layer, no encryption.
double runKrtFloor(const std::vector<Doc>& docs, const QString& file, qint64& dbBytes) {
    namespace idx = kr::indexdb;
    QFile::remove(file);
    QElapsedTimer timer;
    timer.start();
    CppSQLite3DB db;
    db.open(QFile::encodeName(file), false);
    db.setJournalMode(CppSQLite3DB::kPresetIndex);
    idx::createSchema(db);
    CppSQLite3Statement insertText = db.compileStatement(idx::sqlText(idx::kSqlInsertText).constData());
    CppSQLite3Statement insertFile = db.compileStatement(idx::sqlText(idx::kSqlInsertFile).constData());
    db.execDML(idx::kSqlBegin);
    forEachText(docs, [&](const Doc& d, const QByteArray& text) {
        const qint64 id = kr::documentId(d.windows);
        const QByteArray ext = QFileInfo(d.windows).suffix().toLower().toUtf8();
        insertText.bindInt64(1, id);
        insertText.bindText(2, ext);
        insertText.bindText(3, text);
        insertText.execDML();
        insertFile.bindInt64(1, id);
        insertFile.bindInt64(2, d.mtime);
        insertFile.bindText(3, d.windows);
        insertFile.execDML();
    });
    db.execDML(idx::kSqlCommit);
    db.execDML("PRAGMA wal_checkpoint(TRUNCATE);");
    insertText.finalize();
    insertFile.finalize();
    db.close();
    const double seconds = timer.nsecsElapsed() / 1e9;
    dbBytes = QFileInfo(file).size();
    return seconds;
}

// Free pages and all pages of the drive database left by the pipeline.
void pageCounts(const QString& file, qint64& freePages, qint64& pages) {
    freePages = pages = -1;
    try {
        CppSQLite3DB db;
        db.open(QFile::encodeName(file), true, kr::indexDatabaseKey());
        db.setJournalMode(CppSQLite3DB::kPresetIndex);
        freePages = db.execQuery("PRAGMA freelist_count;").int64Value(0);
        pages = db.execQuery("PRAGMA page_count;").int64Value(0);
    } catch (const CppSQLite3Exception& e) {
        std::fprintf(stderr, "cannot read %s: %s\n", qPrintable(file), e.message());
    }
}

// Where the bytes of the drive database are (SQLite's dbstat): pages, bytes and the share of each page that holds
// payload, per table and index, largest first; the full-text segments, the compressed content and the rest apart.
void printComposition(const QString& file) {
    try {
        CppSQLite3DB db;
        db.open(QFile::encodeName(file), true, kr::indexDatabaseKey());
        db.setJournalMode(CppSQLite3DB::kPresetIndex);
        CppSQLite3Query q = db.execQuery(
            "SELECT name, count(*), sum(pgsize), sum(payload), sum(unused), sum(pagetype='overflow') FROM dbstat "
            "GROUP BY name ORDER BY sum(pgsize) DESC;");
        std::printf("          where the bytes are (page size %lld):\n",
                    db.execQuery("PRAGMA page_size;").int64Value(0));
        for (; !q.atEnd(); q.advance()) {
            const double bytes = double(q.int64Value(2));
            if (bytes < 1e6) continue;
            std::printf("            %-24s %8lld pages %7.1f MB  payload %5.1f %%  unused %5.1f %%  overflow pages %lld\n",
                        qPrintable(q.stringValue(0)), q.int64Value(1), bytes / 1e6, 100.0 * double(q.int64Value(3)) / bytes,
                        100.0 * double(q.int64Value(4)) / bytes, q.int64Value(5));
        }
        q.finalize();
        CppSQLite3Query segs = db.execQuery("SELECT level, count(*) FROM files_dic_segdir GROUP BY level ORDER BY level;");
        std::printf("            segments per level:");
        for (; !segs.atEnd(); segs.advance()) std::printf(" %lld:%lld", segs.int64Value(0), segs.int64Value(1));
        std::printf("\n");
    } catch (const CppSQLite3Exception& e) {
        std::fprintf(stderr, "cannot read %s: %s\n", qPrintable(file), e.message());
    }
}

struct RunFigures {
    double seconds = 0, unicodeFloor = 0, krtFloor = 0;
    double indexRatio = 0, unicodeRatio = 0, krtRatio = 0;
    qint64 freePages = 0, pages = 0;
    double peakKiB = 0;
    double cpuTotal = 0, cpuBusiest = 0, cpuMain = 0;
    qint64 freeBefore = 0, pagesBefore = 0;
    double upkeep = 0;
    double writtenMB = 0;
};

// Threads of the helper-extraction team (--team); 0 keeps the indexer's own choice.
int g_helperTeam = 0;

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One pipeline run from an empty index: the documents reported by a producer thread, committed rows at the end.
// `cpu` gets the CPU seconds of the process's threads at the end (the main thread counted from process start).
// The free and all pages of the drive database when the last document is written (before the idle upkeep) go to
// freeBefore and pagesBefore; upkeepSeconds gets the time from there until the upkeep has ended.
double runPipeline(QCoreApplication& app, const std::vector<Doc>& docs, ThreadCpu& cpu, const QString& dbFile,
                   qint64& freeBefore, qint64& pagesBefore, double& upkeepSeconds) {
    QElapsedTimer timer;
    timer.start();
    auto indexer = std::make_unique<CIndexer>();
    if (g_helperTeam > 0) indexer->helperQueue().setTeamSize(g_helperTeam);
    indexer->setStatusBlockName(QStringLiteral("Global\\KR_SMT_INDEX_bench_%1").arg(QCoreApplication::applicationPid()));
    if (!indexer->initDrives()) {
        std::fprintf(stderr, "no drive database could be opened\n");
        std::exit(1);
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
    cpu = threadCpu();
    pageCounts(dbFile, freeBefore, pagesBefore);
    // The idle upkeep (segment merges, free pages given back) runs in the status thread once it sees the
    // pipeline idle.
    while (indexer->upkeepPending()) {
        app.processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    upkeepSeconds = timer.nsecsElapsed() / 1e9 - seconds;
    indexer.reset();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int files = 5000, size = 8192, runs = 1;
    QString folder, indexDir, key;
    bool floor = false, composition = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        const QString next = i + 1 < args.size() ? args[i + 1] : QString();
        if (a == "--files") files = next.toInt(), ++i;
        else if (a == "--size") size = next.toInt(), ++i;
        else if (a == "--folder") folder = QFileInfo(next).absoluteFilePath(), ++i;
        else if (a == "--index") indexDir = QFileInfo(next).absoluteFilePath(), ++i;
        else if (a == "--runs") runs = std::max(1, next.toInt()), ++i;
        else if (a == "--floor") floor = true;
        else if (a == "--composition") composition = true;
        else if (a == "--normal-priority") CWorkQueue::setWorkerIdlePriority(false);
        else if (a == "--key") key = next, ++i;
        else if (a == "--team") g_helperTeam = std::max(1, next.toInt()), ++i;
        else {
            std::fprintf(stderr, "usage: pipeline_bench [--files N] [--size S] [--folder DIR] [--index DIR] [--floor] "
                                 "[--normal-priority] [--runs N] [--key K] [--team T]\n");
            return 2;
        }
    }
    // The working folder (generated documents, config.db, a default index, the floors) goes when the run ends; an
    // index folder given with --index stays.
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

    const std::vector<Doc> docs = kr::bench::collectDocuments(source);
    qint64 inputBytes = 0;
    for (const Doc& d : docs) inputBytes += d.bytes;
    const double mb = inputBytes / 1e6;
    const double text = double(inputBytes ? inputBytes : 1);

    // Every pipeline run first, then the floors: the peak memory of a pipeline run is measured from where the
    // previous one left the process, and the floors would leave more.
    std::vector<RunFigures> all(static_cast<size_t>(runs), RunFigures{});
    for (RunFigures& f : all) {
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(indexDir + "/C.db" + suffix);
        resetPeakRss();
        const ThreadCpu before = threadCpu();
        const qint64 writtenBefore = writtenBytes();
        ThreadCpu cpu;
        f.seconds = runPipeline(app, docs, cpu, indexDir + "/C.db", f.freeBefore, f.pagesBefore, f.upkeep);
        f.writtenMB = double(writtenBytes() - writtenBefore) / 1e6;
        f.peakKiB = double(peakRssKiB());
        f.cpuTotal = cpu.total - before.total;
        f.cpuBusiest = cpu.busiest;
        f.cpuMain = cpu.main - before.main;
        f.indexRatio = double(folderBytes(indexDir)) / text;
        pageCounts(indexDir + "/C.db", f.freePages, f.pages);
        std::printf("pipeline  %zu docs  %.1f MB  %.2f s  %.0f docs/s  %.2f MB/s  peak %lld MiB  free pages %lld of "
                    "%lld\n",
                    docs.size(), mb, f.seconds, docs.size() / f.seconds, mb / f.seconds, qint64(f.peakKiB) / 1024,
                    f.freeBefore, f.pagesBefore);
        std::printf("          idle upkeep done %.1f s later: index %.2fx the text, free pages %lld of %lld\n", f.upkeep,
                    f.indexRatio, f.freePages, f.pages);
        std::printf("          cpu %.1f s, busiest worker thread %.1f s, main thread (commits) %.1f s, written %.0f MB "
                    "(upkeep included)\n",
                    f.cpuTotal, f.cpuBusiest, f.cpuMain, f.writtenMB);
        if (composition) printComposition(indexDir + "/C.db");
        std::fflush(stdout);
    }
    for (RunFigures& f : all) {
        if (!floor) break;
        qint64 bytes = 0;
        double cpu = threadCpu().main;
        f.unicodeFloor = runFloor(docs, work.path() + "/floor.db", bytes);
        f.unicodeRatio = double(bytes) / text;
        QFile::remove(work.path() + "/floor.db");
        std::printf("floor     unicode61  %.2f s  %.2f MB/s  index %.2fx the text  cpu %.1f s\n", f.unicodeFloor,
                    mb / f.unicodeFloor, f.unicodeRatio, threadCpu().main - cpu);
        cpu = threadCpu().main;
        f.krtFloor = runKrtFloor(docs, work.path() + "/floor-krt.db", bytes);
        f.krtRatio = double(bytes) / text;
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(work.path() + "/floor-krt.db" + suffix);
        std::printf("floor     krt        %.2f s  %.2f MB/s  index %.2fx the text  cpu %.1f s\n", f.krtFloor,
                    mb / f.krtFloor, f.krtRatio, threadCpu().main - cpu);
        std::fflush(stdout);
    }
    auto med = [&](double RunFigures::*field) {
        std::vector<double> v;
        for (const RunFigures& f : all) v.push_back(f.*field);
        return median(v);
    };
    std::printf("median of %d: pipeline %.2f s  peak %lld MiB (first run %lld MiB)  index %.2fx the text  cpu %.1f s"
                "  busiest worker %.1f s  main %.1f s",
                runs, med(&RunFigures::seconds), qint64(med(&RunFigures::peakKiB)) / 1024,
                qint64(all.front().peakKiB) / 1024, med(&RunFigures::indexRatio), med(&RunFigures::cpuTotal),
                med(&RunFigures::cpuBusiest), med(&RunFigures::cpuMain));
    if (floor) {
        const double unicode = med(&RunFigures::unicodeFloor), krt = med(&RunFigures::krtFloor);
        const double seconds = med(&RunFigures::seconds);
        std::printf("\n  floor unicode61 %.2f s (pipeline / floor %.2f, index %.2fx)  floor krt %.2f s (pipeline / "
                    "floor %.2f, index %.2fx)",
                    unicode, seconds / unicode, med(&RunFigures::unicodeRatio), krt, seconds / krt,
                    med(&RunFigures::krtRatio));
    }
    std::printf("\n");
    if (keepIndex) std::printf("index folder: %s\n", qPrintable(indexDir));
    return 0;
}
