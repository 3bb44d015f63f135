// Speed of the volume layer: reading a drive through its file table against walking it folder by folder, and the
// consistency pass's existence snapshot against one file check per indexed document.
//
// Workloads (the same tree for all; --entries N generates N folders and files, default 200,000, about one folder
// in twenty; --folder DIR measures an existing folder instead, e.g. a tier of the shared corpus):
//   scan       CVolumeEnumer::open of the tree mapped as an NTFS drive: the snapshot walk and the sequential scan
//              of the file table (records/s: folders and files read)
//   records    CVolumeEnumer::enumFiles: path rebuilt from the parents, one file record per candidate
//              (files/s: files reported)
//   walk       CVolumeEnumer::enumByDirIterator of the tree mapped as a FAT32 drive (files/s: files reported)
//   snapshot   CNtfsMft::build of the tree, then CNtfsMft::exists for every file the records path reported
//   checks     one file-attribute look-up (the pass's file check) for each of those files
//   pass       the whole consistency pass (CIndexer::updateStat2) over an index holding those files, once with
//              the snapshot and once with file checks only (the drive named "FAT32" to the pass); --no-pass skips
// Each workload runs --runs times (default 3); the first run meets a cold or half-warm cache. Shown: processor time
// (all threads) of the first and of the best run, and the best wall-clock time, which on a shared machine mostly
// measures the other work.
// --memory measures instead what the structures that grow with the drive hold, in bytes per folder and file of the
// tree (the allocator's count of bytes in use, before and after each is built, and the peak resident memory):
//   table      CVolumeEnumer::open: the emulated file table of the volume layer plus the enumerator's own table,
//              both alive while the enumeration reports files
//   snapshot   CNtfsMft::build: the consistency pass's existence snapshot (the volume handle and its table are
//              gone once it is built)
//   times      CTimeTable: the indexer's identifier -> time table holding every file the enumeration reported
//              (bytes per document)
// --rescan measures instead a rescan with nothing changed (what every start and the schedule's rescan run) of the
// tree mapped as one drive read through its file table: after a first index of the tree (a generated one has one
// indexed text document in ten files), the consistency pass and the full enumeration until the pipeline is idle,
// once with the file table read twice (for the pass's existence snapshot, then by the enumeration) and once read
// by the pass alone and taken over by the enumeration; wall time
// of the whole and of the pass, cpu and peak resident memory of each, documents found new and read (0 expected),
// bytes written (config.db's settings included), and `find TREE -xdev | wc -l` in the same run.
// --service runs instead the real KRService (beside this program) on the tree mapped as drive C: (a generated tree
// as for --rescan), in a private application folder, service registry and runtime folder, its threads moved from
// idle to normal priority as they appear (this needs root or a RLIMIT_NICE of 20; otherwise it says so and they
// stay at idle priority). Its resident memory (VmRSS, VmHWM of /proc/PID/status) is sampled through the first
// index until idle, for --settle S seconds after (default 60), then through a restart (the rescan with nothing
// changed) until idle and the same seconds after. Indexing counts as done when the service's log holds the
// enumeration's end and the status block shows the pass and the pipeline idle with every document the enumeration
// accepted done. Every KRService it starts is ended before it returns.
// Usage: volume_bench [--entries N] [--dir DIR] [--folder DIR] [--runs R] [--no-pass] [--memory] [--rescan]
//                     [--service [--settle S]]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include "benchdocs.h"
#include "common/db/cppsqlite3db.h"
#include "common/db/cppsqlite3exception.h"
#include "common/db/cppsqlite3query.h"
#include "common/db/crc64.h"
#include "common/db/dbctrler.h"
#include "common/documents/docfile.h"
#include "common/documents/memeryshare.h"
#include "common/settings/configdb.h"
#include "platform/drivetable.h"
#include "platform/volumeapi.h"
#include "service/enumer.h"
#include "service/filesearchcallback.h"
#include "service/indexer.h"
#include "service/ntfsmft.h"
#include "service/timetable.h"
#include "service/volumeenumer.h"

