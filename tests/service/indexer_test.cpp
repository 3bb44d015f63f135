// The indexer on real encrypted drive databases in temporary folders mapped as drives: the per-document decision,
// extraction weights, the writer's dispatch and retries, the consistency pass, reset, stop, and a scenario that
// runs documents through every thread into committed rows and the status block.
#include "service/indexer.h"

#include "common/db/cppsqlite3db.h"
#include "common/db/crc64.h"
#include "common/db/dbctrler.h"
#include "common/db/dbkey.h"
#include "common/documents/docfile.h"
#include "common/documents/memeryshare.h"
#include "common/logsink.h"
#include "common/settings/configdb.h"
#include "common/settings/indexrule.h"
#include "platform/drivetable.h"
#include "platform/fileinfo.h"
#include "platform/process.h"
#include "platform/sharedmemory.h"
#include "support/serviceprocess.h"
#include "support/testutil.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using namespace std::chrono_literals;

// ---- process-wide set-up (tests/support/serviceprocess.h) ----

QStringList logLines() { return kr::test::capturedLog(); }

// ThreadSanitizer does not follow a process that starts programs while other threads run (Qt's process start
// forks without the hooks it relies on; it then reports races on unrelated memory or ends the child). Tests that
// start helper programs from a running pipeline are therefore left to the other builds.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "starts programs from a multi-threaded process"
#else
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = 300s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Copies a test tool under a helper program's name, so that the process carries that name.
bool installTool(const QString& tool, const QString& asFile) {
    QFile::remove(asFile);
    return QFile::copy(kr::test::binPath(tool), asFile) &&
           QFile::setPermissions(asFile, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A controller whose connection a test can reach: to stall it (while `stall` is set, any statement that runs on it
// waits in SQLite's progress handler, holding the controller's lock) or to damage its tables.
class StallCtrler : public CDBCtrler {
public:
    using CDBCtrler::CDBCtrler;
    std::atomic<bool> stall{false};
    std::atomic<bool> stalled{false};
    void armStall() {
        sqlite3_progress_handler(connection().handle(), 1, &StallCtrler::progress, this);
    }
    // Overwrites the first page of `table` in the file `file` and drops the connection's cached pages, so its next
    // read of that table meets the damage.
    void garble(const QString& file, const char* table) {
        qint64 page = 0;
        {
            CppSQLite3Query q = connection().execQuery(
                QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name='%1';").arg(QLatin1String(table)));
            page = q.int64Value(0);
        }
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek((page - 1) * 4096));
        ASSERT_EQ(f.write(QByteArray(4096, '\xA5')), 4096);
        f.close();
        sqlite3_db_release_memory(connection().handle());
    }
    // While set, every statement on the connection is interrupted (SQLITE_INTERRUPT: not damage).
    std::atomic<bool> interrupt{false};
    void armInterrupt() {
        sqlite3_progress_handler(
            connection().handle(), 1, [](void* self) { return static_cast<StallCtrler*>(self)->interrupt.load() ? 1 : 0; },
            this);
    }
    // Files rows whose path holds `part` cannot be written until allow().
    void refuse(const char* part) {
        connection().execDML(QStringLiteral("CREATE TEMP TRIGGER refuse BEFORE INSERT ON files WHEN NEW.path LIKE "
                                            "'%%%1%%' BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                                 .arg(QLatin1String(part)));
    }
    void allow() { connection().execDML("DROP TRIGGER refuse;"); }

private:
    static int progress(void* self) {
        auto* c = static_cast<StallCtrler*>(self);
        while (c->stall) {
            c->stalled = true;
            std::this_thread::sleep_for(5ms);
        }
        return 0;
    }
};

class IndexerTest : public ::testing::Test {
protected:
    void SetUp() override {
        kr::test::startServiceTestProcess("service_indexer_test");
        for (const char* d : {"c", "d", "index", "helpers"}) QDir().mkpath(m_dir.file(QString::fromLatin1(d)));
        platform::CDriveTable::setInstance({
            {QChar('C'), m_dir.file("c"), platform::DriveType::Fixed, "ext4", true},
            {QChar('D'), m_dir.file("d"), platform::DriveType::Fixed, "ext4", true},
        });
        ASSERT_TRUE(kr::setSetting(kr::kSettingIndexPath, m_dir.file("index")));
        ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "0"));
        CIndexRule rule = CIndexRule::defaultRule();
        const QString defaultRule = CIndexRule::toXml(rule);
        for (const char* ext : {".txt", ".pdf"}) {
            kr::setExtStat(ext, kr::ExtNew);
            kr::setExtRule(ext, defaultRule);
        }
        CDocFile::setHelperDir(m_dir.file("helpers"));
        {
            kr::test::clearCapturedLog();
            kr::test::setLogHook(nullptr);
        }
        static int serial = 0;
        m_blockName = QStringLiteral("Global\\KR_SMT_INDEX_test_%1_%2").arg(QCoreApplication::applicationPid()).arg(++serial);
        m_block = std::make_unique<CMemeryShare>(CMemeryShare::StatusBlock, m_blockName);
        ASSERT_NE(m_block->status(), nullptr);
        m_indexer = std::make_unique<CIndexer>();
        m_indexer->setStatusBlockName(m_blockName);
        // Tests run side by side: only the test about helper programs ends helpers by name.
        m_indexer->setHelperImages({});
    }
    void TearDown() override {
        {
            kr::test::setLogHook(nullptr);
        }
        m_indexer.reset();
        platform::CDriveTable::setInstance({});
    }

    // Writes a file on drive C (or D) and returns its record with the given time.
    std::shared_ptr<CDocFile> doc(const QString& name, const QByteArray& content, qint64 mtime, QChar drive = 'C') {
        const QString native = m_dir.file(QString(drive.toLower())) + "/" + name;
        EXPECT_TRUE(kr::test::writeFile(native, content));
        return std::make_shared<CDocFile>(mtime, winPath(name, drive), QFileInfo(name).suffix(), false);
    }
    static QString winPath(const QString& name, QChar drive = 'C') {
        return QString(drive) + ":\\" + QString(name).replace('/', '\\');
    }
    QString dbFile(QChar drive) const { return m_dir.file("index") + "/" + drive + ".db"; }

    // Reads through a second connection: only committed rows are seen.
    qint64 committedCount(QChar drive, const char* sql) {
        CppSQLite3DB db;
        try {
            db.open(dbFile(drive).toUtf8(), true, kr::indexDatabaseKey());
            CppSQLite3Query q = db.execQuery(sql);
            return q.int64Value(0);
        } catch (...) {
            return -1;
        }
    }
    QSet<kr::DocId> hidden(QChar drive) {
        QSet<kr::DocId> ids;
        EXPECT_TRUE(m_indexer->database(drive)->loadRemoved(ids));
        return ids;
    }
    quint8 indexState() const { return m_block->status()->indexState; }
    quint8 checkState() const { return m_block->status()->checkState; }
    static kr::DocId id(const QString& path) { return kr::documentId(path); }

    // The indexer's databases become StallCtrlers; `c` receives drive C's when initDrives() makes it.
    void useStallCtrlers(std::shared_ptr<StallCtrler>& c) {
        m_indexer->setDatabaseFactory([&c](const QString& root, const QString& path) -> std::shared_ptr<CDBCtrler> {
            auto made = std::make_shared<StallCtrler>(nullptr, root, path);
            if (root.startsWith('C')) c = made;
            return made;
        });
    }

    // Runs a task through the writer callback, retrying while the database is busy.
    bool write(IndexTask task) { return CIndexer::writeDb(m_indexer.get(), task); }

    // Extracts every queued document in this thread, then writes every writer task and commits drive C: the
    // pipeline's work without its threads. Returns the number of documents extracted.
    int runQueued() {
        int extracted = 0;
        IndexTask task;
        while (m_indexer->localQueue().pop(task) || m_indexer->helperQueue().pop(task)) {
            const bool byHelper = task.doc->helperState() == 1;
            EXPECT_TRUE(byHelper ? CIndexer::extractByHelper(m_indexer.get(), task)
                                 : CIndexer::extractInProcess(m_indexer.get(), task));
            ++extracted;
        }
        while (m_indexer->writeQueue().pop(task)) EXPECT_TRUE(write(task));
        m_indexer->database('C')->flush();
        return extracted;
    }
    qint64 committedTime(kr::DocId crc) {
        QHash<kr::DocId, qint64> times;
        EXPECT_TRUE(m_indexer->database('C')->loadMTimes(times));
        return times.value(crc, -1);
    }
    // KRDHelper2 is the stand-in helper, doing what `mode` says (tests/tools/fakedochelper.cpp).
    void useDocHelper2(const char* mode) {
        ASSERT_TRUE(installTool("fakedochelper", m_dir.file("helpers/KRDHelper2")));
        setDocHelper2Mode(mode);
    }
    void setDocHelper2Mode(const char* mode) {
        ASSERT_TRUE(kr::test::writeFile(m_dir.file("helpers/KRDHelper2.mode"), mode));
    }
    int helperRuns() const {
        return int(kr::test::readFile(m_dir.file("helpers/runs.log")).count('\n'));
    }

    kr::test::TempDir m_dir;
    QString m_blockName;
    std::unique_ptr<CMemeryShare> m_block;  // holds the status block open, as the window does
    std::unique_ptr<CIndexer> m_indexer;
};

// The index holds the text of the user's documents: its folder is made 0700 and every database file
// (with its -wal and -shm files) 0600, whatever the umask.
TEST_F(IndexerTest, TheIndexIsTheUsersAlone) {
    const QString folder = m_dir.file("private/index");
    ASSERT_TRUE(kr::setSetting(kr::kSettingIndexPath, folder));
    const mode_t oldMask = umask(0);
    const bool opened = m_indexer->initDrives();
    auto d = doc("a.txt", "alpha words", 1000);
    d->extractText();
    const bool written = write({'C', kOpInsert, 1, d, 0, {}, {}});
    umask(oldMask);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(written);
    EXPECT_EQ(platform::fileMode(m_dir.file("private")), 0700);
    EXPECT_EQ(platform::fileMode(folder), 0700);
    for (const char* file : {"C.db", "C.db-wal", "C.db-shm", "D.db"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(platform::fileMode(folder + "/" + file), 0600);
    }
}

// Text hand-off blocks of a requester that died during a helper call are removed at the next start.
TEST_F(IndexerTest, StartRemovesHandOffBlocksOfRequestersThatDied) {
    const platform::ProcessId dead = platform::spawnProcess("/bin/true", {});
    ASSERT_GT(dead, 0);
    ASSERT_TRUE(platform::waitForProcess(dead, 60000).finished);
    const QString stale = QStringLiteral("KRSM77-%1-1").arg(dead);
    const QString live = QStringLiteral("KRSM77-%1-1").arg(QCoreApplication::applicationPid());
    for (const QString& name : {stale, live}) {
        platform::CSharedMemory block;
        ASSERT_TRUE(block.open(name, 64, platform::CSharedMemory::Mode::CreateNew));
    }
    ASSERT_TRUE(m_indexer->initDrives());
    const QStringList left = platform::CSharedMemory::list(QStringLiteral("KRSM77-"));
    EXPECT_FALSE(left.contains(stale));
    EXPECT_TRUE(left.contains(live)) << "a running program's block stays";
    platform::CSharedMemory::remove(live);
}

// ---- the per-document decision ----

TEST_F(IndexerTest, OnFileChangedDecidesNewUnchangedOlderNewerAndFuture) {
    ASSERT_TRUE(m_indexer->initDrives());
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 sixYears = QDateTime::currentDateTime().addYears(6).toSecsSinceEpoch();
    const qint64 fourYears = QDateTime::currentDateTime().addYears(4).toSecsSinceEpoch();
    struct Step {
        const char* what;
        const char* name;
        qint64 mtime;
        quint32 found, done;
        size_t local, helper;   // queued tasks after the step
        qint64 stored;          // stored time after the step (-1: unknown)
        const char* logLine;    // expected new log line, or null
    };
    const Step steps[] = {
        {"new document", "a.txt", 1000, 1, 0, 1, 0, 1000, nullptr},
        {"same time again", "a.txt", 1000, 1, 1, 1, 0, 1000, nullptr},
        {"older time", "a.txt", 900, 1, 2, 1, 0, 1000, nullptr},
        {"newer time", "a.txt", 2000, 1, 2, 2, 0, 2000, "UPDATE: File (C:\\a.txt), old time (1000) --> new time (2000)."},
        {"six years ahead", "b.txt", sixYears, 1, 2, 2, 0, -1, nullptr},
        {"four years ahead", "c.txt", fourYears, 2, 2, 3, 0, fourYears, nullptr},
        {"document type goes to the helpers", "d.pdf", now, 3, 2, 3, 1, now, nullptr},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const int linesBefore = logLines().size();
        auto d = doc(s.name, "some plain text in a file", s.mtime);
        EXPECT_TRUE(m_indexer->onFileChanged(d));
        EXPECT_EQ(m_indexer->found(), s.found);
        EXPECT_EQ(m_indexer->done(), s.done);
        EXPECT_EQ(m_indexer->localQueue().count(), s.local);
        EXPECT_EQ(m_indexer->helperQueue().count(), s.helper);
        EXPECT_EQ(m_indexer->storedTime(d->crc()), s.stored);
        const QStringList added = logLines().mid(linesBefore);
        if (s.logLine)
            EXPECT_TRUE(added.contains(QString::fromUtf8(s.logLine))) << added.join('\n').toStdString();
        else
            EXPECT_FALSE(added.join('\n').contains("UPDATE")) << added.join('\n').toStdString();
    }
    IndexTask first, second;
    ASSERT_TRUE(m_indexer->localQueue().pop(first));
    ASSERT_TRUE(m_indexer->localQueue().pop(second));
    EXPECT_EQ(first.op, kOpInsert);
    EXPECT_EQ(second.op, kOpUpdate);
    EXPECT_EQ(second.weight, CIndexer::kTaskWeight);
    EXPECT_EQ(second.drive, QChar('C'));
}

// Log lines fill their placeholders in one pass, so a path holding "%2" is written as it stands.
TEST_F(IndexerTest, LogLinesKeepPathsHoldingPlaceholders) {
    ASSERT_TRUE(m_indexer->initDrives());
    m_indexer->onFileChanged(doc("sale 50%2 off.txt", "some plain text", 1000));
    m_indexer->onFileChanged(doc("sale 50%2 off.txt", "some plain text", 2000));
    IndexTask task{QChar('C'), kOpInsert, CIndexer::kTaskWeight, doc("50%1 empty.txt", "", 1000), 0, {}, {}};
    CIndexer::extractInProcess(m_indexer.get(), task);
    const QStringList lines = logLines();
    EXPECT_TRUE(lines.contains("UPDATE: File (C:\\sale 50%2 off.txt), old time (1000) --> new time (2000)."))
        << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains("SKIP: File (C:\\50%1 empty.txt) texts length (0).")) << lines.join('\n').toStdString();
}

// ---- extraction ----

TEST_F(IndexerTest, ExtractionSetsTheWeightFromTheTextAndLogsShortTexts) {
    SKIP_UNDER_THREAD_SANITIZER();
    ASSERT_TRUE(installTool("fakedochelper", m_dir.file("helpers/KREHelper")));
    ASSERT_TRUE(kr::test::writeFile(m_dir.file("helpers/KREHelper.mode"), "text\nx"));
    struct Case {
        const char* name;
        QByteArray content;
        bool byHelper;
        quint32 weight;
        const char* skip;  // expected SKIP line, or null
    };
    const QByteArray book = QByteArray(100, 'p');  // long enough to be handed to the helpers
    const Case cases[] = {
        {"empty.txt", "", false, 0, "SKIP: File (C:\\empty.txt) texts length (0)."},
        {"one.txt", "a", false, 1, "SKIP: File (C:\\one.txt) texts length (1)."},
        {"two.txt", "ab", false, 3, nullptr},
        {"ten.txt", "abcdefghij", false, 15, nullptr},
        {"short.epub", book, true, 1, "SKIP: File(C:\\short.epub) too short text(1)."},
    };
    ASSERT_TRUE(m_indexer->initDrives());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int linesBefore = logLines().size();
        IndexTask task{QChar('C'), kOpInsert, CIndexer::kTaskWeight, doc(c.name, c.content, 1000), 0, {}, {}};
        const quint32 extracted = m_indexer->extracted();
        EXPECT_TRUE(c.byHelper ? CIndexer::extractByHelper(m_indexer.get(), task)
                               : CIndexer::extractInProcess(m_indexer.get(), task));
        EXPECT_EQ(m_indexer->extracted(), extracted + 1);
        IndexTask queued;
        ASSERT_TRUE(m_indexer->writeQueue().pop(queued));
        EXPECT_EQ(queued.weight, c.weight);
        EXPECT_EQ(queued.op, kOpInsert);
        const QStringList added = logLines().mid(linesBefore);
        if (c.skip)
            EXPECT_TRUE(added.contains(QString::fromUtf8(c.skip))) << added.join('\n').toStdString();
        else
            EXPECT_FALSE(added.join('\n').contains("SKIP")) << added.join('\n').toStdString();
    }
}

// ---- the writer ----

TEST_F(IndexerTest, WriterAppliesEveryOperationToTheDrivesDatabase) {
    ASSERT_TRUE(m_indexer->initDrives());
    auto a = doc("dir/a.txt", "alpha words", 1000);
    auto b = doc("dir/b.txt", "bravo words", 1000);
    auto e = doc("e.pdf", "", 1000);
    for (auto& d : {a, b, e}) d->extractText();
    a->setText("alpha words");
    e->setText("echo words");
    auto db = m_indexer->database('C');
    auto times = [&] {
        QHash<kr::DocId, qint64> t;
        EXPECT_TRUE(db->loadMTimes(t));
        return t;
    };
    auto paths = [&] {
        QHash<kr::DocId, QString> p;
        EXPECT_TRUE(db->loadPaths(p));
        return p;
    };

    EXPECT_TRUE(write({'C', kOpInsert, 10, a, 0, {}, {}}));
    EXPECT_TRUE(write({'C', kOpInsert, 10, b, 0, {}, {}}));
    EXPECT_TRUE(write({'C', kOpInsert, 10, e, 0, {}, {}}));
    EXPECT_EQ(m_indexer->done(), 3u);
    EXPECT_EQ(times().value(a->crc()), 1000);

    auto a2 = std::make_shared<CDocFile>(2000, a->path(), "txt", false);
    a2->setText("alpha changed");
    EXPECT_TRUE(write({'C', kOpUpdate, 10, a2, 0, {}, {}}));
    EXPECT_EQ(times().value(a->crc()), 2000);

    EXPECT_TRUE(write({'C', kOpRemove, 40, nullptr, b->crc(), {}, {}}));
    EXPECT_EQ(hidden('C'), QSet<kr::DocId>{b->crc()});
    EXPECT_TRUE(write({'C', kOpReturn, 40, nullptr, b->crc(), {}, {}}));
    EXPECT_TRUE(hidden('C').isEmpty());

    EXPECT_TRUE(write({'C', kOpRemoveExtension, 40, nullptr, 0, "pdf", {}}));
    EXPECT_EQ(hidden('C'), QSet<kr::DocId>{e->crc()});

    EXPECT_TRUE(write({'C', kOpRename, 40, nullptr, 0, "C:\\dir", "C:\\moved"}));
    const auto moved = paths();
    EXPECT_EQ(moved.value(id("C:\\moved\\a.txt")), "C:\\moved\\a.txt");
    EXPECT_FALSE(moved.contains(a->crc()));

    EXPECT_TRUE(write({'C', kOpDelete, 40, nullptr, id("C:\\moved\\b.txt"), {}, {}}));
    EXPECT_FALSE(paths().contains(id("C:\\moved\\b.txt")));
    EXPECT_EQ(paths().size(), 2);

    // A drive without a database: dropped, reported done.
    EXPECT_TRUE(write({'Q', kOpDelete, 40, nullptr, 1, {}, {}}));
    EXPECT_EQ(committedCount('D', "SELECT count(*) FROM files;"), 0);
}

TEST_F(IndexerTest, BusyDatabaseRequeuesTheTaskBehindLaterOnes) {
    std::shared_ptr<StallCtrler> stallC;
    useStallCtrlers(stallC);
    ASSERT_TRUE(m_indexer->initDrives());
    ASSERT_TRUE(stallC);
    stallC->armStall();
    // A blocking operation holds drive C's lock while its statement stalls.
    stallC->stall = true;
    std::thread holder([&] { stallC->removeExtension("zzz"); });
    ASSERT_TRUE(waitFor([&] { return stallC->stalled.load(); }));

    auto c = doc("c.txt", "charlie", 1000);
    auto d = doc("d.txt", "delta", 1000, 'D');
    c->extractText();
    d->extractText();
    m_indexer->writeQueue().push({'C', kOpInsert, 10, c, 0, {}, {}}, true);
    m_indexer->writeQueue().push({'D', kOpInsert, 10, d, 0, {}, {}}, true);
    m_indexer->writeQueue().start(&CIndexer::writeDb, m_indexer.get());
    // The task queued later, for another drive, is written while the first one keeps coming back.
    EXPECT_TRUE(waitFor([&] { return m_indexer->done() == 1; }));
    stallC->stall = false;
    holder.join();
    EXPECT_TRUE(waitFor([&] { return m_indexer->done() == 2; }));
    QHash<kr::DocId, qint64> times;
    ASSERT_TRUE(stallC->loadMTimes(times));
    EXPECT_TRUE(times.contains(c->crc()));
}

// A write the database could not make is forgotten, so the next report of the document writes it.
TEST_F(IndexerTest, AFailedWriteIsWrittenAgainAtTheNextReport) {
    std::shared_ptr<StallCtrler> c;
    useStallCtrlers(c);
    ASSERT_TRUE(m_indexer->initDrives());
    ASSERT_TRUE(c);
    c->refuse("bad");
    auto runOne = [&] {
        IndexTask task;
        ASSERT_TRUE(m_indexer->localQueue().pop(task));
        ASSERT_TRUE(CIndexer::extractInProcess(m_indexer.get(), task));
        IndexTask queued;
        ASSERT_TRUE(m_indexer->writeQueue().pop(queued));
        EXPECT_TRUE(write(queued));
    };
    auto bad = doc("bad.txt", "words of a file the database refuses", 1000);
    m_indexer->onFileChanged(bad);
    runOne();
    c->flush();  // the writer's batch is written (and fails) at the latest before the commit
    EXPECT_EQ(m_indexer->storedTime(bad->crc()), -1) << "the lost write is forgotten";

    c->allow();
    m_indexer->onFileChanged(std::make_shared<CDocFile>(1000, bad->path(), "txt", false));
    EXPECT_EQ(m_indexer->found(), 2u) << "taken as new again";
    runOne();
    EXPECT_EQ(m_indexer->storedTime(bad->crc()), 1000);
    QHash<kr::DocId, qint64> times;
    ASSERT_TRUE(c->loadMTimes(times));
    EXPECT_EQ(times.value(bad->crc()), 1000);
}

// A document that cannot be read at its turn (moved away, its helper crashed) is stored with a read mark instead of
// its time, in the table and the database, keeping the text stored for it: the next enumeration, in this process
// or after a restart, reads it again and finds its text once it can be read.
TEST_F(IndexerTest, ADocumentUnreadableAtItsTurnIsReadAgainAtTheNextEnumeration) {
    SKIP_UNDER_THREAD_SANITIZER();
    useDocHelper2("none");
    struct Case {
        const char* what;
        const char* name;
        const char* helperMode;  // KRDHelper2's mode while the reading fails; null: the file is moved away
        bool hadText;            // an older version was indexed with text, which stays searchable
        bool restart;            // the next enumeration comes from a new indexer on the same databases
    };
    const Case cases[] = {
        {"plain text moved away", "moved.txt", nullptr, true, false},
        {"document moved away", "moved.pdf", nullptr, false, true},
        {"helper crashed", "crash.pdf", "crash", false, false},
        {"helper crashed, new process", "crash2.pdf", "crash", true, true},
    };
    ASSERT_TRUE(m_indexer->initDrives());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool pdf = QString::fromLatin1(c.name).endsWith(".pdf");
        const QByteArray content = pdf ? QByteArray(200, 'x') : QByteArray("readable plain words");
        const QString native = m_dir.file("c") + "/" + c.name;
        setDocHelper2Mode("text\nolder words");
        if (c.hadText) {
            m_indexer->onFileChanged(doc(c.name, pdf ? content : QByteArray("older words"), 900));
            ASSERT_EQ(runQueued(), 1);
        }
        auto d = doc(c.name, content, 1000);
        if (c.helperMode)
            setDocHelper2Mode(c.helperMode);
        else
            ASSERT_TRUE(QFile::rename(native, native + ".away"));
        m_indexer->onFileChanged(d);
        ASSERT_EQ(runQueued(), 1);
        const QString path = winPath(c.name);
        EXPECT_TRUE(logLines().contains(
            QStringLiteral("UNREAD: File (%1) could not be read; it is read again at the next enumeration.").arg(path)))
            << logLines().join('\n').toStdString();
        EXPECT_EQ(m_indexer->storedTime(d->crc()), CIndexer::unreadMark(1));
        EXPECT_EQ(committedTime(d->crc()), CIndexer::unreadMark(1));
        EXPECT_EQ(committedCount('C', "SELECT count(*) FROM files_dic WHERE files_dic MATCH 'older';"),
                  c.hadText ? 1 : 0);

        // It can be read again.
        setDocHelper2Mode("text\nreadable words");
        if (!c.helperMode) {
            ASSERT_TRUE(QFile::rename(native + ".away", native));
        }
        if (c.restart) {
            m_indexer.reset();
            m_indexer = std::make_unique<CIndexer>();
            m_indexer->setStatusBlockName(m_blockName);
            m_indexer->setHelperImages({});
            ASSERT_TRUE(m_indexer->initDrives());
        }
        m_indexer->onFileChanged(std::make_shared<CDocFile>(1000, path, QFileInfo(c.name).suffix(), false));
        EXPECT_EQ(runQueued(), 1) << "read again";
        EXPECT_EQ(m_indexer->storedTime(d->crc()), 1000);
        EXPECT_EQ(committedTime(d->crc()), 1000);
        EXPECT_EQ(committedCount('C', "SELECT count(*) FROM files_dic WHERE files_dic MATCH 'readable';"), 1);
        EXPECT_EQ(committedCount('C', "SELECT count(*) FROM files_dic WHERE files_dic MATCH 'older';"), 0);
        // And then it is up to date.
        m_indexer->onFileChanged(std::make_shared<CDocFile>(1000, path, QFileInfo(c.name).suffix(), false));
        EXPECT_EQ(runQueued(), 0);
        ASSERT_TRUE(QFile::remove(native));
        m_indexer->deleteFile(path);
        runQueued();
    }
}

// A document whose helper always crashes is read kMaxReadAttempts times for one time stamp, then stored with its
// time and left alone until it changes.
TEST_F(IndexerTest, ADocumentThatAlwaysEndsItsHelperIsReadAFewTimesOnly) {
    SKIP_UNDER_THREAD_SANITIZER();
    useDocHelper2("crash");
    ASSERT_TRUE(m_indexer->initDrives());
    auto d = doc("always.pdf", QByteArray(200, 'x'), 1000);
    for (int pass = 0; pass < CIndexer::kMaxReadAttempts + 2; ++pass) {
        SCOPED_TRACE(pass);
        m_indexer->onFileChanged(std::make_shared<CDocFile>(1000, d->path(), "pdf", false));
        EXPECT_EQ(runQueued(), pass < CIndexer::kMaxReadAttempts ? 1 : 0);
    }
    EXPECT_EQ(helperRuns(), CIndexer::kMaxReadAttempts);
    EXPECT_EQ(m_indexer->storedTime(d->crc()), 1000);
    EXPECT_EQ(committedTime(d->crc()), 1000);
    EXPECT_TRUE(logLines().contains(
        QStringLiteral("UNREAD: File (C:\\always.pdf) could not be read %1 times; it is read again once it changes.")
            .arg(CIndexer::kMaxReadAttempts)))
        << logLines().join('\n').toStdString();
    // A new version is read again.
    m_indexer->onFileChanged(std::make_shared<CDocFile>(2000, d->path(), "pdf", false));
    EXPECT_EQ(runQueued(), 1);
    EXPECT_EQ(helperRuns(), CIndexer::kMaxReadAttempts + 1);
}

// A document read in full that holds no text is up to date: it is not read again.
TEST_F(IndexerTest, ADocumentWithoutTextIsNotReadAgain) {
    SKIP_UNDER_THREAD_SANITIZER();
    useDocHelper2("none");
    ASSERT_TRUE(m_indexer->initDrives());
    auto d = doc("scan.pdf", QByteArray(200, 'x'), 1000);
    m_indexer->onFileChanged(d);
    EXPECT_EQ(runQueued(), 1);
    EXPECT_EQ(committedTime(d->crc()), 1000);
    m_indexer->onFileChanged(std::make_shared<CDocFile>(1000, d->path(), "pdf", false));
    EXPECT_EQ(runQueued(), 0);
    EXPECT_EQ(helperRuns(), 1);
}

// ---- the whole pipeline ----

TEST_F(IndexerTest, DocumentsFlowIntoCommittedRowsAndThePassHidesWhatIsGone) {
    constexpr int kDocs = 500;
    ASSERT_TRUE(m_indexer->initDrives());
    m_indexer->start();
    EXPECT_EQ(checkState(), 4);
    std::vector<std::shared_ptr<CDocFile>> docs;
    for (int i = 0; i < kDocs; ++i)
        docs.push_back(doc(QStringLiteral("docs/f%1.txt").arg(i), QStringLiteral("document number %1 with words").arg(i).toUtf8(), 1000 + i));
    bool sawBusy = false;
    for (const auto& d : docs) m_indexer->onFileChanged(d);
    sawBusy = indexState() == 2;
    ASSERT_TRUE(waitFor([&] {
        sawBusy = sawBusy || indexState() == 2;
        return m_block->status()->docsDone == kDocs && indexState() == 4 &&
               committedCount('C', "SELECT count(*) FROM files;") == kDocs;
    }));
    EXPECT_TRUE(sawBusy);
    EXPECT_EQ(m_block->status()->docsFound, quint32(kDocs));
    // Going idle committed (nothing else commits here: no event loop runs the databases' timers): another
    // connection sees every row and its text.
    EXPECT_EQ(committedCount('C', "SELECT count(*) FROM files_dic WHERE files_dic MATCH 'words';"), kDocs);

    // The same documents again: nothing to do.
    for (const auto& d : docs) m_indexer->onFileChanged(std::make_shared<CDocFile>(d->modTime(), d->path(), "txt", false));
    EXPECT_EQ(m_indexer->found(), quint32(kDocs));
    EXPECT_EQ(m_indexer->done(), quint32(2 * kDocs));
    EXPECT_EQ(m_indexer->localQueue().count() + m_indexer->helperQueue().count(), 0u);

    // Ten files deleted, then a pass with ExtChanged "1": exactly those are hidden.
    QSet<kr::DocId> gone;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(QFile::remove(m_dir.file(QStringLiteral("c/docs/f%1.txt").arg(i * 7))));
        gone << docs[size_t(i * 7)]->crc();
    }
    ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "1"));
    m_indexer->reset();
    EXPECT_EQ(hidden('C'), gone);
    QString extChanged;
    ASSERT_TRUE(kr::getSetting(kr::kSettingExtChanged, extChanged));
    EXPECT_EQ(extChanged, "0");
    EXPECT_EQ(checkState(), 4);
    const QStringList lines = logLines();
    for (const char* line : {"updateStat2 load rule.", "updateStat2 update rule stat", "updateStat2 wait for empty",
                             "updateStat2 end."})
        EXPECT_TRUE(lines.contains(QString::fromLatin1(line))) << line;
    EXPECT_EQ(lines.filter("REMOVE: File (").size(), 10);

    // The extension disabled: every document of it is hidden.
    kr::setExtStat(".txt", kr::ExtDisabled);
    ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "1"));
    m_indexer->reset();
    EXPECT_EQ(hidden('C').size(), kDocs);
    // And enabled again: the documents still present come back.
    kr::setExtStat(".txt", kr::ExtEnumerated);
    ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "1"));
    m_indexer->reset();
    EXPECT_EQ(hidden('C'), gone);
    m_indexer->stop();
    EXPECT_EQ(committedCount('C', "SELECT count(*) FROM files WHERE stat=0;"), 10);
}

