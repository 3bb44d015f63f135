// The index manager on its real working parts (indexer, enumerator, watcher) over a drive of a temporary folder:
// the rescan schedule, the OpenMP team size, the rescan timer's tick, the start and stop order, a stop during the
// first consistency pass, reloads that never overlap and never restart the enumeration after a stop, and a
// database found damaged while the service runs, built anew and filled again by a new enumeration.
#include "service/program/indexmgr.h"

#include "common/db/cppsqlite3db.h"
#include "common/db/dbkey.h"
#include "common/db/indexschema.h"
#include "common/documents/memeryshare.h"
#include "common/settings/configdb.h"
#include "platform/drivetable.h"
#include "platform/sharedmemory.h"
#include "platform/volumeapi.h"
#include "service/enumer.h"
#include "service/indexer.h"
#include "service/parallelworkqueue.h"
#include "service/program/watcher.h"
#include "support/indexgen.h"
#include "support/logcapture.h"
#include "support/testutil.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <omp.h>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using kr::test::waitUntil;

// Waits for the service's threads and processes (they index real files).
constexpr int kLimitMs = 120000;

// The process: its own runtime folder (status block, locks), config.db and log lines.
void ensureProcess() {
    static bool done = [] {
        static kr::test::TempDir base;
        QDir().mkpath(base.file("run"));
        qputenv("XDG_RUNTIME_DIR", base.file("run").toUtf8());
        static int argc = 1;
        static char name[] = "service_program_indexmgr_test";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
        kr::openConfigDb(base.file("config.db"));
        kr::test::captureLogLines();
        return true;
    }();
    (void)done;
}

QString setting(const char* key) {
    QString value;
    kr::configDb()->reload();
    kr::getSetting(QString::fromLatin1(key), value);
    return value;
}

class IndexMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureProcess();
        for (const char* d : {"c", "index"}) QDir().mkpath(m_dir.file(QString::fromLatin1(d)));
        platform::CDriveTable::setInstance({{QChar('C'), m_dir.file("c"), platform::DriveType::Fixed, "ext4", true}});
        ASSERT_TRUE(kr::setSetting(kr::kSettingIndexPath, m_dir.file("index")));
        ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "0"));
        for (int i = 0; i < 20; ++i)
            kr::test::writeFile(m_dir.file(QStringLiteral("c/docs/file%1.txt").arg(i)), "words of a document");
        kr::test::takeCapturedLogLines();
    }
    void TearDown() override { platform::CDriveTable::setInstance({}); }

    // The index of lines equal to `line` in `lines`.
    static QList<int> positions(const QStringList& lines, const QString& line) {
        QList<int> result;
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i] == line) result << i;
        return result;
    }

    kr::test::TempDir m_dir;
};

TEST_F(IndexMgrTest, ScheduleArmsTheTimerInHours) {
    struct Case {
        const char* value;  // nullptr: no such setting
        int intervalMs;     // 0: no timer
        const char* shown;  // the hours in the log line; nullptr: no line
        bool floored;       // the line that the floor of one minute applies follows
    } cases[] = {
        {nullptr, 0, nullptr, false},
        {"0.5", 1800000, "0.5", false},
        {"24", 86400000, "24", false},
        {"0.0166667", 60000, "0.0166667", false},
        {"0.001", 60000, "0.001", true},
        {"1e-9", 60000, "1e-09", true},
        {"600", CIndexMgr::kMaxUpdateIntervalMs, "600", false},
        {"", 0, nullptr, false},
        {"abc", 0, nullptr, false},
        {"0", 0, nullptr, false},
        {"-3", 0, nullptr, false},
    };
    CIndexMgr mgr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(missing)");
        if (c.value) {
            ASSERT_TRUE(kr::setSetting(kr::kSettingIndexUpdateSchedule, QString::fromLatin1(c.value)));
        } else {
            CppSQLite3DB db;
            db.open(QFile::encodeName(kr::configDb()->path()), false);
            db.execDML("DELETE FROM Setting WHERE key='IndexUpdateSchedule';");
        }
        kr::test::takeCapturedLogLines();
        mgr.setUpdateTime();
        EXPECT_EQ(c.intervalMs != 0, mgr.updateTimerActive());
        if (c.intervalMs) {
            EXPECT_EQ(c.intervalMs, mgr.updateIntervalMs());
        }
        QStringList expected;
        if (c.shown) expected << QStringLiteral("Set auto update scan and index time: %1 hour(s).").arg(c.shown);
        if (c.floored) expected << QStringLiteral("The rescan schedule is below one minute: rescanning every minute.");
        EXPECT_EQ(expected, kr::test::capturedLogLines());
        // A schedule of 0 given later stops the timer for good.
        if (c.intervalMs) {
            kr::setSetting(kr::kSettingIndexUpdateSchedule, "0");
            mgr.setUpdateTime();
            EXPECT_FALSE(mgr.updateTimerActive());
        }
    }
}

