// Search benchmark over generated drive indexes of 10^4, 10^5 and (with --big) 10^6 documents.
//
// Workloads, each on every index size and each with and without the extension filter "pdf":
//   rare      a word in one document of 2000            ("rareword")
//   common    a word in 35 % of the documents           ("commonword")
//   prefix    a two-letter prefix                        ("ka*")
//   phrase    a two-word phrase in 1 % of the documents  ("\"golden gate\"")
// Each reports the time to the count, to the first batch and to the last batch of one CSearchThread on the
// drive's kept connection (encrypted, krt tokenizer, lz4), as the window's search runs it: the connection stays
// open from one run to the next, so after the first run its page cache is warm. The floor rows run the same
// count and identifier queries on an unencrypted FTS4 copy with the unicode61 tokenizer and no compression, on a
// connection that is likewise kept open. --cold opens a new connection for every run on both sides instead.
//
// The indexes are generated once into --dir (default <temp>/kr-search-bench) and reused.
//
// Tool mode: search_bench --search TEXT --index DIR [--type 0|1] [--scope *|C:] [--ext *|txt] runs one search
// through the query building and CSearchMgr against the drive databases in DIR (drives from the drive table)
// and prints the count and the matching paths (native, as the window lists them); on stderr the wall and processor
// times of its phases since main().
// search_bench --exit-at-main returns at once from main(): what this process costs before main() and at its exit.
//
// Warm mode: search_bench --warm --index DIR --queries "TEXT1,TEXT2,..." [--type 0|1] [--ext *|txt] [--runs N]
// [--plain DIR] loads the drives of DIR once (as the window does) and runs each query N times (default 10) in
// that one process through the query building and CSearchMgr, timing from the call of search() to the count of
// every drive, the first batch and the last report (all identifiers). Beside each it runs the same two
// statements on an unencrypted copy of each drive database (made once into --plain DIR, default
// <temp>/kr-search-plain) on a connection kept open. Prints medians.
#include "common/db/cppsqlite3db.h"
#include "common/db/dbkey.h"
#include "common/db/indexschema.h"
#include "common/langtext.h"
#include "platform/paths.h"
#include "search/msgloop.h"
#include "search/querybuilder.h"
#include "search/searchcallback.h"
#include "search/searchconnections.h"
#include "search/searchenv.h"
#include "search/searchmgr.h"
#include "search/searchthread.h"
#include "tests/support/indexgen.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <sqlite3.h>
#include <sys/resource.h>

namespace {

QString g_dir;
QElapsedTimer g_sinceMain;  // started first thing in main()
double g_cpuBeforeMainMs = 0;  // processor time of the process when main() began: the loader and the initializers

// Processor time (user and system) of the whole process so far, ms.
double processCpuMs() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
}
bool g_big = false;
bool g_cold = false;

// ---- corpus -------------------------------------------------------------------------------------------------

const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa", "do", "fi",
                                  "gu", "he", "ja", "be", "co", "wi", "xa", "yu"};

QStringList vocabulary() {
    std::mt19937 rng(42);
    QStringList words;
    for (int i = 0; i < 20000; ++i) {
        QString w;
        const int n = 2 + int(rng() % 3);
        for (int s = 0; s < n; ++s) w += QLatin1String(kSyllables[rng() % std::size(kSyllables)]);
        words.append(w);
    }
    return words;
}

QString docText(int i, const QStringList& vocab, std::mt19937& rng) {
    // Zipf-like: squaring a uniform value favours the front of the vocabulary.
    std::uniform_real_distribution<double> u(0.0, 1.0);
    QStringList words;
    for (int k = 0; k < 40; ++k) {
        const double x = u(rng);
        words.append(vocab[int(x * x * (vocab.size() - 1))]);
    }
    if (u(rng) < 0.35) words.insert(int(rng() % words.size()), "commonword");
    if (i % 2000 == 0) words.append("rareword");
    if (i % 100 == 7) words.insert(int(rng() % words.size()), "golden gate");
    return words.join(u' ');
}