// A database of several slices of documents, checked side by side: exactly the files gone in any slice are hidden,
// and one that comes back is shown again.
TEST_F(IndexerTest, APassOverManySlicesHidesExactlyWhatIsGoneAndShowsWhatCameBack) {
    const int kDocs = int(2 * CIndexer::kPassSliceDocs + 100);
    ASSERT_TRUE(m_indexer->initDrives());
    m_indexer->start();
    std::vector<std::shared_ptr<CDocFile>> docs;
    for (int i = 0; i < kDocs; ++i) docs.push_back(doc(QStringLiteral("s/f%1.txt").arg(i), "sliced words", 1000));
    for (const auto& d : docs) m_indexer->onFileChanged(d);
    ASSERT_TRUE(waitFor([&] { return m_indexer->done() == quint32(kDocs) && m_indexer->idle(); }));
    QSet<kr::DocId> gone;
    for (int i : {0, int(CIndexer::kPassSliceDocs) + 3, kDocs - 1}) {
        ASSERT_TRUE(QFile::remove(m_dir.file(QStringLiteral("c/s/f%1.txt").arg(i))));
        gone << docs[size_t(i)]->crc();
    }
    for (const qint64 snapshotMinDocs : {qint64(0), CIndexer::kSnapshotMinDocs}) {
        SCOPED_TRACE(snapshotMinDocs);
        m_indexer->setSnapshotMinDocs(snapshotMinDocs);
        ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "1"));
        m_indexer->reset();
        EXPECT_EQ(hidden('C'), gone);
    }
    doc(QStringLiteral("s/f%1.txt").arg(kDocs - 1), "sliced words", 1000);
    gone.remove(docs.back()->crc());
    ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "1"));
    m_indexer->reset();
    EXPECT_EQ(hidden('C'), gone);
    EXPECT_EQ(logLines().filter("REMOVE: File (").size(), 3);
    EXPECT_EQ(logLines().filter("RETURN: File (").size(), 1);
}