TEST_F(IndexMgrTest, TeamSizeIsHalfTheProcessorsPlusOneAboveTwo) {
    EXPECT_EQ(5, CIndexMgr::teamSizeFor(8));
    EXPECT_EQ(2, CIndexMgr::teamSizeFor(3));
    EXPECT_EQ(0, CIndexMgr::teamSizeFor(2));
    EXPECT_EQ(0, CIndexMgr::teamSizeFor(1));
    omp_set_num_threads(7);
    CIndexMgr::applyTeamSize(2);
    EXPECT_EQ(7, omp_get_max_threads());
    CIndexMgr::applyTeamSize(8);
    EXPECT_EQ(5, omp_get_max_threads());
    EXPECT_EQ(5, CParallelWorkQueue::defaultTeamSize());
    EXPECT_TRUE(omp_get_dynamic());
    CIndexMgr::applyTeamSize(omp_get_num_procs());
}

TEST_F(IndexMgrTest, ATickDuringAConsistencyPassDoesNothing) {
    CMemeryShare block(CMemeryShare::StatusBlock);
    ASSERT_NE(nullptr, block.status());
    CIndexMgr mgr;
    block.status()->checkState = CMemeryShare::StateBusy;
    mgr.updateIndex();
    EXPECT_EQ(QStringLiteral("0"), setting(kr::kSettingExtChanged));
    block.status()->checkState = CMemeryShare::StateIdle;
    mgr.updateIndex();
    EXPECT_EQ(QStringLiteral("1"), setting(kr::kSettingExtChanged));
    // Before the thread runs a reload only re-reads config.db: nothing else is logged.
    mgr.stop();
    EXPECT_TRUE(kr::test::capturedLogLines().isEmpty()) << kr::test::capturedLogLines().join('\n').toStdString();
}

TEST_F(IndexMgrTest, ATickWhileAReloadIsPendingStartsNoOther) {
    CMemeryShare block(CMemeryShare::StatusBlock);
    ASSERT_NE(nullptr, block.status());
    block.status()->checkState = CMemeryShare::StateIdle;
    // The manager's thread is held before it has made its working parts, so every reload waits for it.
    std::mutex lock;
    std::condition_variable cond;
    bool release = false;
    CIndexMgr mgr;
    mgr.setIndexerSetup([&](CIndexer&) {
        std::unique_lock lk(lock);
        cond.wait(lk, [&] { return release; });
    });
    mgr.start(QThread::IdlePriority);
    mgr.updateIndex();
    EXPECT_EQ(1, mgr.pendingReloads());
    for (int tick = 0; tick < 5; ++tick) mgr.updateIndex();
    EXPECT_EQ(1, mgr.pendingReloads());
    // A reload asked for by the user command is never dropped.
    mgr.reloadAsync();
    EXPECT_EQ(2, mgr.pendingReloads());
    {
        std::lock_guard lk(lock);
        release = true;
    }
    cond.notify_all();
    mgr.stop();
    EXPECT_EQ(0, mgr.pendingReloads());
}