namespace {

const QStringList kExtensions = {".pdf", ".txt",  ".doc", ".docx", ".xls", ".xlsx",
                                 ".ppt", ".pptx", ".wps", ".et",   ".dps"};

class Collector : public IFileSearchCallback {
public:
    void onFile(const FileSearchItem& item) override {
        std::lock_guard lk(m_lock);
        paths.append(item.path);
    }
    bool isStopped() override { return false; }
    QStringList paths;

private:
    std::mutex m_lock;
};

// 100 x (entries / 2000) folders in two levels, 19 files each in the extensions `exts` in turn (default six, four
// of them indexed).
bool generate(const QString& root, int entries,
              const QStringList& exts = {"pdf", "txt", "doc", "docx", "jpg", "dat"}) {
    const int folders = std::max(1, entries / 20);
    int made = 0;
    for (int f = 0; f < folders && made < entries; ++f) {
        const QString dir = QStringLiteral("%1/top%2/sub%3").arg(root, QString::number(f % 100), QString::number(f));
        if (!QDir().mkpath(dir)) return false;
        ++made;
        for (int i = 0; i < 19 && made < entries; ++i, ++made) {
            QFile file(QStringLiteral("%1/file%2.%3").arg(dir, QString::number(i), exts[(f + i) % exts.size()]));
            if (!file.open(QIODevice::WriteOnly)) return false;
            file.write(QByteArray(10 + (f * 7 + i * 13) % 300, 'x'));
        }
    }
    return true;
}

// Seconds of processor time (user and system, all threads) the work took. On a shared machine the wall-clock time
// mostly measures the other work; it is printed beside.
double g_wall = 0;
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
double timed(const std::function<void()>& work) {
    QElapsedTimer t;
    t.start();
    const double start = cpuSeconds();
    work();
    g_wall = double(t.nsecsElapsed()) / 1e9;
    return cpuSeconds() - start;
}

struct Figure {
    double first = 0, best = 1e300, bestWall = 1e300;
    void add(double seconds, bool isFirst) {
        if (isFirst) first = seconds;
        best = std::min(best, seconds);
        bestWall = std::min(bestWall, g_wall);
    }
};

// The pass's view of the volumes, with the file checks counted; `fat` names every drive "FAT32", so that the
// pass takes no snapshot and checks every document on the file system.
class PassApi : public platform::CVolumeApiWrapper {
public:
    explicit PassApi(bool fat) : m_fat(fat) {}
    std::atomic<qint64> checks{0};
    bool volumeFileSystemName(QChar letter, QString* name) override {
        if (!m_fat) return CVolumeApiWrapper::volumeFileSystemName(letter, name);
        *name = QStringLiteral("FAT32");
        return true;
    }
    bool fileAttributes(const QString& path, std::uint32_t* attributes) override {
        ++checks;
        return CVolumeApiWrapper::fileAttributes(path, attributes);
    }

private:
    bool m_fat;
};

// Fills drive C's index with `paths` (no text: the pass reads identifiers and paths only), then times the pass
// with the snapshot and with file checks only.
void benchPass(const QStringList& paths, int runs) {
    QTemporaryDir app(QDir::tempPath() + "/kr-volume-bench-app-XXXXXX");
    kr::openConfigDb(app.path() + "/config.db");
    kr::setSetting(kr::kSettingIndexPath, app.path() + "/index");
    const QString block =
        QStringLiteral("Global\\KR_SMT_INDEX_volume_bench_%1").arg(QCoreApplication::applicationPid());
    CMemeryShare status(CMemeryShare::StatusBlock, block);
    CIndexer indexer;
    indexer.setStatusBlockName(block);
    indexer.setHelperImages({});
    if (!indexer.initDrives() || !indexer.database('C')) {
        std::fprintf(stderr, "cannot open the index\n");
        return;
    }
    const double fill = timed([&] {
        for (const QString& p : paths) {
            CDocFile doc(1000, p, p.mid(p.lastIndexOf('.') + 1), false);
            while (!indexer.database('C')->insertDoc(doc)) {
            }
        }
        indexer.database('C')->flush();
    });
    std::printf("index of %lld documents filled in %.1f cpu s\n", qint64(paths.size()), fill);
    kr::setSetting(kr::kSettingExtChanged, QStringLiteral("0"));
    indexer.start();  // workers and status thread; the pass of the start has nothing to do
    for (const bool fat : {false, true}) {
        PassApi api(fat);
        indexer.setVolumeApi(&api);
        Figure pass;
        for (int run = 0; run < runs; ++run) {
            kr::setSetting(kr::kSettingExtChanged, QStringLiteral("1"));
            pass.add(timed([&] { indexer.updateStat2(true); }), run == 0);
        }
        std::printf("pass %-14s first %.3f cpu s, best %.3f cpu s (%.3f wall s), %lld file checks a pass\n",
                    fat ? "file checks" : "with snapshot", pass.first, pass.best, pass.bestWall,
                    api.checks.load() / runs);
    }
    indexer.setVolumeApi(platform::CVolumeApi::system());
}

double loadAverage() {
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').value(0).toDouble() : 0;
}

// A rescan with nothing changed, as the index manager runs it at every start and every scheduled rescan: the
// change mark set, the consistency pass (the drive's table read for its existence snapshot), then the full
// enumeration until the pipeline is idle. `shared`: the enumeration takes over the table the pass read (what the
// service does); otherwise it reads the table again (what it did before). The first index is built once.
void benchRescan(const QString& folder, int runs) {
    QTemporaryDir app(QDir::tempPath() + "/kr-volume-bench-app-XXXXXX");
    kr::openConfigDb(app.path() + "/config.db");
    kr::setSetting(kr::kSettingIndexPath, app.path() + "/index");
    kr::setSetting(kr::kSettingExtChanged, QStringLiteral("0"));
    const QString block =
        QStringLiteral("Global\\KR_SMT_INDEX_volume_bench_%1").arg(QCoreApplication::applicationPid());
    CMemeryShare status(CMemeryShare::StatusBlock, block);
    CIndexer indexer;
    indexer.setStatusBlockName(block);
    indexer.setSnapshotMinDocs(0);  // every index counts as large: the pass reads the drive's table
    if (!indexer.initDrives()) {
        std::fprintf(stderr, "cannot open the index\n");
        return;
    }
    CEnumer enumer(&indexer);
    enumer.setHelperProgram(app.path() + "/no-network-helper");  // no network drive here
    // Until the enumeration has ended and the pipeline is idle, its idle upkeep (merges after the first index)
    // done too.
    auto settle = [&] {
        while (enumer.isRunning() || !indexer.idle() || indexer.passRunning() || indexer.upkeepPending()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    QElapsedTimer t;
    t.start();
    indexer.start();
    enumer.start();
    settle();
    indexer.commitAll();
    std::printf("first index: %u documents in %.1f s (load %.1f)\n", indexer.found(), t.elapsed() / 1000.0,
                loadAverage());
    std::printf("%-22s %8s %8s %8s %10s %8s %10s %11s %6s\n", "run", "wall s", "pass s", "cpu s", "peak MiB",
                "found", "extracted", "written KB", "load");
    for (int run = 0; run < runs; ++run) {
        for (const bool shared : {false, true}) {
            const std::uint32_t found = indexer.found(), extracted = indexer.extracted();
            const qint64 written = kr::bench::writtenBytes();
            kr::bench::resetPeakRss();
            const double cpu = cpuSeconds();
            t.restart();
            kr::setSetting(kr::kSettingExtChanged, QStringLiteral("1"));
            indexer.reset();
            const double pass = t.nsecsElapsed() / 1e9;
            if (!shared) indexer.takeVolumeScans();
            enumer.stop();
            enumer.loadConfig();
            enumer.start();
            settle();
            const double wall = t.nsecsElapsed() / 1e9;
            std::printf("%-22s %8.2f %8.2f %8.2f %10.1f %8u %10u %11.1f %6.1f\n",
                        shared ? "rescan (one read)" : "rescan (two reads)", wall, pass, cpuSeconds() - cpu,
                        kr::bench::peakRssKiB() / 1024.0, indexer.found() - found, indexer.extracted() - extracted,
                        (kr::bench::writtenBytes() - written) / 1e3, loadAverage());
            std::fflush(stdout);
        }
        t.restart();
        QProcess find;
        find.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("find \"$0\" -xdev | wc -l"), folder});
        find.waitForFinished(-1);
        std::printf("%-22s %8.2f %8s %8s %10s %8s %10s %11s %6.1f  (%s entries)\n", "find -xdev | wc -l",
                    t.nsecsElapsed() / 1e9, "", "", "", "", "", "", loadAverage(),
                    find.readAllStandardOutput().trimmed().constData());
        std::fflush(stdout);
    }
    enumer.stop();
    indexer.stop();
}


// ---- the service process (--service) ----

// Processor seconds (user and system) of process `pid` so far.
double processCpuSeconds(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray stat = f.readAll();
    // The fields after the command name (which may hold blanks): state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Moves every thread of `pid` that runs at idle priority to normal priority. False when the system refuses.
bool normalPriority(qint64 pid) {
    bool ok = true;
    const QStringList tasks = QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        const pid_t tid = pid_t(task.toInt());
        if (sched_getscheduler(tid) != SCHED_IDLE) continue;
        const sched_param param{};
        if (sched_setscheduler(tid, SCHED_OTHER, &param) != 0) ok = false;
    }
    return ok;
}

// What one phase of the run showed.
struct Phase {
    double wall = 0, cpu = 0;
    qint64 peakKiB = 0, lastKiB = 0, lowKiB = 0;
};

class ServiceRun {
public:
    ServiceRun(QString program, QString appDir) : m_program(std::move(program)), m_appDir(std::move(appDir)) {}
    ~ServiceRun() { kill(); }