// Once the pipeline falls idle, the status thread runs every database's upkeep to its end: the full-text segments
// merged, no free page left behind by the merges, deletions and replaced texts; new work starts it over.
TEST_F(IndexerTest, AnIdlePipelineLeavesNoFreePages) {
    ASSERT_TRUE(m_indexer->initDrives());
    m_indexer->start();
    auto text = [](int i, int version) {
        return QStringLiteral("document %1 version %2 with some words repeated %3 times").arg(i).arg(version).arg(i % 13)
            .repeated(20).toUtf8();
    };
    constexpr int kDocs = 300;
    for (int i = 0; i < kDocs; ++i) m_indexer->onFileChanged(doc(QStringLiteral("u/f%1.txt").arg(i), text(i, 0), 1000));
    ASSERT_TRUE(waitFor([&] { return m_indexer->done() == quint32(kDocs) && m_indexer->writeQueue().idle(); }));
    for (int i = 0; i < kDocs; i += 2) m_indexer->onFileChanged(doc(QStringLiteral("u/f%1.txt").arg(i), text(i, 1), 2000));
    for (int i = 1; i < kDocs; i += 10) m_indexer->deleteFile(winPath(QStringLiteral("u/f%1.txt").arg(i)));
    ASSERT_TRUE(waitFor([&] { return m_indexer->writeQueue().idle() && m_indexer->localQueue().idle(); }));
    ASSERT_TRUE(waitFor([&] { return indexState() == 4 && !m_indexer->upkeepPending(); }));
    EXPECT_EQ(committedCount('C', "PRAGMA freelist_count;"), 0);
    EXPECT_EQ(committedCount('C', "SELECT max(n) FROM (SELECT count(*) AS n FROM files_dic_segdir GROUP BY level);"), 1);
    EXPECT_EQ(committedCount('C', "SELECT count(*) FROM files_dic WHERE txt MATCH 'version';"), kDocs - kDocs / 10);
    EXPECT_EQ(committedCount('C', "SELECT count(*) FROM files_dic WHERE txt MATCH '\"version 1\"';"), kDocs / 2);

    m_indexer->onFileChanged(doc("u/late.txt", "a late document", 1000));
    ASSERT_TRUE(waitFor([&] { return m_indexer->done() == quint32(kDocs + 1); }));
    ASSERT_TRUE(waitFor([&] { return !m_indexer->upkeepPending(); }));
    EXPECT_EQ(committedCount('C', "SELECT count(*) FROM files_dic WHERE txt MATCH 'late';"), 1);
}