// The status block only publishes the state: a block under the status block's name that is not ours (another user
// made it first, or it is open to others) is refused and logged, and the rescans still run.
TEST_F(IndexMgrTest, ARefusedStatusBlockStopsNoRescan) {
    const QByteArray object = platform::CSharedMemory::objectName(QStringLiteral("Global\\KR_SMT_INDEX")).toUtf8();
    const int fd = shm_open(object.constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << "the status block exists already";
    ASSERT_EQ(ftruncate(fd, 1024), 0);
    // Another user's when the test may give it away, else one open to others: both are refused alike.
    ASSERT_EQ(geteuid() == 0 ? fchown(fd, 4242, 4242) : fchmod(fd, 0644), 0);
    close(fd);
    CIndexMgr mgr;
    mgr.updateIndex();
    shm_unlink(object.constData());
    EXPECT_EQ(QStringLiteral("1"), setting(kr::kSettingExtChanged));
    const QStringList lines = kr::test::capturedLogLines();
    EXPECT_TRUE(lines.filter(QStringLiteral("The shared block Global\\KR_SMT_INDEX cannot be used: refused")).size() == 1)
        << lines.join('\n').toStdString();
    mgr.stop();
}

TEST_F(IndexMgrTest, StartsThePartsInOrderAndStopsThem) {
    CIndexMgr mgr;
    mgr.start(QThread::IdlePriority);
    ASSERT_TRUE(waitUntil([&] { return kr::test::capturedLogLines().contains(QStringLiteral("Enumer start.")); }, kLimitMs));
    ASSERT_NE(nullptr, mgr.watcher());
    EXPECT_FALSE(mgr.watcher()->isRunning());
    ASSERT_TRUE(waitUntil([&] { return mgr.indexer()->done() == 20; }, kLimitMs));
    mgr.stop();
    EXPECT_TRUE(mgr.isFinished());
    EXPECT_TRUE(mgr.watcher()->isStopping());
    const QStringList lines = kr::test::capturedLogLines();
    const QList<int> load = positions(lines, QStringLiteral("Enumer load config."));
    const QList<int> passEnd = positions(lines, QStringLiteral("updateStat2 end."));
    const QList<int> start = positions(lines, QStringLiteral("Enumer start."));
    const QList<int> stop = positions(lines, QStringLiteral("Enumer stop."));
    ASSERT_EQ(1, load.size());
    ASSERT_EQ(1, passEnd.size());
    ASSERT_EQ(1, start.size());
    ASSERT_FALSE(stop.isEmpty());
    // Enumerator made, first pass, enumeration, stop.
    EXPECT_LT(load[0], passEnd[0]);
    EXPECT_LT(passEnd[0], start[0]);
    EXPECT_LT(start[0], stop.last());
}

TEST_F(IndexMgrTest, AStopDuringTheFirstPassEndsItAndStartsNoEnumeration) {
    // Many indexed documents whose files are gone: the first pass hides every one and waits for the writer.
    {
        kr::test::CIndexWriter writer(m_dir.file("index/C.db"));
        for (int i = 0; i < 30000; ++i)
            writer.add({QStringLiteral("C:\\gone\\doc%1.txt").arg(i), QStringLiteral("txt"), QStringLiteral("text")});
    }
    ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "1"));
    CMemeryShare block(CMemeryShare::StatusBlock);
    ASSERT_NE(nullptr, block.status());
    CIndexMgr mgr;
    mgr.start(QThread::IdlePriority);
    ASSERT_TRUE(waitUntil([&] { return kr::test::capturedLogLines().contains(QStringLiteral("updateStat2 update rule stat")); }, kLimitMs));
    mgr.stop();
    const QStringList lines = kr::test::capturedLogLines();
    EXPECT_FALSE(lines.contains(QStringLiteral("Enumer start.")));
    EXPECT_TRUE(lines.contains(QStringLiteral("updateStat2 end.")));
    // Cut short: the change stays marked as being applied, so the next start runs the pass again.
    EXPECT_EQ(QString::fromLatin1(kr::kExtChangedApplying), setting(kr::kSettingExtChanged));
    EXPECT_EQ(CMemeryShare::StateIdle, block.status()->checkState);
}