    bool start() {
        m_block = std::make_unique<CMemeryShare>(CMemeryShare::StatusBlock);  // fresh: the last holder has gone
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start(m_program, {QStringLiteral("-exec_debug")});
        if (!m_process.waitForStarted()) return false;
        m_pid = m_process.processId();
        m_clock.start();
        m_changed = 0;
        return true;
    }
    // Samples until `done` says so (nullptr: for `seconds`); the phase's figures.
    Phase sample(const std::function<bool()>& done, double seconds = 0) {
        Phase phase;
        QElapsedTimer t;
        t.start();
        phase.lowKiB = std::numeric_limits<qint64>::max();
        const double cpu0 = processCpuSeconds(m_pid);
        for (;;) {
            if (m_process.state() != QProcess::Running) {
                std::fprintf(stderr, "KRService ended during the run\n");
                std::exit(1);
            }
            if (!normalPriority(m_pid) && !m_warned) {
                std::fprintf(stderr, "cannot move the service's threads to normal priority: they stay at idle\n");
                m_warned = true;
            }
            const QString pid = QString::number(m_pid);
            const qint64 rss = kr::bench::statusKiB(pid, "VmRSS:");
            phase.peakKiB = std::max(phase.peakKiB, rss);
            phase.lowKiB = std::min(phase.lowKiB, rss);
            phase.lastKiB = rss;
            m_hwmKiB = kr::bench::statusKiB(pid, "VmHWM:");
            if (done ? done() : t.elapsed() >= qint64(seconds * 1000)) break;
            m_process.waitForFinished(100);
        }
        phase.wall = double(t.elapsed()) / 1000;
        phase.cpu = processCpuSeconds(m_pid) - cpu0;
        return phase;
    }
    // True once the log holds the enumeration's end and the status block shows every document it accepted done.
    bool indexed() {
        readLog();
        const SmtIndexBlock* s = m_block->status();
        if (s) {
            const std::array<quint32, 3> state{s->indexState, s->checkState, s->docsDone};
            if (state != m_state) m_changed = m_clock.elapsed();
            m_state = state;
        }
        return m_enumEnded && s && s->indexState == CMemeryShare::StateIdle &&
               s->checkState == CMemeryShare::StateIdle && s->docsDone >= m_accepted;
    }
    // Seconds from the start to the last change of the status block (the log, which tells the end of the
    // enumeration, is committed only every minute).
    double lastChange() const { return double(m_changed) / 1000; }
    quint32 accepted() const { return m_accepted; }
    quint32 found() const { return m_block->status() ? m_block->status()->docsFound : 0; }
    qint64 hwmKiB() const { return m_hwmKiB; }
    // SIGTERM, as the system's stop does, and waits for the end.
    bool stop() {
        if (m_process.state() == QProcess::NotRunning) return true;
        ::kill(pid_t(m_pid), SIGTERM);
        const bool ended = m_process.waitForFinished(600000);
        m_block.reset();
        return ended && m_process.exitStatus() == QProcess::NormalExit;
    }
    void kill() {
        if (m_process.state() == QProcess::NotRunning) return;
        ::kill(pid_t(m_pid), SIGKILL);
        m_process.waitForFinished(-1);
    }

private:
    // Reads the lines the service logged since the last call: the run's enumeration lines only (a restart
    // appends to the same log).
    void readLog() {
        try {
            CppSQLite3DB db;
            db.open(QFile::encodeName(m_appDir + "/KRSLog.db"), true);
            CppSQLite3Query q =
                db.execQuery(QStringLiteral("SELECT id, content FROM Logs WHERE id > %1 ORDER BY id;").arg(m_logId));
            static const QRegularExpression finish(QStringLiteral("^Enum \\S+ finish, total: (\\d+)\\.$"));
            while (!q.atEnd()) {
                m_logId = q.int64Value(0);
                const QString line = q.stringValue(1);
                if (line == QLatin1String("Enumer start.")) {
                    m_enumEnded = false;
                    m_accepted = 0;
                } else if (const QRegularExpressionMatch m = finish.match(line); m.hasMatch()) {
                    m_accepted += m.captured(1).toUInt();
                } else if (line == QLatin1String("Enum by USN end.") || line == QLatin1String("Enum by Everything end.")) {
                    m_enumEnded = true;
                }
                q.advance();
            }
        } catch (const CppSQLite3Exception&) {
            // not there yet, or busy: the next call reads it
        }
    }