// Once idle, the status thread gives back what is freed later (a rescan's tables, the upkeep's caches): it trims
// when the allocator holds kIdleFreeTrimBytes more free memory than the least since its last trim, and only once
// for the same freed memory (a trim of the C heap leaves its free chunks counted as free).
TEST_F(IndexerTest, AnIdleIndexerTrimsOnceWhenMemoryIsFreedAfterwards) {
    constexpr std::uint64_t kBase = 100u << 20, kStep = CIndexer::kIdleFreeTrimBytes;
    struct Case {
        std::vector<std::uint64_t> freeBytes;  // what the allocator holds free, one value after another
        int trims;                             // trims after the first idle one
    };
    const Case cases[] = {
        {{kBase + kStep - 1}, 0},
        {{kBase + 4 * kStep, kBase + 4 * kStep}, 1},
        {{kBase - 2 * kStep, kBase}, 1},
        {{kBase + kStep, kBase + 2 * kStep}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.freeBytes));
        std::atomic<std::uint64_t> heapFree{kBase};
        std::atomic<int> trims{0}, asked{0}, askedAtTrim{0};
        CIndexer indexer;
        indexer.setStatusBlockName(m_blockName);
        indexer.setHelperImages({});
        indexer.setTrimHooks({[] { return std::uint64_t(1) << 20; },
                              [&] {
                                  askedAtTrim = asked.load();
                                  ++trims;
                              },
                              {},
                              [&] {
                                  ++asked;
                                  return heapFree.load();
                              }});
        indexer.start();
        // A status turn asks at most twice, and the second time after its trim: three questions after a change
        // mean a turn that saw it has ended.
        auto turnsPass = [&] {
            const int from = asked.load();
            return waitFor([&] { return asked.load() >= from + 3; });
        };
        // Fell idle and trimmed, and ended its idle check (no database: at once).
        ASSERT_TRUE(waitFor([&] { return trims.load() >= 1; }));
        ASSERT_TRUE(turnsPass());
        const int idleTrims = trims.load();
        for (const std::uint64_t bytes : c.freeBytes) {
            heapFree = bytes;
            ASSERT_TRUE(turnsPass());
        }
        ASSERT_TRUE(turnsPass());
        EXPECT_EQ(idleTrims + c.trims, trims.load());
        indexer.stop();
    }
}