TEST_F(IndexMgrTest, ReloadsRunOneAfterTheOtherAndNoneRestartsTheEnumerationAfterAStop) {
    CIndexMgr mgr;
    mgr.start(QThread::IdlePriority);
    ASSERT_TRUE(waitUntil([&] { return kr::test::capturedLogLines().contains(QStringLiteral("Enumer start.")); }, kLimitMs));
    mgr.reloadAsync();
    mgr.reloadAsync();
    ASSERT_TRUE(waitUntil([&] { return positions(kr::test::capturedLogLines(), QStringLiteral("Enumer start.")).size() == 3; }, kLimitMs));
    // Every pass ends before the next begins.
    QStringList passes;
    for (const QString& line : kr::test::capturedLogLines()) {
        if (line.startsWith(QLatin1String("updateStat2 begin"))) passes << QStringLiteral("begin");
        if (line == QLatin1String("updateStat2 end.")) passes << QStringLiteral("end");
    }
    EXPECT_EQ((QStringList{"begin", "end", "begin", "end", "begin", "end"}), passes);

    // Reloads still in flight when the stop comes.
    for (int i = 0; i < 3; ++i) mgr.reloadAsync();
    mgr.stop();
    const QStringList lines = kr::test::capturedLogLines();
    const QList<int> stops = positions(lines, QStringLiteral("Enumer stop."));
    const QList<int> starts = positions(lines, QStringLiteral("Enumer start."));
    ASSERT_FALSE(stops.isEmpty());
    EXPECT_LT(starts.last(), stops.last());
    // A reload after the stop only re-reads config.db.
    const int before = int(kr::test::capturedLogLines().size());
    mgr.reload();
    EXPECT_EQ(before, kr::test::capturedLogLines().size());
}

// The documents of a drive's database whose text matches `word`, text read (as the window's excerpt reads it)
// through a connection of its own; -1 when the read fails (a damaged page).
qint64 matches(const QString& file, const QString& word) {
    try {
        CppSQLite3DB db;
        db.open(QFile::encodeName(file), true, kr::indexDatabaseKey());
        db.setJournalMode(CppSQLite3DB::kPresetIndex);
        CppSQLite3Statement st = db.compileStatement("SELECT count(txt) FROM files_dic WHERE txt MATCH ?");
        st.bindText(1, word);
        CppSQLite3Query q = st.execQuery();
        return q.atEnd() ? 0 : q.int64Value(0);
    } catch (const CppSQLite3Exception&) {
        return -1;
    }
}

// A page of the full-text index that the start-up check does not read is damaged: the idle check finds it while
// the service runs, and the drive's database is built anew and filled by a new enumeration, without a restart.
TEST_F(IndexMgrTest, ADatabaseFoundDamagedWhileRunningIsBuiltAnewAndItsDocumentsAreFoundAgain) {
    constexpr int kDocs = 20;
    constexpr qint64 kTime = 1700000000;  // the time the index writer stores: the files count as unchanged
    const QString file = m_dir.file("index/C.db");
    auto word = [](int i) { return QStringLiteral("marker") + QChar(u'a' + i) + QChar(u'a' + i); };
    {
        kr::test::CIndexWriter writer(file);
        for (int i = 0; i < kDocs; ++i) {
            const QString text = QStringLiteral("words of a document ") + word(i);
            const QString path = m_dir.file(QStringLiteral("c/docs/file%1.txt").arg(i));
            kr::test::writeFile(path, text.toUtf8());
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(kTime), QFileDevice::FileModificationTime));
            writer.add({QStringLiteral("C:\\docs\\file%1.txt").arg(i), QStringLiteral("txt"), text});
        }
    }  // closing moves every page into the file
    ASSERT_EQ(1, matches(file, word(3)));
    qint64 contentRoot = 0;
    {
        CppSQLite3DB db;
        db.open(QFile::encodeName(file), true, kr::indexDatabaseKey());
        CppSQLite3Query q = db.execQuery("SELECT rootpage FROM sqlite_master WHERE name='files_dic_content'");
        ASSERT_FALSE(q.atEnd());
        contentRoot = q.int64Value(0);
    }
    ASSERT_GT(contentRoot, 1);
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek((contentRoot - 1) * 4096));
        ASSERT_EQ(4096, f.write(QByteArray(4096, '\xA5')));
    }
    ASSERT_EQ(-1, matches(file, word(3))) << "the page is damaged";
    const QString flagKey = kr::indexdb::indexFileName(m_dir.file("index"), QChar('C'));

    CIndexMgr mgr;
    mgr.start(QThread::IdlePriority);
    // The start-up check does not read that page: the service starts on the database and takes every file as
    // unchanged.
    ASSERT_TRUE(waitUntil([&] { return mgr.indexer() && mgr.indexer()->done() >= kDocs; }, kLimitMs));
    EXPECT_EQ(0u, mgr.indexer()->found());
    // Without a restart, every document becomes findable again.
    EXPECT_TRUE(waitUntil([&] {
        for (int i = 0; i < kDocs; ++i)
            if (matches(file, word(i)) != 1) return false;
        return true;
    }, kLimitMs));
    EXPECT_EQ(QStringLiteral("0"), setting(flagKey.toUtf8().constData())) << "the damage flag is cleared";
    EXPECT_EQ(kDocs, mgr.indexer()->knownDocuments());
    mgr.stop();
    EXPECT_EQ(1, kr::test::capturedLogLines().filter(QStringLiteral("is damaged; it is built anew")).size());
}