    QString m_program, m_appDir;
    QProcess m_process;
    qint64 m_pid = 0;
    std::unique_ptr<CMemeryShare> m_block;
    QElapsedTimer m_clock;
    std::array<quint32, 3> m_state{};
    qint64 m_changed = 0, m_logId = 0, m_hwmKiB = 0;
    quint32 m_accepted = 0;
    bool m_enumEnded = false, m_warned = false;
};

void printPhase(const char* name, const Phase& p, qint64 hwmKiB) {
    std::printf("%-34s %8.1f %8.1f %10.1f %10.1f %10.1f %10.1f %6.1f\n", name, p.wall, p.cpu, p.peakKiB / 1024.0,
                hwmKiB / 1024.0, p.lowKiB / 1024.0, p.lastKiB / 1024.0, loadAverage());
    std::fflush(stdout);
}

int benchService(const QString& folder, const QString& dir, double settle) {
    const QString program = QCoreApplication::applicationDirPath() + "/KRService";
    QTemporaryDir home((dir.isEmpty() ? QDir::tempPath() : dir) + "/kr-service-bench-XXXXXX");
    const QString app = home.path() + "/app";
    for (const char* sub : {"app", "state", "run", "config", "data", "home"}) QDir().mkpath(home.path() + '/' + sub);
    QFile::setPermissions(home.path() + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Everything the service installs, registers or shares goes below `home`, never into the user's folders.
    qputenv("KR_APP_DIR", app.toUtf8());
    qputenv("KR_DRIVES", QStringLiteral("C=%1|fixed|ext4").arg(folder).toUtf8());
    qputenv("KR_SCM_ROOT", (home.path() + "/state").toUtf8());
    qputenv("XDG_RUNTIME_DIR", (home.path() + "/run").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_STATE_HOME", (home.path() + "/data").toUtf8());
    qputenv("HOME", (home.path() + "/home").toUtf8());

    std::printf("KRService on %s (load %.1f); MiB of resident memory, seconds\n", qPrintable(folder), loadAverage());
    std::printf("%-34s %8s %8s %10s %10s %10s %10s %6s\n", "phase", "wall s", "cpu s", "peak RSS", "VmHWM",
                "lowest", "last", "load");
    ServiceRun run(program, app);
    for (const char* name : {"first index", "restart: rescan, nothing changed"}) {
        if (!run.start()) {
            std::fprintf(stderr, "cannot start %s\n", qPrintable(program));
            return 1;
        }
        Phase busy = run.sample([&] { return run.indexed(); });
        busy.wall = run.lastChange();
        printPhase(name, busy, run.hwmKiB());
        std::printf("  %u documents accepted by the enumeration, %u found new\n", run.accepted(), run.found());
        const Phase idle = run.sample(nullptr, settle);
        printPhase("  then idle", idle, run.hwmKiB());
        if (!run.stop()) std::fprintf(stderr, "KRService did not end normally\n");
    }
    return 0;
}
}  // namespace

// Bytes the allocator has handed out and not taken back (tcmalloc, which the programs link); 0 without it.
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
qint64 allocatedBytes() {
    size_t value = 0;
    if (!MallocExtension_GetNumericProperty ||
        !MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &value))
        return 0;
    return qint64(value);
}

void benchMemory() {
    const qint64 start = allocatedBytes();
    qint64 entries = 0, table = 0, snapshot = 0, files = 0, timeTable = 0;
    {
        CVolumeEnumer ntfs;
        ntfs.open('C');
        entries = ntfs.folderCount() + ntfs.fileCount();
        table = allocatedBytes() - start;
        Collector reported;
        ntfs.enumFiles(&reported, kExtensions);
        files = reported.paths.size();
        // The indexer's identifier -> time table holding every reported file.
        const qint64 before = allocatedBytes();
        CTimeTable times;
        for (const QString& path : reported.paths) times.insert(kr::documentId(path), 1000, QLatin1Char('C'));
        timeTable = allocatedBytes() - before;
    }
    const qint64 peakTable = kr::bench::peakRssKiB();
    const qint64 between = allocatedBytes();
    {
        CNtfsMft mft;
        mft.build();
        snapshot = allocatedBytes() - between;
    }
    const double n = double(std::max<qint64>(entries, 1));
    std::printf("memory: %lld folders and files (%lld files reported)\n", entries, files);
    std::printf("  file table (volume layer and enumerator): %.1f MB, %.1f bytes per entry; peak resident %lld MiB\n",
                table / 1e6, table / n, peakTable / 1024);
    std::printf("  existence snapshot: %.1f MB, %.1f bytes per entry; peak resident %lld MiB\n", snapshot / 1e6,
                snapshot / n, kr::bench::peakRssKiB() / 1024);
    std::printf("  identifier -> time table of the indexer: %.1f MB, %.1f bytes per document (%lld documents)\n",
                timeTable / 1e6, timeTable / double(std::max<qint64>(files, 1)), files);
    std::printf("  left after all: %.1f MB\n", (allocatedBytes() - start) / 1e6);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int entries = 200000, runs = 3;
    double settle = 60;
    const bool pass = !QCoreApplication::arguments().contains(QStringLiteral("--no-pass"));
    QString folder, dir;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--entries")
            entries = args[++i].toInt();
        else if (args[i] == "--runs")
            runs = std::max(1, args[++i].toInt());
        else if (args[i] == "--folder")
            folder = args[++i];
        else if (args[i] == "--dir")
            dir = args[++i];
        else if (args[i] == "--settle")
            settle = args[++i].toDouble();
    }
    QTemporaryDir temp(QDir::tempPath() + "/kr-volume-bench-XXXXXX");
    if (folder.isEmpty()) {
        folder = (dir.isEmpty() ? temp.path() : dir) + "/tree";
        if (!QDir(folder).exists()) {
            QElapsedTimer t;
            t.start();
            const bool rescan = QCoreApplication::arguments().contains(QStringLiteral("--rescan")) ||
                                QCoreApplication::arguments().contains(QStringLiteral("--service"));
            // For the rescan one file in ten is an indexed text document, the others types the service passes
            // over, as on a system disk.
            if (!(rescan ? generate(folder, entries, {"txt", "so", "h", "py", "png", "dat", "html", "js", "mo", "jpg"})
                         : generate(folder, entries))) {
                std::fprintf(stderr, "cannot generate the tree in %s\n", qPrintable(folder));
                return 1;
            }
            std::printf("generated %d entries in %.1f s\n", entries, double(t.elapsed()) / 1000);
        }
    }
    folder = QDir(folder).absolutePath();
    if (QCoreApplication::arguments().contains(QStringLiteral("--service")))
        return benchService(folder, dir, settle);
    if (QCoreApplication::arguments().contains(QStringLiteral("--rescan"))) {
        // One drive, as `find` walks one: the tree read through its file table.
        platform::CDriveTable::setInstance({{QChar('C'), folder, platform::DriveType::Fixed, QStringLiteral("NTFS"), true}});
        benchRescan(folder, runs);
        return 0;
    }
    platform::CDriveTable::setInstance(
        {{QChar('C'), folder, platform::DriveType::Fixed, QStringLiteral("NTFS"), true},
         {QChar('D'), folder, platform::DriveType::Removable, QStringLiteral("FAT32"), true}});
    if (QCoreApplication::arguments().contains(QStringLiteral("--memory"))) {
        benchMemory();
        return 0;
    }