QString extOf(int i) {
    const int k = (i / 7) % 10;  // independent of where the rare word and the phrase go
    return k < 5 ? "txt" : (k < 8 ? "pdf" : "docx");
}

QString indexFile(int docs) { return QStringLiteral("%1/%2/C.db").arg(g_dir, QString::number(docs)); }
QString floorFile(int docs) { return QStringLiteral("%1/%2/floor.db").arg(g_dir, QString::number(docs)); }

void generate(int docs) {
    const QString folder = QStringLiteral("%1/%2").arg(g_dir, QString::number(docs));
    const QString done = folder + "/complete";
    if (QFile::exists(done)) return;
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    std::fprintf(stderr, "generating %d documents into %s ...\n", docs, qPrintable(folder));
    const QStringList vocab = vocabulary();

    // The floor: plain FTS4 with unicode61, no key, no compression.
    CppSQLite3DB plain;
    plain.open(QFile::encodeName(floorFile(docs)), false);
    plain.execDML("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;");
    plain.execDML("CREATE TABLE files(crc INTEGER PRIMARY KEY, stat INTEGER DEFAULT 1, mtime INTEGER, path TEXT);"
                  "CREATE VIRTUAL TABLE files_dic USING fts4(ext, txt, tokenize=unicode61);");
    CppSQLite3Statement plainFile = plain.compileStatement("INSERT INTO files(crc, mtime, path) VALUES (?, 1, ?)");
    CppSQLite3Statement plainText = plain.compileStatement("INSERT INTO files_dic(docid, ext, txt) VALUES (?, ?, ?)");
    plain.execDML("begin transaction;");

    kr::test::CIndexWriter writer(indexFile(docs));
    std::mt19937 rng(7);
    for (int i = 0; i < docs; ++i) {
        kr::test::GenDoc doc{QStringLiteral("C:\\corpus\\%1\\doc%2.%3").arg(QString::number(i / 1000), QString::number(i), extOf(i)), extOf(i),
                             docText(i, vocab, rng)};
        const qint64 id = writer.add(doc);
        plainFile.bindInt64(1, id);
        plainFile.bindText(2, doc.path);
        plainFile.execDML();
        plainText.bindInt64(1, id);
        plainText.bindText(2, doc.ext);
        plainText.bindText(3, doc.text);
        plainText.execDML();
        if (i % 50000 == 49999) {
            writer.commit();
            plain.execDML("commit transaction; begin transaction;");
        }
    }
    plain.execDML("commit transaction;");
    writer.commit();
    QFile marker(done);
    marker.open(QIODevice::WriteOnly);
}

// ---- one search on the encrypted index ----------------------------------------------------------------------

class CNoWindow : public ISearchCallBack {
public:
    void addResults(const QList<qint64>&) override {}
    void setStatus(const quint32&) override {}
    void setStatusbar(const QString&) override {}
};

struct Timings {
    double countMs = 0, firstMs = 0, lastMs = 0;
    qint64 rows = 0, ids = 0;
};

// The kept search connections of each generated index, as a drive of the window keeps them.
CSearchConnections& keptConnections(int docs) {
    static std::map<int, std::unique_ptr<CSearchConnections>> sets;
    std::unique_ptr<CSearchConnections>& set = sets[docs];
    if (!set) {
        set = std::make_unique<CSearchConnections>([docs] {
            auto db = std::make_unique<CppSQLite3DB>();
            db->open(QFile::encodeName(indexFile(docs)), true, kr::indexDatabaseKey());
            db->setJournalMode(CppSQLite3DB::kPresetIndex);
            return db;
        });
    }
    return *set;
}