// Counts the scans of a volume's file table: each one starts with an enumeration call from reference 0, and on
// this platform walks every folder of the drive.
class ScanCountingApi : public platform::CVolumeApiWrapper {
public:
    std::atomic<int> scans{0};
    bool enumUsnData(platform::CVolumeHandle& v, const platform::MftEnumData& in, void* out, std::uint32_t size,
                     std::uint32_t* returned) override {
        if (in.startFileReference == 0) ++scans;
        return CVolumeApiWrapper::enumUsnData(v, in, out, size, returned);
    }
};

// The bytes of every file of a folder, by name.
QMap<QString, QByteArray> folderBytes(const QString& folder) {
    QMap<QString, QByteArray> bytes;
    for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden)) {
        QFile file(f.absoluteFilePath());
        if (file.open(QIODevice::ReadOnly)) bytes.insert(f.fileName(), file.readAll());
    }
    return bytes;
}

TEST_F(IndexMgrTest, ARescanWithNothingChangedReadsNoDocumentWritesNothingAndScansTheDriveOnce) {
    ScanCountingApi api;
    CIndexMgr mgr;
    mgr.setIndexerSetup([&](CIndexer& indexer) {
        indexer.setVolumeApi(&api);
        indexer.setSnapshotMinDocs(0);  // the pass reads the drive's table, as it does for a large index
    });
    mgr.setEnumerSetup([&](CEnumer& enumer) { enumer.setVolumeApi(&api); });
    const QString enumEnd = QStringLiteral("Enum by USN end.");
    auto settled = [&](int enumerations) {
        CIndexer* indexer = mgr.indexer();
        return indexer && kr::test::capturedLogLines().count(enumEnd) == enumerations && !mgr.enumer()->isRunning() &&
               indexer->idle() && !indexer->passRunning() && !indexer->upkeepPending();
    };
    mgr.start(QThread::IdlePriority);
    ASSERT_TRUE(waitUntil([&] { return settled(1) && mgr.indexer()->done() == 20; }, kLimitMs));
    CIndexer& indexer = *mgr.indexer();
    const std::uint32_t found = indexer.found(), extracted = indexer.extracted(), removed = indexer.removed();
    const QMap<QString, QByteArray> index = folderBytes(m_dir.file("index"));
    ASSERT_FALSE(index.isEmpty());
    api.scans = 0;

    ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "1"));  // what every start and the schedule's rescan set
    mgr.reload();
    ASSERT_TRUE(waitUntil([&] { return settled(2); }, kLimitMs));
    EXPECT_EQ(40u, indexer.done());  // every document seen again, each one up to date
    EXPECT_EQ(found, indexer.found());
    EXPECT_EQ(extracted, indexer.extracted());
    EXPECT_EQ(removed, indexer.removed());
    EXPECT_EQ(1, api.scans.load());
    mgr.stop();
    EXPECT_TRUE(index == folderBytes(m_dir.file("index")));
}

}  // namespace