// The idle upkeep and check go through whole databases; once both have ended the status thread trims again, so
// that their caches do not stay resident.
TEST_F(IndexerTest, AnIdleIndexerTrimsAgainOnceItsUpkeepAndCheckHaveEnded) {
    std::atomic<int> trims{0};
    m_indexer->setTrimHooks({[] { return std::uint64_t(1) << 20; }, [&] { ++trims; }, {}, [] { return std::uint64_t(0); }});
    ASSERT_TRUE(m_indexer->initDrives());
    // Queued before the workers start: the pipeline falls idle once.
    for (int i = 0; i < 20; ++i) m_indexer->onFileChanged(doc(QStringLiteral("t/f%1.txt").arg(i), "some words", 1000));
    m_indexer->start();
    ASSERT_TRUE(waitFor([&] { return m_indexer->done() == 20u && indexState() == 4 && !m_indexer->upkeepPending(); }));
    EXPECT_TRUE(waitFor([&] { return trims.load() >= 2; }));  // fell idle; upkeep and check ended
}

// A deleted and a renamed file, and a rule that no longer matches, through the running pipeline.
TEST_F(IndexerTest, DeletedRenamedAndNoLongerMatchingDocumentsThroughThePipeline) {
    ASSERT_TRUE(m_indexer->initDrives());
    m_indexer->start();
    auto gone = doc("docs/gone.txt", "gone words", 1000);
    auto moved = doc("docs/old.txt", "moved words", 1000);
    auto secret = doc("private/secret.txt", "secret words", 1000);
    for (const auto& d : {gone, moved, secret}) m_indexer->onFileChanged(d);
    auto db = m_indexer->database('C');
    auto paths = [&] {
        QHash<kr::DocId, QString> p;
        EXPECT_TRUE(db->loadPaths(p));
        return p;
    };
    ASSERT_TRUE(waitFor([&] { return m_indexer->idle() && paths().size() == 3; }));

    ASSERT_TRUE(QFile::remove(m_dir.file("c/docs/gone.txt")));
    EXPECT_TRUE(m_indexer->deleteFile(gone->path()));
    ASSERT_TRUE(QFile::rename(m_dir.file("c/docs/old.txt"), m_dir.file("c/docs/new.txt")));
    EXPECT_TRUE(m_indexer->renameFile(moved->path(), winPath("docs/new.txt")));
    ASSERT_TRUE(waitFor([&] { return m_indexer->idle() && paths().size() == 2; }));
    const auto after = paths();
    EXPECT_FALSE(after.contains(gone->crc()));
    EXPECT_FALSE(after.contains(moved->crc()));
    EXPECT_EQ(after.value(id(winPath("docs/new.txt"))), winPath("docs/new.txt"));
    EXPECT_EQ(m_indexer->storedTime(gone->crc()), -1);

    // The rule of .txt now leaves out the private folder: the pass hides what is there, and shows it again once
    // the rule takes it back.
    CIndexRule excluding(2, {winPath("private")});
    kr::setExtRule(".txt", CIndexRule::toXml(excluding));
    ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "1"));
    m_indexer->reset();
    EXPECT_EQ(hidden('C'), QSet<kr::DocId>{secret->crc()});
    CIndexRule all(0, {});
    kr::setExtRule(".txt", CIndexRule::toXml(all));
    ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "1"));
    m_indexer->reset();
    EXPECT_TRUE(hidden('C').isEmpty());
}