Timings runThread(int docs, const QString& query, const QString& ext) {
    CNoWindow window;
    CMsgLoop relay(nullptr, &window);
    Timings t;
    QElapsedTimer clock;
    QObject::connect(&relay, &CMsgLoop::msgRowCount, &relay, [&](qint32 rows, quint64) {
        t.countMs = clock.nsecsElapsed() / 1e6;
        t.rows = rows;
    }, Qt::DirectConnection);
    QObject::connect(&relay, &CMsgLoop::msgResults, &relay, [&](const QList<qint64>& ids, quint64) {
        if (t.ids == 0) t.firstMs = clock.nsecsElapsed() / 1e6;
        t.ids += ids.size();
    }, Qt::DirectConnection);
    QObject::connect(&relay, &CMsgLoop::msgASearchFinish, &relay, [&](quint64) {
        t.lastMs = clock.nsecsElapsed() / 1e6;
    }, Qt::DirectConnection);
    if (g_cold) keptConnections(docs).close();
    CSearchThread thread(&relay, &keptConnections(docs), ext, query, 1);
    clock.start();
    thread.start();
    thread.join();
    return t;
}

// The floor: the same two queries on the plain copy through the raw library.
// The floor's connection of each generated index, kept open from run to run unless --cold.
sqlite3* floorConnection(int docs) {
    static std::map<int, sqlite3*> kept;
    sqlite3*& db = kept[docs];
    if (g_cold && db) {
        sqlite3_close(db);
        db = nullptr;
    }
    if (!db) sqlite3_open_v2(QFile::encodeName(floorFile(docs)).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    return db;
}

Timings runFloor(int docs, const QString& query, const QString& ext) {
    sqlite3* db = floorConnection(docs);
    const bool all = ext == "*";
    const char* countSql = all ? "SELECT COUNT(files_dic.docid) FROM files,files_dic WHERE files_dic.txt MATCH ?1 "
                                 "AND files.rowid=files_dic.docid AND files.stat=1;"
                               : "SELECT COUNT(rowid) FROM files WHERE rowid IN (SELECT docid FROM files_dic WHERE "
                                 "ext MATCH ?2 INTERSECT SELECT docid FROM files_dic WHERE txt MATCH ?1) AND stat=1;";
    const char* idSql = all ? "SELECT files_dic.docid FROM files,files_dic WHERE files_dic.txt MATCH ?1 "
                              "AND files.rowid=files_dic.docid AND files.stat=1;"
                            : "SELECT rowid FROM files WHERE rowid IN (SELECT docid FROM files_dic WHERE "
                              "ext MATCH ?2 INTERSECT SELECT docid FROM files_dic WHERE txt MATCH ?1) AND stat=1;";
    const QByteArray q = query.toUtf8(), e = ext.toUtf8();
    Timings t;
    QElapsedTimer clock;
    clock.start();
    for (int pass = 0; pass < 2; ++pass) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, pass == 0 ? countSql : idSql, -1, &st, nullptr);
        sqlite3_bind_text(st, 1, q.constData(), int(q.size()), SQLITE_TRANSIENT);
        if (!all) sqlite3_bind_text(st, 2, e.constData(), int(e.size()), SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
            if (pass == 0) {
                t.rows = sqlite3_column_int64(st, 0);
            } else {
                (void)sqlite3_column_int64(st, 0);
                if (++t.ids == 1) t.firstMs = clock.nsecsElapsed() / 1e6;
            }
        }
        sqlite3_finalize(st);
        if (pass == 0) t.countMs = clock.nsecsElapsed() / 1e6;
    }
    t.lastMs = clock.nsecsElapsed() / 1e6;
    return t;
}

void report(benchmark::State& state, const Timings& sum, int runs) {
    state.counters["count_ms"] = sum.countMs / runs;
    state.counters["first_batch_ms"] = sum.firstMs / runs;
    state.counters["last_batch_ms"] = sum.lastMs / runs;
    state.counters["matches"] = double(sum.rows) / runs;
}

void searchBench(benchmark::State& state, int docs, QString query, QString ext, bool floor) {
    generate(docs);
    // One run before the measured ones warms the kept connection's page cache, as an earlier search would have.
    if (!g_cold) (void)(floor ? runFloor(docs, query, ext) : runThread(docs, query, ext));
    Timings sum;
    int runs = 0;
    for (auto _ : state) {
        const Timings t = floor ? runFloor(docs, query, ext) : runThread(docs, query, ext);
        state.SetIterationTime(t.lastMs / 1000.0);
        sum.countMs += t.countMs;
        sum.firstMs += t.firstMs;
        sum.lastMs += t.lastMs;
        sum.rows += t.rows;
        ++runs;
    }
    report(state, sum, runs);
}