    Figure scan, records, walk, snapshot, exists, checks;
    qint64 scanned = 0, fromRecords = 0, fromWalk = 0, found = 0, checked = 0;
    QStringList reported;
    for (int run = 0; run < runs; ++run) {
        const bool first = run == 0;
        CVolumeEnumer ntfs;
        scan.add(timed([&] { ntfs.open('C'); }), first);
        scanned = ntfs.folderCount() + ntfs.fileCount();
        Collector fromTable;
        records.add(timed([&] { ntfs.enumFiles(&fromTable, kExtensions); }), first);
        fromRecords = fromTable.paths.size();
        reported = fromTable.paths;

        CVolumeEnumer fat;
        fat.open('D');
        Collector fromTree;
        walk.add(timed([&] { fat.enumByDirIterator(kExtensions, &fromTree); }), first);
        fromWalk = fromTree.paths.size();

        CNtfsMft mft;
        snapshot.add(timed([&] { mft.build(); }), first);
        exists.add(timed([&] {
                       found = 0;
                       for (const QString& p : reported) found += mft.exists(p);
                   }),
                   first);
        platform::CVolumeApi* api = platform::CVolumeApi::system();
        checks.add(timed([&] {
                       checked = 0;
                       std::uint32_t attributes = 0;
                       for (const QString& p : reported) checked += api->fileAttributes(p, &attributes);
                   }),
                   first);
    }

    std::printf("folder %s: %lld folders and files in the file table, %lld files reported by it, %lld by the walk\n",
                qPrintable(folder), scanned, fromRecords, fromWalk);
    std::printf("%-10s %12s %12s %12s %14s %14s\n", "workload", "first cpu s", "best cpu s", "best wall s",
                "per cpu second", "cpu per item");
    auto row = [](const char* name, const Figure& f, qint64 items, const char* unit) {
        std::printf("%-10s %12.3f %12.3f %12.3f %14.0f %11.2f us  (%s)\n", name, f.first, f.best, f.bestWall,
                    items / f.best, f.best * 1e6 / std::max<qint64>(items, 1), unit);
    };
    row("scan", scan, scanned, "records");
    row("records", records, fromRecords, "files");
    row("walk", walk, fromWalk, "files");
    row("snapshot", snapshot, scanned, "records");
    row("exists", exists, qint64(reported.size()), "look-ups");
    row("checks", checks, qint64(reported.size()), "look-ups");
    std::printf("existence of %lld files: snapshot + look-ups %.3f s, file checks %.3f s (found %lld / %lld)\n",
                qint64(reported.size()), snapshot.best + exists.best, checks.best, found, checked);
    if (pass) benchPass(reported, runs);
    return 0;
}