TEST_F(IndexerTest, PassWithoutExtChangedOnlyLogsAndFlipsItsByte) {
    ASSERT_TRUE(m_indexer->initDrives());
    m_indexer->start();
    const QStringList lines = logLines();
    ASSERT_EQ(lines.filter("updateStat2").size(), 2) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.filter("updateStat2").at(0).startsWith("updateStat2 begin at "));
    EXPECT_EQ(lines.filter("updateStat2").at(1), "updateStat2 end.");
    EXPECT_EQ(checkState(), 4);
    EXPECT_EQ(m_indexer->writeQueue().count(), 0u);
}

TEST_F(IndexerTest, ExtChangedSetWhileAPassRunsAsksForTheNextPass) {
    ASSERT_TRUE(m_indexer->initDrives());
    std::atomic<quint8> byteDuringPass{0};
    kr::test::setLogHook([&](const QString& line) {
        if (line == "updateStat2 load rule.") {
            byteDuringPass = checkState();
            kr::setSetting(kr::kSettingExtChanged, "1");  // the file type manager changed something meanwhile
        }
    });
    ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "1"));
    m_indexer->start();
    EXPECT_EQ(byteDuringPass.load(), 2);
    QString extChanged;
    ASSERT_TRUE(kr::getSetting(kr::kSettingExtChanged, extChanged));
    EXPECT_EQ(extChanged, "1");
}