void registerBenches() {
    const QList<QPair<QString, QString>> queries = {
        {"rare", "rareword*"}, {"common", "commonword*"}, {"prefix", "ka*"}, {"phrase", "\"golden gate\""}};
    QList<int> sizes = {10000, 100000};
    if (g_big) sizes.append(1000000);
    for (int docs : sizes) {
        for (const auto& [name, query] : queries) {
            for (const QString ext : {"*", "pdf"}) {
                for (bool floor : {true, false}) {
                    const std::string label =
                        QStringLiteral("%1/%2/%3%4")
                            .arg(QLatin1String(floor ? "floor" : "search"), QString::number(docs), QString(name),
                                 QLatin1String(ext == "*" ? "" : "/ext"))
                            .toStdString();
                    benchmark::RegisterBenchmark(label.c_str(), searchBench, docs, query, ext, floor)
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond)
                        ->Iterations(docs >= 1000000 ? 3 : 10);
                }
            }
        }
    }
}

// ---- tool mode ----------------------------------------------------------------------------------------------

class CToolEnv : public ISearchEnv {
public:
    explicit CToolEnv(QString path) : m_path(std::move(path)) {}
    QString indexPath() override { return m_path; }
    int totalCount() override { return 1; }
    bool isServiceInstalled() override { return true; }
    bool isServiceRunning() override { return true; }
    bool startService() override { return false; }
    bool askForStartService() override { return false; }
    void markIndexDamaged(const QString& dbKey) override {
        std::fprintf(stderr, "index database %s is damaged\n", qPrintable(dbKey));
    }

private:
    QString m_path;
};