// The pass marks the change it applies instead of clearing it at its start, so a pass that never ends
// (a crash, a kill) leaves a mark that the next start's pass takes up.
TEST_F(IndexerTest, APassThatNeverEndedIsRunAgainAtTheNextStart) {
    ASSERT_TRUE(m_indexer->initDrives());
    QString duringPass;
    kr::test::setLogHook([&](const QString& line) {
        if (line == "updateStat2 load rule.") kr::getSetting(kr::kSettingExtChanged, duringPass);
    });
    ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "1"));
    m_indexer->start();
    EXPECT_EQ(duringPass, "2") << "a crash at this point must not leave the change cleared";
    QString after;
    ASSERT_TRUE(kr::getSetting(kr::kSettingExtChanged, after));
    EXPECT_EQ(after, "0");
    m_indexer.reset();

    // What a crash mid-pass leaves behind; the next start runs the pass in full and clears it.
    ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "2"));
    const int fullPasses = logLines().filter("updateStat2 load rule.").size();
    m_indexer = std::make_unique<CIndexer>();
    m_indexer->setStatusBlockName(m_blockName);
    m_indexer->setHelperImages({});
    ASSERT_TRUE(m_indexer->initDrives());
    m_indexer->start();
    EXPECT_EQ(logLines().filter("updateStat2 load rule.").size(), fullPasses + 1);
    ASSERT_TRUE(kr::getSetting(kr::kSettingExtChanged, after));
    EXPECT_EQ(after, "0");
}

// ---- reset and re-created databases forget times ----

TEST_F(IndexerTest, ResetForgetsTheTimesOfDroppedTasks) {
    ASSERT_TRUE(m_indexer->initDrives());
    // Workers not started: the tasks stay queued until the reset drops them.
    auto fresh = doc("fresh.txt", "fresh text", 1000);
    m_indexer->onFileChanged(fresh);
    EXPECT_EQ(m_indexer->localQueue().count(), 1u);
    m_indexer->reset();
    EXPECT_EQ(m_indexer->localQueue().count(), 0u);
    EXPECT_EQ(m_indexer->storedTime(fresh->crc()), -1);
    m_indexer->onFileChanged(fresh);
    EXPECT_EQ(m_indexer->found(), 2u);
    EXPECT_EQ(m_indexer->localQueue().count(), 1u);

    // A dropped update leaves the document older than its file, so the next report updates it.
    IndexTask t;
    ASSERT_TRUE(m_indexer->localQueue().pop(t));
    ASSERT_TRUE(t.doc->extractText());
    ASSERT_TRUE(write(t));
    auto newer = std::make_shared<CDocFile>(2000, fresh->path(), "txt", false);
    m_indexer->onFileChanged(newer);
    m_indexer->reset();
    const int updatesBefore = logLines().filter("UPDATE: File (C:\\fresh.txt)").size();
    m_indexer->onFileChanged(std::make_shared<CDocFile>(2000, fresh->path(), "txt", false));
    EXPECT_EQ(logLines().filter("UPDATE: File (C:\\fresh.txt)").size(), updatesBefore + 1);
    ASSERT_TRUE(m_indexer->localQueue().pop(t));
    EXPECT_EQ(t.op, kOpUpdate);
}

TEST_F(IndexerTest, DatabaseRecreatedByThePassForgetsItsDrivesTimes) {
    {
        // A first run stores two documents on C and one on D.
        ASSERT_TRUE(m_indexer->initDrives());
        for (auto d : {doc("a.txt", "alpha text", 1000), doc("b.txt", "bravo text", 1000), doc("x.txt", "xray text", 1000, 'D')}) {
            d->extractText();
            ASSERT_TRUE(write({d->path().at(0), kOpInsert, 1, d, 0, {}, {}}));
        }
        m_indexer.reset();
    }
    // Drive C's table is gone (as in a damaged file): the pass cannot read it.
    m_indexer = std::make_unique<CIndexer>();
    m_indexer->setStatusBlockName(m_blockName);
    std::shared_ptr<StallCtrler> c;
    useStallCtrlers(c);
    ASSERT_TRUE(m_indexer->initDrives());
    EXPECT_EQ(m_indexer->knownDocuments(), 3);
    ASSERT_TRUE(c);
    c->garble(dbFile('C'), "files");
    ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "1"));
    m_indexer->start();
    EXPECT_EQ(m_indexer->knownDocuments(), 1);
    EXPECT_EQ(m_indexer->storedTime(id("D:\\x.txt")), 1000);
    // So the next enumeration indexes C's documents again.
    m_indexer->onFileChanged(std::make_shared<CDocFile>(1000, "C:\\a.txt", "txt", false));
    EXPECT_EQ(m_indexer->found(), 1u);
}

// A database that cannot be read for the moment (busy, I/O, interrupted) is never built anew: its
// documents stay, and the pass's mark stays for the next pass.
TEST_F(IndexerTest, ATransientReadErrorNeverRebuildsTheDatabase) {
    std::shared_ptr<StallCtrler> c;
    useStallCtrlers(c);
    ASSERT_TRUE(m_indexer->initDrives());
    ASSERT_TRUE(c);
    for (auto d : {doc("a.txt", "alpha text", 1000), doc("b.txt", "bravo text", 1000)}) {
        d->extractText();
        ASSERT_TRUE(write({'C', kOpInsert, 1, d, 0, {}, {}}));
    }
    c->flush();  // written before the reads fail
    c->armInterrupt();
    c->interrupt = true;
    ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "1"));
    m_indexer->start();
    c->interrupt = false;
    EXPECT_FALSE(c->isDamaged());
    QHash<kr::DocId, QString> paths;
    ASSERT_TRUE(c->loadPaths(paths));
    EXPECT_EQ(paths.size(), 2) << "the documents are still there";
    EXPECT_FALSE(logLines().filter("cannot be read now").isEmpty());
    QString extChanged;
    ASSERT_TRUE(kr::getSetting(kr::kSettingExtChanged, extChanged));
    EXPECT_EQ(extChanged, "2") << "the change is applied by a later pass";
}

// The idle service checks its databases whole and marks a damaged one for re-creation.
TEST_F(IndexerTest, TheIdleServiceFindsADamagedDatabaseAndMarksIt) {
    ASSERT_TRUE(m_indexer->initDrives());
    for (int i = 0; i < 300; ++i) {
        auto d = doc(QStringLiteral("v/%1.txt").arg(i), QStringLiteral("word%1 common text").arg(i).toUtf8(), 1000);
        d->extractText();
        ASSERT_TRUE(write({'C', kOpInsert, 1, d, 0, {}, {}}));
    }
    m_indexer.reset();  // closing moves every page into the file
    qint64 root = 0;
    {
        CppSQLite3DB db;
        db.open(dbFile('C').toUtf8(), true, kr::indexDatabaseKey());
        root = db.execQuery("SELECT rootpage FROM sqlite_master WHERE name='files_dic_content';").int64Value(0);
    }
    {
        QFile f(dbFile('C'));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek((root - 1) * 4096));
        ASSERT_EQ(f.write(QByteArray(4096, '\xA5')), 4096);
    }
    m_indexer = std::make_unique<CIndexer>();
    m_indexer->setStatusBlockName(m_blockName);
    m_indexer->setHelperImages({});
    ASSERT_TRUE(m_indexer->initDrives());
    EXPECT_FALSE(m_indexer->database('C')->isDamaged()) << "the start-up check does not read that page";
    m_indexer->start();
    const QString key = m_indexer->database('C')->dbPath();
    EXPECT_TRUE(waitFor([&] {
        QString flag;
        return kr::getSetting(key, flag) && flag == "1";
    }, 120s));
    EXPECT_TRUE(m_indexer->database('C')->isDamaged());
    EXPECT_FALSE(m_indexer->database('D')->isDamaged());
}