// Collects the reports of the one search and wakes the main thread at each of them (no polling pause on the road
// to the first batch). The times are taken on the clock started at main(), so they add up with the process start.
class CPrintWindow : public ISearchCallBack {
public:
    void addResults(const QList<qint64>& ids) override {
        {
            std::lock_guard lock(m_lock);
            if (m_ids.isEmpty() && !ids.isEmpty()) {
                m_firstBatchMs = g_sinceMain.nsecsElapsed() / 1e6;
                m_firstBatchCpuMs = processCpuMs();
            }
            m_ids += ids;
        }
        m_wake.notify_all();
    }
    void setStatus(const quint32&) override {
        {
            std::lock_guard lock(m_lock);
            m_lastMs = g_sinceMain.nsecsElapsed() / 1e6;
            m_done = true;
        }
        m_wake.notify_all();
    }
    void setStatusbar(const QString& text) override {
        {
            std::lock_guard lock(m_lock);
            m_last = text;
        }
        m_wake.notify_all();
    }
    // Waits up to ms for the end of the search or a status text that ends it; true when it has ended.
    bool waitEnd(int ms) {
        std::unique_lock lock(m_lock);
        const auto ended = [this] {
            return m_done || m_last.startsWith(QString::number(kr::gui::kTextScopeNotLoaded));
        };
        m_wake.wait_for(lock, std::chrono::milliseconds(ms), ended);
        return ended();
    }
    QList<qint64> ids() {
        std::lock_guard lock(m_lock);
        return m_ids;
    }
    double firstBatchMs() {
        std::lock_guard lock(m_lock);
        return m_firstBatchMs;
    }
    double firstBatchCpuMs() {
        std::lock_guard lock(m_lock);
        return m_firstBatchCpuMs;
    }
    double lastMs() {
        std::lock_guard lock(m_lock);
        return m_lastMs;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    QList<qint64> m_ids;
    QString m_last;
    bool m_done = false;
    double m_firstBatchMs = -1;
    double m_firstBatchCpuMs = -1;
    double m_lastMs = -1;
};

int runTool(const QStringList& args) {
    const auto value = [&](const QString& key, const QString& fallback) {
        const qsizetype i = args.indexOf(key);
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
    };
    CQueryBuilder builder(value("--type", "0").toInt());
    const CQueryBuilder::Request req = builder.prepare(value("--search", ""), "*." + value("--ext", "*"),
                                                       value("--scope", "*"), false);
    if (req.outcome != CQueryBuilder::Outcome::Start) {
        std::fprintf(stderr, "the search text needs at least %d characters\n", CQueryBuilder::kMinLength);
        return 2;
    }
    CPrintWindow window;
    CMsgLoop relay(nullptr, &window);
    CToolEnv env(QDir(value("--index", ".")).absolutePath());
    CSearchMgr mgr(&relay, &env);
    mgr.setLoadTiming({100, 100, 1000});
    mgr.start();
    mgr.wait();
    if (mgr.loadedDrives().isEmpty()) {
        std::fprintf(stderr, "no drive database found in %s\n", qPrintable(env.indexPath()));
        return 1;
    }
    const double loadedMs = g_sinceMain.nsecsElapsed() / 1e6;
    const double loadedCpuMs = processCpuMs();
    mgr.search(req.ftsQuery, req.scope, req.ext);
    QElapsedTimer clock;
    clock.start();
    // The drives' purge timers live in this thread's event loop; between two looks at it the thread sleeps until
    // the next report.
    while (!window.waitEnd(20) && clock.elapsed() < 600000) QCoreApplication::processEvents();
    const QList<qint64> ids = window.ids();
    std::printf("expression: %s\ncount: %lld\n", qPrintable(req.ftsQuery), static_cast<long long>(ids.size()));
    for (qint64 id : ids) {
        QString path;
        if (!mgr.pathOfDocId(id, path)) continue;
        // As the window lists it: the native path, or the stored form when no drive of the table holds it.
        const QString native = platform::toNativePath(path);
        std::printf("%s\n", qPrintable(native.isEmpty() ? path : native));
    }
    std::fflush(stdout);
    // The phases inside the process, from the start of main(); what the process takes before main() (loading and
    // relocating the libraries, their initializers) is its whole wall time minus these.
    std::fprintf(stderr,
                 "wall ms since main: drives loaded %.1f, first batch %.1f, last report %.1f, paths printed %.1f\n"
                 "process cpu ms: at main %.1f, drives loaded %.1f, first batch %.1f, paths printed %.1f\n",
                 loadedMs, window.firstBatchMs(), window.lastMs(), g_sinceMain.nsecsElapsed() / 1e6,
                 g_cpuBeforeMainMs, loadedCpuMs, window.firstBatchCpuMs(), processCpuMs());
    return 0;
}

// ---- warm mode ----------------------------------------------------------------------------------------------

double medianOf(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Records when the reports of the current search arrive, relative to its start.
class CTimingWindow : public ISearchCallBack {
public:
    void begin(int drives) {
        QMutexLocker lock(&m_lock);
        m_drives = drives;
        m_counted = 0;
        m_t = {};
        m_done = false;
        m_clock.start();
    }
    void onCount(qint32 rows) {
        QMutexLocker lock(&m_lock);
        m_t.rows += rows;
        if (++m_counted == m_drives) m_t.countMs = m_clock.nsecsElapsed() / 1e6;
    }
    void addResults(const QList<qint64>& ids) override {
        QMutexLocker lock(&m_lock);
        if (m_t.ids == 0) m_t.firstMs = m_clock.nsecsElapsed() / 1e6;
        m_t.ids += ids.size();
    }
    void setStatus(const quint32&) override {
        QMutexLocker lock(&m_lock);
        m_t.lastMs = m_clock.nsecsElapsed() / 1e6;
        m_done = true;
    }
    void setStatusbar(const QString&) override {}
    bool done() {
        QMutexLocker lock(&m_lock);
        return m_done;
    }
    Timings timings() {
        QMutexLocker lock(&m_lock);
        return m_t;
    }

private:
    QMutex m_lock;
    QElapsedTimer m_clock;
    int m_drives = 0;
    int m_counted = 0;
    Timings m_t;
    bool m_done = false;
};

// An unencrypted copy of a drive database, made again when the database is newer than the copy. It is copied
// page by page with SQLite's backup from a keyed connection into a plain one: a keyed connection refuses to write
// into an unencrypted file itself (ATTACH, VACUUM INTO). The copy keeps the pages' reserved bytes, so both sides
// have the same page layout and differ only by the encryption.
QString plainCopy(const QString& dbFile, const QString& dir) {
    QDir().mkpath(dir);
    const QString copy = QStringLiteral("%1/%2").arg(dir, QFileInfo(dbFile).fileName());
    const QFileInfo src(dbFile), dst(copy);
    if (dst.exists() && dst.lastModified() >= src.lastModified()) return copy;
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(copy + QLatin1String(suffix));
    CppSQLite3DB keyed;
    keyed.open(QFile::encodeName(dbFile), true, kr::indexDatabaseKey());
    keyed.setJournalMode(CppSQLite3DB::kPresetIndex);
    CppSQLite3DB plain;
    plain.open(QFile::encodeName(copy), false);
    sqlite3_backup* backup = sqlite3_backup_init(plain.handle(), "main", keyed.handle(), "main");
    if (!backup) throw CppSQLite3Exception(sqlite3_errcode(plain.handle()), sqlite3_errmsg(plain.handle()));
    const int step = sqlite3_backup_step(backup, -1);
    const int finish = sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE || finish != SQLITE_OK)
        throw CppSQLite3Exception(finish != SQLITE_OK ? finish : step, sqlite3_errmsg(plain.handle()));
    // The copy comes out with a rollback journal; the read-only connections want it in WAL mode like the index.
    plain.setJournalMode(CppSQLite3DB::kPresetIndex);
    return copy;
}

// The floor of one query: the count and identifier statements of the search on an open plain connection.
Timings runPlain(CppSQLite3DB& db, const QString& query, const QString& ext) {
    const bool all = ext == "*" || ext == "*.*";
    Timings t;
    QElapsedTimer clock;
    clock.start();
    for (int pass = 0; pass < 2; ++pass) {
        namespace idx = kr::indexdb;
        const char* encoded = pass == 0 ? (all ? idx::kSqlSearchCountAll : idx::kSqlSearchCountOne)
                                        : (all ? idx::kSqlSearchIdsAll : idx::kSqlSearchIdsOne);
        CppSQLite3Statement st = db.compileStatement(idx::sqlText(encoded).constData());
        if (all) {
            st.bindText(1, query);
        } else {
            st.bindText(1, ext);
            st.bindText(2, query);
        }
        for (CppSQLite3Query q = st.execQuery(); !q.atEnd(); q.advance()) {
            if (pass == 0) {
                t.rows += q.int64Value(0);
            } else {
                (void)q.int64Value(0);
                if (++t.ids == 1) t.firstMs = clock.nsecsElapsed() / 1e6;
            }
        }
        if (pass == 0) t.countMs = clock.nsecsElapsed() / 1e6;
    }
    t.lastMs = clock.nsecsElapsed() / 1e6;
    return t;
}

int runWarm(const QStringList& args) {
    const auto value = [&](const QString& key, const QString& fallback) {
        const qsizetype i = args.indexOf(key);
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
    };
    const int runs = std::max(1, value("--runs", "10").toInt());
    const QString ext = value("--ext", "*");
    CQueryBuilder builder(value("--type", "0").toInt());
    CTimingWindow window;
    CMsgLoop relay(nullptr, &window);
    QObject::connect(&relay, &CMsgLoop::msgRowCount, &relay, [&](qint32 rows, quint64) { window.onCount(rows); },
                     Qt::DirectConnection);
    CToolEnv env(QDir(value("--index", ".")).absolutePath());
    CSearchMgr mgr(&relay, &env);
    mgr.setLoadTiming({100, 100, 1000});
    QElapsedTimer loadClock;
    loadClock.start();
    mgr.start();
    mgr.wait();
    const double loadMs = loadClock.nsecsElapsed() / 1e6;
    QStringList files;
    if (!mgr.dbFiles(files)) {
        std::fprintf(stderr, "no drive database found in %s\n", qPrintable(env.indexPath()));
        return 1;
    }
    std::vector<std::unique_ptr<CppSQLite3DB>> plain;
    try {
        for (const QString& f : files) {
            auto db = std::make_unique<CppSQLite3DB>();
            db->open(QFile::encodeName(plainCopy(f, value("--plain", QDir::tempPath() + "/kr-search-plain"))), true);
            db->setJournalMode(CppSQLite3DB::kPresetIndex);
            db->execDML(kr::indexdb::kSqlReadUncommitted);
            plain.push_back(std::move(db));
        }
    } catch (const CppSQLite3Exception& e) {
        std::fprintf(stderr, "plain copy: %s\n", e.message());
        return 1;
    }
    std::printf("drives %s loaded in %.1f ms; medians of %d runs after one warm-up, ms\n",
                qPrintable(mgr.loadedDrives()), loadMs, runs);
    std::printf("%-22s %-26s %9s | %8s %8s %8s | %8s %8s %8s\n", "query", "expression", "matches", "count", "first",
                "all", "plain", "first", "all");
    for (const QString& text : value("--queries", "").split(',', Qt::SkipEmptyParts)) {
        const CQueryBuilder::Request req = builder.prepare(text, "*." + ext, "*", false);
        if (req.outcome != CQueryBuilder::Outcome::Start) {
            std::printf("%-22s (not searched: too short)\n", qPrintable(text));
            continue;
        }
        std::vector<double> count, first, all, pCount, pFirst, pAll;
        qint64 matches = 0;
        for (int run = -1; run < runs; ++run) {
            window.begin(int(files.size()));
            mgr.search(req.ftsQuery, req.scope, req.ext);
            while (!window.done()) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                QThread::usleep(200);
            }
            const Timings t = window.timings();
            Timings p;
            for (auto& db : plain) {
                const Timings one = runPlain(*db, req.ftsQuery, req.ext);
                p.countMs += one.countMs;
                p.firstMs += p.ids == 0 ? one.firstMs : 0;
                p.lastMs += one.lastMs;
                p.ids += one.ids;
                p.rows += one.rows;
            }
            if (run < 0) continue;  // warm-up
            matches = t.rows;
            count.push_back(t.countMs);
            first.push_back(t.ids ? t.firstMs : t.lastMs);
            all.push_back(t.lastMs);
            pCount.push_back(p.countMs);
            pFirst.push_back(p.ids ? p.firstMs : p.lastMs);
            pAll.push_back(p.lastMs);
            if (p.rows != t.rows)
                std::fprintf(stderr, "%s: %lld matches, the plain copy %lld\n", qPrintable(text),
                             static_cast<long long>(t.rows), static_cast<long long>(p.rows));
        }
        std::printf("%-22s %-26s %9lld | %8.2f %8.2f %8.2f | %8.2f %8.2f %8.2f\n", qPrintable(text),
                    qPrintable(req.ftsQuery.left(26)), static_cast<long long>(matches), medianOf(count),
                    medianOf(first), medianOf(all), medianOf(pCount), medianOf(pFirst), medianOf(pAll));
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_sinceMain.start();
    g_cpuBeforeMainMs = processCpuMs();
    // The floor of a new process of this program: the dynamic loader, the libraries' initializers and the exit.
    if (argc == 2 && std::strcmp(argv[1], "--exit-at-main") == 0) return 0;
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains("--warm")) {
        kr::gui::setTextSource([](int id) { return QString::number(id); });
        return runWarm(args);
    }
    if (args.contains("--search")) {
        kr::gui::setTextSource([](int id) { return QString::number(id); });
        return runTool(args);
    }
    g_big = args.contains("--big");
    g_cold = args.contains("--cold");
    const qsizetype d = args.indexOf("--dir");
    g_dir = d >= 0 && d + 1 < args.size() ? args[d + 1] : QDir::tempPath() + "/kr-search-bench";
    // Google Benchmark must not see our own options.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == "--big" || a == "--cold") continue;
        if (a == "--dir") {
            ++i;
            continue;
        }
        rest.push_back(argv[i]);
    }
    int restc = int(rest.size());
    registerBenches();
    benchmark::Initialize(&restc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