// ---- stop ----

// ---- helper extraction ----

// Documents that need a helper program are converted by a team, one helper process per document: with a team of
// two, two helpers run at the same time (each leaves "met" only once it has seen the other one running).
TEST_F(IndexerTest, HelperDocumentsAreConvertedSideBySide) {
    SKIP_UNDER_THREAD_SANITIZER();
    EXPECT_EQ(CIndexer::helperTeamSize(), std::max(1, int(std::thread::hardware_concurrency())));
    ASSERT_TRUE(installTool("fakedochelper", m_dir.file("helpers/KRDHelper")));
    ASSERT_TRUE(kr::test::writeFile(m_dir.file("helpers/KRDHelper.mode"), "meet 2"));
    m_indexer->helperQueue().setTeamSize(2);
    ASSERT_TRUE(m_indexer->initDrives());
    // Both documents are queued before the team starts, so that both are there when it first looks: whether a
    // document reported later still meets the first one's helper would depend on the machine's load.
    m_indexer->onFileChanged(doc("one.pdf", QByteArray(200, 'x'), 1000));
    m_indexer->onFileChanged(doc("two.pdf", QByteArray(200, 'y'), 1000));
    m_indexer->start();
    ASSERT_TRUE(waitFor([&] { return m_indexer->done() == 2 && m_indexer->writeQueue().idle(); }, 120s));
    m_indexer->database('C')->flush();
    EXPECT_EQ(committedCount('C', "SELECT count(*) FROM files_dic WHERE txt MATCH 'met'"), 2);
    EXPECT_EQ(committedCount('C', "SELECT count(*) FROM files_dic WHERE txt MATCH 'alone'"), 0);
}

TEST_F(IndexerTest, StopWhileAHelperHangsReturnsAndLeavesNoHelperRunning) {
    SKIP_UNDER_THREAD_SANITIZER();
    for (const char* helper : {"KRDHelper", "KRDHelper2"}) {
        ASSERT_TRUE(installTool("fakedochelper", m_dir.file(QStringLiteral("helpers/%1").arg(helper))));
        ASSERT_TRUE(kr::test::writeFile(m_dir.file(QStringLiteral("helpers/%1.mode").arg(helper)), "hang\nstuck"));
    }
    ASSERT_TRUE(m_indexer->initDrives());
    m_indexer->setHelperImages({"KRDHelper.exe", "KREHelper.exe", "KRDHelper2.exe"});
    CDocFile::setHelperTimeoutMs(600000);
    m_indexer->start();
    auto slow = doc("slow.pdf", QByteArray(200, 'x'), 1000);
    m_indexer->onFileChanged(slow);
    ASSERT_TRUE(waitFor([&] { return QFile::exists(m_dir.file("helpers/runs.log")); }, 60s));
    const auto begin = std::chrono::steady_clock::now();
    m_indexer->stop();
    // Ending the helpers is what releases the stop: it never waits for a helper's time-out (ten minutes here).
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 120s);
    CDocFile::setHelperTimeoutMs(300000);
    // Only this test's helpers count: other tests on the machine run helpers of the same names.
    auto ourHelpers = [&](const char* image) {
        int n = 0;
        for (platform::ProcessId pid : platform::findProcessesByName(QString::fromLatin1(image)))
            if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().startsWith(m_dir.path())) ++n;
        return n;
    };
    EXPECT_EQ(ourHelpers("KRDHelper.exe"), 0);
    EXPECT_EQ(ourHelpers("KRDHelper2.exe"), 0);
    // Only KRDHelper ran: the stop let no further helper of the chain start.
    EXPECT_FALSE(kr::test::readFile(m_dir.file("helpers/runs.log")).contains("KRDHelper2"));
    // What a helper ended by the stop left is cut short: the document is not written, so the next start reads it.
    QHash<kr::DocId, qint64> times;
    ASSERT_TRUE(m_indexer->database('C')->loadMTimes(times));
    EXPECT_FALSE(times.contains(slow->crc()));
}

// An extraction that finishes while the stop waits for the extraction workers still reaches the writer,
// which stops after them, and is written.
TEST_F(IndexerTest, StopWritesWhatAnExtractionFinishesMeanwhile) {
    SKIP_UNDER_THREAD_SANITIZER();
    ASSERT_TRUE(installTool("fakedochelper", m_dir.file("helpers/KRDHelper")));
    ASSERT_TRUE(kr::test::writeFile(m_dir.file("helpers/KRDHelper.mode"), "text 1500\nfinished words"));
    ASSERT_TRUE(m_indexer->initDrives());
    // The writer runs at idle priority: on a loaded machine half a second can pass without its getting any time.
    // What is checked is that the finished extraction reaches the writer, not how fast it writes.
    m_indexer->setStopGraceMs(120000);
    m_indexer->start();
    auto late = doc("late.pdf", QByteArray(200, 'x'), 1000);
    m_indexer->onFileChanged(late);
    ASSERT_TRUE(waitFor([&] { return QFile::exists(m_dir.file("helpers/runs.log")); }, 60s));
    m_indexer->stop();  // ends no helper by name here: this one finishes on its own during the stop
    QHash<kr::DocId, qint64> times;
    ASSERT_TRUE(m_indexer->database('C')->loadMTimes(times));
    EXPECT_EQ(times.value(late->crc()), 1000);
    EXPECT_EQ(committedCount('C', "SELECT count(*) FROM files_dic WHERE files_dic MATCH 'finished';"), 1);
}

TEST_F(IndexerTest, StopEndsAPassWaitingForTheNetworkDriveHelper) {
    SKIP_UNDER_THREAD_SANITIZER();
    // A process named KRIHelper keeps the pass in its wait for the network-drive helper.
    const QString fake = m_dir.file("KRIHelper");
    QFile::remove(fake);
    ASSERT_TRUE(QFile::copy("/bin/sleep", fake));
    ASSERT_TRUE(QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcess helper;
    helper.start(fake, {"600"});
    ASSERT_TRUE(helper.waitForStarted());
    ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "1"));
    ASSERT_TRUE(m_indexer->initDrives());
    std::thread stopper([&] {
        waitFor([&] { return logLines().contains("updateStat2 wait for empty"); });
        m_indexer->stop();
    });
    m_indexer->start();
    stopper.join();
    EXPECT_TRUE(logLines().contains("updateStat2 end."));
    // A pass cut short asks for the next one.
    QString extChanged;
    ASSERT_TRUE(kr::getSetting(kr::kSettingExtChanged, extChanged));
    EXPECT_EQ(extChanged, "2");
    helper.kill();
    helper.waitForFinished();
}

}  // namespace
