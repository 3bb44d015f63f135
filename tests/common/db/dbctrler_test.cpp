// Tests of the drive index controller on real encrypted database files in temporary folders: start-up and
// re-creation, the writers and their batching, renames, the damage flag, commit failures, and concurrent use.
#include "common/db/dbctrler.h"

#include "common/db/crc64.h"
#include "common/db/dbkey.h"
#include "common/db/krtmodule.h"
#include "common/db/lz4sqlfunctions.h"
#include "common/documents/docfile.h"
#include "common/ganalytics.h"
#include "common/settings/configdb.h"
#include "support/testutil.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#if defined(__SANITIZE_THREAD__)
// Qt's network thread (the start-up notice) hands replies over through Qt's own locks, which are not instrumented
// in this build; races are looked for in instrumented code only.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// A thread that runs onStart, its event loop until quit(), then onEnd. join() waits for it and makes what it wrote
// visible: QThread::wait() synchronises inside the Qt library, where a race detector cannot see it.
class EventLoopThread : public QThread {
public:
    std::function<void()> onStart;
    std::function<void()> onEnd;
    void join() {
        wait();
        (void)m_ended.load(std::memory_order_acquire);
    }

protected:
    void run() override {
        onStart();
        exec();
        onEnd();
        m_ended.store(true, std::memory_order_release);
    }

private:
    std::atomic<bool> m_ended{false};
};

void ensureApp() {
    static QCoreApplication* app = [] {
        static int argc = 1;
        static char name[] = "common_dbctrler_test";
        static char* argv[] = {name, nullptr};
        return new QCoreApplication(argc, argv);  // lives until the process ends
    }();
    (void)app;
    // The damage flags live in the process's config.db.
    static kr::test::TempDir configDir;
    kr::openConfigDb(configDir.file(QStringLiteral("config.db")));
}

// Documents of the soak run: KR_SOAK_DOCS, else fewer under the sanitizers, whose runs are many times slower.
int soakDocs() {
    const int fromEnv = qEnvironmentVariableIntValue("KR_SOAK_DOCS");
    if (fromEnv > 0) return fromEnv;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    return 10000;
#else
    return 100000;
#endif
}

// Runs the thread's event loop (where the controllers' commits arrive) until `done` holds, looking every 20 ms,
// for at most `timeoutMs`.
void runEventsUntil(const std::function<bool()>& done, int timeoutMs = 120000) {
    QEventLoop loop;
    QTimer poll;
    const QDeadlineTimer deadline(timeoutMs);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired()) loop.quit();
    });
    poll.start(20);
    if (!done()) loop.exec();
}

// Overwrites one page of a database file with bytes that no page holds.
bool garblePage(const QString& file, qint64 page) {
    QFile f(file);
    if (!f.open(QIODevice::ReadWrite) || !f.seek((page - 1) * 4096)) return false;
    return f.write(QByteArray(4096, '\xA5')) == 4096;
}

// Opens the controller's connection to tests that inject faults through SQLite's hooks.
class TestCtrler : public CDBCtrler {
public:
    using CDBCtrler::CDBCtrler;
    using CDBCtrler::connection;
};

// Blocks the first SQLite progress callback of a connection until released: the thread running a statement on it
// then holds the controller's mutex for as long as the test wants.
class Blockade {
public:
    explicit Blockade(sqlite3* db) : m_db(db) { sqlite3_progress_handler(db, 1, &Blockade::callback, this); }
    ~Blockade() {
        release();
        if (m_db) sqlite3_progress_handler(m_db, 0, nullptr, nullptr);
    }
    // The connection was closed meanwhile: nothing to uninstall.
    void detach() { m_db = nullptr; }
    void waitEntered() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_entered; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }

private:
    static int callback(void* self) {
        auto* b = static_cast<Blockade*>(self);
        std::unique_lock lock(b->m_mutex);
        b->m_entered = true;
        b->m_cv.notify_all();
        b->m_cv.wait(lock, [b] { return b->m_released; });
        return 0;
    }
    sqlite3* m_db;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_entered = false;
    bool m_released = false;
};

CDocFile makeDoc(const QString& path, const QString& text, qint64 mtime = 1700000000) {
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    CDocFile doc(mtime, path, dot < 0 ? QString() : path.mid(dot + 1), false);
    doc.setText(text);
    return doc;
}

kr::DocId idOf(const QString& path) { return kr::documentId(path); }

class DBCtrlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApp();
        m_dbPath = m_dir.path() + QStringLiteral("\\C.db");
        m_file = m_dir.file(QStringLiteral("C.db"));
    }

    std::unique_ptr<TestCtrler> make() {
        return std::make_unique<TestCtrler>(nullptr, QStringLiteral("C:\\"), m_dbPath);
    }
    std::unique_ptr<TestCtrler> start() {
        auto c = make();
        EXPECT_TRUE(c->init());
        return c;
    }

    // Runs a query on a second connection, which sees only what was committed.
    qint64 committedValue(const char* sql) {
        CppSQLite3DB db;
        db.open(m_file.toUtf8(), true, kr::indexDatabaseKey());
        db.setJournalMode(CppSQLite3DB::kPresetIndex);
        CppSQLite3Query q = db.execQuery(sql);
        return q.atEnd() ? -1 : q.int64Value(0);
    }
    // The documents whose text matches `words`, read through a second connection.
    QList<kr::DocId> committedMatches(const QString& words) {
        CppSQLite3DB db;
        db.open(m_file.toUtf8(), true, kr::indexDatabaseKey());
        db.setJournalMode(CppSQLite3DB::kPresetIndex);
        QList<kr::DocId> ids;
        CppSQLite3Query q = db.execQuery(
            QStringLiteral("SELECT docid FROM files_dic WHERE txt MATCH '%1' ORDER BY docid").arg(words));
        for (; !q.atEnd(); q.advance()) ids.append(q.int64Value(0));
        return ids;
    }
    // The damage flag stored for the database ("" when none is stored).
    QString storedFlag() {
        QString value;
        kr::getSetting(m_dbPath, value);
        return value;
    }
    // Runs statements on the file through a keyed connection of its own.
    void execOnFile(const char* sql, const QByteArray& key = kr::indexDatabaseKey()) {
        CppSQLite3DB db;
        db.open(m_file.toUtf8(), false, key);
        db.setJournalMode(CppSQLite3DB::kPresetIndex);
        db.execDML(sql);
    }
    QHash<kr::DocId, QString> paths(CDBCtrler& c) {
        QHash<kr::DocId, QString> p;
        EXPECT_TRUE(c.loadPaths(p));
        return p;
    }

    kr::test::TempDir m_dir;
    QString m_dbPath;
    QString m_file;
};

TEST_F(DBCtrlerTest, NewDatabaseIsCreatedOpenAndHealthy) {
    auto c = make();
    EXPECT_FALSE(c->isOpened());
    EXPECT_TRUE(c->isDamaged());
    ASSERT_TRUE(c->init());
    EXPECT_TRUE(c->isOpened());
    EXPECT_FALSE(c->isDamaged());
    EXPECT_TRUE(QFile::exists(m_file));
    EXPECT_TRUE(c->checkHealth());  // empty but valid
    EXPECT_EQ(c->driveRoot(), QStringLiteral("C:\\"));

    auto* timer = c->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_GE(timer->interval(), 5000);
    EXPECT_LE(timer->interval(), 9000);
    EXPECT_EQ(timer->interval() % 1000, 0);
    EXPECT_EQ(committedValue("SELECT value FROM options WHERE key='BuildNo'"), 394);
}

TEST_F(DBCtrlerTest, InsertStoresFilesRowAndTextOnlyWhenLongerThanTwo) {
    auto c = start();
    const qint64 after2038 = 4102444800;  // 2100-01-01
    ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\docs\\long.txt"), QStringLiteral("alpha beta"), after2038)));
    ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\docs\\short.txt"), QStringLiteral("ab"))));
    ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\docs\\it's 100%_done.txt"), QStringLiteral("gamma"))));
    EXPECT_EQ(c->pendingWrites(), 3u);

    QHash<kr::DocId, qint64> mtimes;
    ASSERT_TRUE(c->loadMTimes(mtimes));
    EXPECT_EQ(mtimes.value(idOf(QStringLiteral("C:\\docs\\long.txt"))), after2038);
    EXPECT_EQ(mtimes.size(), 3);
    EXPECT_EQ(paths(*c).value(idOf(QStringLiteral("C:\\docs\\it's 100%_done.txt"))),
              QStringLiteral("C:\\docs\\it's 100%_done.txt"));

    c->flush();
    EXPECT_EQ(c->pendingWrites(), 0u);
    EXPECT_EQ(committedValue("SELECT count(*) FROM files"), 3);
    EXPECT_EQ(committedValue("SELECT count(*) FROM files_dic"), 2);
    EXPECT_EQ(committedMatches(QStringLiteral("alpha")), QList<kr::DocId>{idOf(QStringLiteral("C:\\docs\\long.txt"))});
    EXPECT_EQ(committedValue("SELECT count(*) FROM files_dic WHERE txt MATCH 'ab'"), 0);
}

TEST_F(DBCtrlerTest, UpdateMakesTheTextRowFollowTheFile) {
    struct Case {
        const char* name;
        const char* before;
        const char* after;
        bool rowAfter;
        const char* found;  // a word the search must find afterwards, or null
        const char* gone;   // a word it must no longer find, or null
    };
    const Case cases[] = {
        {"text replaced", "old words", "new words", true, "new", "old"},
        {"text added to a document stored without", "ab", "fresh content", true, "fresh", nullptr},
        {"text removed when it became too short", "long content", "xy", false, nullptr, "long"},
        {"short stays without text", "", "a", false, nullptr, nullptr},
    };
    auto c = start();
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const QString path = QStringLiteral("C:\\u\\%1.txt").arg(++n);
        ASSERT_TRUE(c->insertDoc(makeDoc(path, QString::fromUtf8(k.before), 100)));
        ASSERT_TRUE(c->updateDoc(makeDoc(path, QString::fromUtf8(k.after), 5000000000)));
        c->flush();
        const QString rowCount =
            QStringLiteral("SELECT count(*) FROM files_dic WHERE docid=%1").arg(kr::documentId(path));
        EXPECT_EQ(committedValue(rowCount.toUtf8().constData()), k.rowAfter ? 1 : 0);
        if (k.found) {
            EXPECT_TRUE(committedMatches(QString::fromUtf8(k.found)).contains(idOf(path)));
        }
        if (k.gone) {
            EXPECT_FALSE(committedMatches(QString::fromUtf8(k.gone)).contains(idOf(path)));
        }
        QHash<kr::DocId, qint64> mtimes;
        ASSERT_TRUE(c->loadMTimes(mtimes));
        EXPECT_EQ(mtimes.value(idOf(path)), 5000000000);
    }
}

// Texts the extraction team prepared (UTF-8 and tokens) are written exactly as the same texts unprepared: the
// same rows and the same index, with the writer replaying the tokens instead of splitting.
TEST_F(DBCtrlerTest, PreparedTextsAreIndexedAsTheTextsThemselves) {
    const QString texts[] = {QStringLiteral("The Quick brown FOX, jumps."), QString::fromUtf8("東京都に住んでいます ภาษาไทย"),
                             QStringLiteral("ab"), QString::fromUtf8("Straße ΣΊΣΥΦΟΣ and more")};
    auto writeAll = [&](CDBCtrler& c, bool prepared) {
        int n = 0;
        for (const QString& text : texts) {
            const QString path = QStringLiteral("C:\\p\\%1.txt").arg(++n);
            CDocFile doc = makeDoc(path, text);
            CDocFile changed = makeDoc(path, text + QStringLiteral(" changed"), 1800000000);
            if (prepared) {
                doc.prepareIndexText(CDBCtrler::kMaxUnindexedTextLength + 1);
                changed.prepareIndexText(CDBCtrler::kMaxUnindexedTextLength + 1);
                EXPECT_EQ(doc.hasIndexText(), text.size() > CDBCtrler::kMaxUnindexedTextLength);
            }
            EXPECT_TRUE(c.insertDoc(doc));
            if (n % 2) {
                EXPECT_TRUE(c.updateDoc(changed));
            }
        }
        c.flush();
    };
    auto contents = [](const QString& file) {
        CppSQLite3DB db;
        db.open(file.toUtf8(), true, kr::indexDatabaseKey());
        db.setJournalMode(CppSQLite3DB::kPresetIndex);
        db.execDML("CREATE VIRTUAL TABLE temp.terms USING fts4aux(main, files_dic);");
        QStringList rows;
        for (CppSQLite3Query q = db.execQuery("SELECT term, col, documents, occurrences FROM temp.terms ORDER BY 1, 2");
             !q.atEnd(); q.advance())
            rows << q.stringValue(0) + QLatin1Char(' ') + q.stringValue(1) + QLatin1Char(' ') + q.stringValue(2) +
                        QLatin1Char(' ') + q.stringValue(3);
        for (CppSQLite3Query q = db.execQuery("SELECT crc, mtime, path FROM files ORDER BY crc"); !q.atEnd(); q.advance())
            rows << q.stringValue(0) + QLatin1Char(' ') + q.stringValue(1) + QLatin1Char(' ') + q.stringValue(2);
        // The stored texts, byte for byte as the store gives them back.
        for (CppSQLite3Query q = db.execQuery("SELECT docid, ext, hex(txt) FROM files_dic ORDER BY docid"); !q.atEnd();
             q.advance())
            rows << q.stringValue(0) + QLatin1Char(' ') + q.stringValue(1) + QLatin1Char(' ') + q.stringValue(2);
        return rows;
    };

    const long long replaysBefore = kr::krtReplayCount();
    const long long packedBefore = kr::lz4PreparedCount();
    {
        auto prepared = start();
        writeAll(*prepared, true);
    }
    EXPECT_EQ(kr::krtReplayCount() - replaysBefore, 5);  // three inserts and two updates carry text
    EXPECT_EQ(kr::lz4PreparedCount() - packedBefore, 5);  // and their compressed values were stored
    const QStringList fromPrepared = contents(m_file);
    QFile::remove(m_file);
    {
        auto plain = start();
        writeAll(*plain, false);
    }
    EXPECT_EQ(kr::krtReplayCount() - replaysBefore, 5);
    EXPECT_EQ(kr::lz4PreparedCount() - packedBefore, 5);
    EXPECT_GT(fromPrepared.size(), 20);
    EXPECT_EQ(contents(m_file), fromPrepared);
}

// The idle upkeep: a database with many small segments, deleted and replaced texts ends with its segments merged
// (one per level at most), no free page left, the same search results, and no larger than a database built
// afresh with the same live texts by more than a fifth; a write starts the upkeep over.
TEST_F(DBCtrlerTest, IdleUpkeepMergesSegmentsAndGivesFreePagesBack) {
    auto c = start();
    EXPECT_EQ(committedValue("PRAGMA auto_vacuum"), 2);  // incremental
    auto textOf = [](int doc, int version) {
        QString text;
        for (int w = 0; w < 60; ++w) text += QStringLiteral("w%1v%2 common%3 ").arg((doc * 7 + w) % 500).arg(version).arg(w % 9);
        return text;
    };
    const int docs = 400;
    QHash<int, int> version;
    for (int i = 0; i < docs; ++i) {
        ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\u\\%1.txt").arg(i), textOf(i, 0))));
        if (i % 100 == 99) c->flush();
    }
    for (int round = 1; round <= 4; ++round) {
        for (int i = round; i < docs; i += 2) {
            ASSERT_TRUE(c->updateDoc(makeDoc(QStringLiteral("C:\\u\\%1.txt").arg(i), textOf(i, round), 1800000000 + round)));
            version[i] = round;
        }
        c->flush();
    }
    for (int i = 0; i < docs; i += 10) ASSERT_TRUE(c->deleteDoc(idOf(QStringLiteral("C:\\u\\%1.txt").arg(i))));
    c->flush();
    ASSERT_GT(committedValue("SELECT count(*) FROM files_dic_segdir"), 8);

    int steps = 0;
    CDBCtrler::CompactResult r = CDBCtrler::CompactResult::More;
    while (r == CDBCtrler::CompactResult::More && steps < 100000) {
        r = c->compactStep();
        ++steps;
    }
    ASSERT_EQ(r, CDBCtrler::CompactResult::Done);
    EXPECT_EQ(committedValue("PRAGMA freelist_count"), 0);
    EXPECT_EQ(committedValue("SELECT max(n) FROM (SELECT count(*) AS n FROM files_dic_segdir GROUP BY level)"), 1);
    EXPECT_EQ(c->compactStep(), CDBCtrler::CompactResult::Done);
    // Searches see exactly the live texts: the last version of each remaining document.
    EXPECT_EQ(committedMatches(QStringLiteral("w7v0")).size(), 0 + [&] {
        int n = 0;
        for (int i = 0; i < docs; ++i)
            if (i % 10 != 0 && version.value(i) == 0 && textOf(i, 0).contains(QStringLiteral("w7v0 "))) ++n;
        return n;
    }());
    const qint64 compacted = committedValue("PRAGMA page_count");

    // A database built afresh with the same live texts.
    kr::test::TempDir freshDir;
    {
        CDBCtrler fresh(nullptr, QStringLiteral("C:\\"), freshDir.path() + QStringLiteral("\\C.db"));
        ASSERT_TRUE(fresh.init());
        for (int i = 0; i < docs; ++i) {
            if (i % 10 == 0) continue;
            ASSERT_TRUE(fresh.insertDoc(makeDoc(QStringLiteral("C:\\u\\%1.txt").arg(i), textOf(i, version.value(i)))));
        }
        fresh.flush();
        while (fresh.compactStep() == CDBCtrler::CompactResult::More) {
        }
        CppSQLite3DB db;
        db.open(freshDir.file(QStringLiteral("C.db")).toUtf8(), true, kr::indexDatabaseKey());
        db.setJournalMode(CppSQLite3DB::kPresetIndex);
        const qint64 freshPages = db.execQuery("PRAGMA page_count").int64Value(0);
        EXPECT_LE(double(compacted), 1.2 * double(freshPages)) << compacted << " pages against " << freshPages;
    }

    // A write starts the upkeep over.
    ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\u\\new.txt"), QStringLiteral("brand new words"))));
    EXPECT_EQ(c->compactStep(), CDBCtrler::CompactResult::More);
}

// Shared documents (the writer queue's) are batched and written in identifier order: one full-text segment for
// the batch instead of one every few documents; reads, deletes and commits see them; writes of one document keep
// their order.
TEST_F(DBCtrlerTest, SharedDocumentsAreWrittenAsABatchInIdentifierOrder) {
    auto shared = [](const QString& path, const QString& text, qint64 mtime = 1700000000) {
        return std::make_shared<const CDocFile>(makeDoc(path, text, mtime));
    };
    auto batched = start();
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(batched->insertDoc(shared(QStringLiteral("C:\\b\\%1.txt").arg(i), QStringLiteral("word%1 batch").arg(i))));
    ASSERT_TRUE(batched->updateDoc(shared(QStringLiteral("C:\\b\\7.txt"), QStringLiteral("rewritten"), 1800000000)));
    EXPECT_EQ(batched->pendingWrites(), 201u);
    QHash<kr::DocId, qint64> mtimes;
    ASSERT_TRUE(batched->loadMTimes(mtimes));  // a read writes the batch first
    EXPECT_EQ(mtimes.size(), 200);
    EXPECT_EQ(mtimes.value(idOf(QStringLiteral("C:\\b\\7.txt"))), 1800000000);
    ASSERT_TRUE(batched->insertDoc(shared(QStringLiteral("C:\\b\\late.txt"), QStringLiteral("late batch"))));
    ASSERT_TRUE(batched->deleteDoc(idOf(QStringLiteral("C:\\b\\late.txt"))));  // after the batch is written
    batched->flush();
    EXPECT_EQ(committedValue("SELECT count(*) FROM files"), 200);
    EXPECT_EQ(committedMatches(QStringLiteral("batch")).size(), 199);
    EXPECT_EQ(committedMatches(QStringLiteral("rewritten")), QList<kr::DocId>{idOf(QStringLiteral("C:\\b\\7.txt"))});
    const qint64 batchedSegments = committedValue("SELECT count(*) FROM files_dic_segdir");
    EXPECT_LE(batchedSegments, 4);  // the batch around the update of one document, the late one, its deletion

    // The same documents one by one, in the order they come: FTS writes far more segments.
    batched.reset();
    QFile::remove(m_file);
    auto single = start();
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(single->insertDoc(makeDoc(QStringLiteral("C:\\b\\%1.txt").arg(i), QStringLiteral("word%1 batch").arg(i))));
    single->flush();
    EXPECT_GT(committedValue("SELECT count(*) FROM files_dic_segdir"), 4 * batchedSegments);
}

// A write that fails part-way is undone whole and reported, so no text row is ever left without its files
// row, and a text row left so by an earlier build no longer blocks the document for good.
TEST_F(DBCtrlerTest, AFailedWriteLeavesNothingAndIsReportedLost) {
    auto c = start();
    QList<CDBCtrler::LostWrite> lost;
    c->setLostWritesSink([&](const QList<CDBCtrler::LostWrite>& l) { lost += l; });
    auto textRows = [&](const QString& path) {
        const QString sql = QStringLiteral("SELECT count(*) FROM files_dic WHERE docid=%1").arg(kr::documentId(path));
        CppSQLite3Query q = c->connection().execQuery(sql);  // the controller's own view, uncommitted rows included
        return q.int64Value(0);
    };
    const QString bad = QStringLiteral("C:\\f\\bad.txt");

    // The files row cannot be written.
    c->connection().execDML("CREATE TEMP TRIGGER refuse BEFORE INSERT ON files WHEN NEW.path LIKE '%bad%' "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    ASSERT_TRUE(c->insertDoc(makeDoc(bad, QStringLiteral("words of the bad file"), 111)));
    EXPECT_FALSE(paths(*c).contains(idOf(bad)));
    EXPECT_EQ(textRows(bad), 0) << "a text row without its files row";
    ASSERT_EQ(lost.size(), 1);
    EXPECT_EQ(lost[0], (CDBCtrler::LostWrite{idOf(bad), 111, false}));
    c->connection().execDML("DROP TRIGGER refuse;");

    // The text cannot be written after the files row was: the savepoint takes the files row back too.
    sqlite3_set_authorizer(
        c->connection().handle(),
        [](void*, int action, const char* table, const char*, const char*, const char*) {
            return action == SQLITE_INSERT && table && std::string(table) == "files_dic" ? SQLITE_DENY : SQLITE_OK;
        },
        nullptr);
    c->connection().execDML("CREATE TEMP TABLE expire(x);");  // prepared statements are compiled again, authorized
    ASSERT_TRUE(c->insertDoc(makeDoc(bad, QStringLiteral("words of the bad file"), 222)));
    EXPECT_FALSE(paths(*c).contains(idOf(bad)));
    ASSERT_EQ(lost.size(), 2);
    EXPECT_EQ(lost[1], (CDBCtrler::LostWrite{idOf(bad), 222, false}));
    sqlite3_set_authorizer(c->connection().handle(), nullptr, nullptr);

    // Once the fault is gone the same document is written whole, and its other writes went on meanwhile.
    ASSERT_TRUE(c->insertDoc(makeDoc(bad, QStringLiteral("words of the bad file"), 333)));
    c->flush();
    EXPECT_EQ(committedMatches(QStringLiteral("bad")), QList<kr::DocId>{idOf(bad)});
    EXPECT_EQ(lost.size(), 2);
    EXPECT_FALSE(c->isDamaged());
}

// A batch of the writer queue in which one document fails: the others are written, only that one is lost.
TEST_F(DBCtrlerTest, OneFailingDocumentOfABatchIsTheOnlyOneLost) {
    auto c = start();
    QList<CDBCtrler::LostWrite> lost;
    c->setLostWritesSink([&](const QList<CDBCtrler::LostWrite>& l) { lost += l; });
    c->connection().execDML("CREATE TEMP TRIGGER refuse BEFORE INSERT ON files WHEN NEW.path LIKE '%bad%' "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto shared = [](const QString& path, const QString& text, qint64 mtime = 1700000000) {
        return std::make_shared<const CDocFile>(makeDoc(path, text, mtime));
    };
    const QString bad = QStringLiteral("C:\\g\\bad.txt");
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(c->insertDoc(shared(QStringLiteral("C:\\g\\%1.txt").arg(i), QStringLiteral("good words"))));
    ASSERT_TRUE(c->insertDoc(shared(bad, QStringLiteral("bad words"), 444)));
    c->flush();
    EXPECT_EQ(lost, (QList<CDBCtrler::LostWrite>{{idOf(bad), 444, false}}));
    EXPECT_EQ(committedMatches(QStringLiteral("good")).size(), 5);
    EXPECT_TRUE(committedMatches(QStringLiteral("bad")).isEmpty());
}

TEST_F(DBCtrlerTest, ATextRowWithoutItsFilesRowNeverBlocksTheDocument) {
    const QString orphan = QStringLiteral("C:\\o\\orphan.txt");
    const QString missing = QStringLiteral("C:\\o\\missing.txt");
    {
        auto c = start();
    }
    // An earlier build left a text row without its files row.
    execOnFile(QStringLiteral("INSERT INTO files_dic(docid, ext, txt) VALUES (%1, 'txt', 'stale words')")
                   .arg(idOf(orphan))
                   .toUtf8()
                   .constData());
    auto c = start();
    QList<CDBCtrler::LostWrite> lost;
    c->setLostWritesSink([&](const QList<CDBCtrler::LostWrite>& l) { lost += l; });
    ASSERT_TRUE(c->insertDoc(makeDoc(orphan, QStringLiteral("fresh words"))));
    // An update of a document that has no files row writes both rows.
    ASSERT_TRUE(c->updateDoc(makeDoc(missing, QStringLiteral("fresh missing words"), 4000)));
    c->flush();
    EXPECT_TRUE(lost.isEmpty());
    QList<kr::DocId> both{idOf(orphan), idOf(missing)};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(committedMatches(QStringLiteral("fresh")), both);
    EXPECT_TRUE(committedMatches(QStringLiteral("stale")).isEmpty());
    EXPECT_EQ(committedValue("SELECT count(*) FROM files_dic WHERE docid NOT IN (SELECT crc FROM files)"), 0);
    QHash<kr::DocId, qint64> mtimes;
    ASSERT_TRUE(c->loadMTimes(mtimes));
    EXPECT_EQ(mtimes.value(idOf(missing)), 4000);
    EXPECT_TRUE(mtimes.contains(idOf(orphan)));
}

// While writes are aborted (the indexer stops), an insert or update is abandoned at once, also in the
// middle of tokenizing a large text, undone whole and reported lost; afterwards writes go on.
TEST_F(DBCtrlerTest, AbortedWritesAreUndoneAndReportedLost) {
    auto c = start();
    QList<CDBCtrler::LostWrite> lost;
    c->setLostWritesSink([&](const QList<CDBCtrler::LostWrite>& l) { lost += l; });
    const QString big = QStringLiteral("C:\\a\\big.txt");
    QString text;
    for (int i = 0; i < 20000; ++i) text += QStringLiteral("word%1 ").arg(i);
    c->abortWrites(true);
    ASSERT_TRUE(c->insertDoc(makeDoc(big, text, 7)));
    EXPECT_EQ(lost, (QList<CDBCtrler::LostWrite>{{idOf(big), 7, false}}));
    EXPECT_FALSE(paths(*c).contains(idOf(big)));
    EXPECT_FALSE(c->isDamaged());
    c->abortWrites(false);
    ASSERT_TRUE(c->insertDoc(makeDoc(big, text, 8)));
    c->flush();
    EXPECT_EQ(committedMatches(QStringLiteral("word19999")), QList<kr::DocId>{idOf(big)});
    EXPECT_EQ(lost.size(), 1);
}

TEST_F(DBCtrlerTest, InsertsAndUpdatesAskForACommitFromThe301stPendingWrite) {
    auto c = start();
    int asked = 0;
    QObject::connect(c.get(), &CDBCtrler::msgCommit, [&] { ++asked; });
    for (int i = 0; i < 299; ++i)
        ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\b\\%1.txt").arg(i), QStringLiteral("batch text"))));
    EXPECT_EQ(asked, 0);
    ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\b\\299.txt"), QStringLiteral("batch text"))));
    EXPECT_EQ(asked, 0) << "299 were pending before this one";
    ASSERT_TRUE(c->updateDoc(makeDoc(QStringLiteral("C:\\b\\1.txt"), QStringLiteral("changed"))));
    EXPECT_EQ(asked, 1) << "300 were pending before this one";
    ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\b\\300.txt"), QStringLiteral("batch text"))));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(c->pendingWrites(), 302u);

    // The signal is queued to the controller's own thread, which commits.
    QCoreApplication::processEvents();
    EXPECT_EQ(c->pendingWrites(), 0u);
    EXPECT_EQ(committedValue("SELECT count(*) FROM files"), 301);
}

TEST_F(DBCtrlerTest, MarksAndDeletesNeverAskForACommit) {
    auto c = start();
    int asked = 0;
    QObject::connect(c.get(), &CDBCtrler::msgCommit, [&] { ++asked; });
    const QString path = QStringLiteral("C:\\m\\a.txt");
    ASSERT_TRUE(c->insertDoc(makeDoc(path, QStringLiteral("some text"))));
    for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(c->setRemoved(idOf(path)));
        ASSERT_TRUE(c->setPresent(idOf(path)));
        ASSERT_TRUE(c->deleteDoc(idOf(QStringLiteral("C:\\m\\missing.txt"))));
    }
    ASSERT_TRUE(c->setRemoved(idOf(path)));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(c->pendingWrites(), 1202u);
    QSet<kr::DocId> removed;
    ASSERT_TRUE(c->loadRemoved(removed));
    EXPECT_EQ(removed, QSet<kr::DocId>{idOf(path)});

    ASSERT_TRUE(c->deleteDoc(idOf(path)));
    c->flush();
    EXPECT_EQ(committedValue("SELECT count(*) FROM files"), 0);
    EXPECT_EQ(committedValue("SELECT count(*) FROM files_dic"), 0) << "the trigger deletes the text";
}

// Counts the statements a connection runs.
int traceCount(unsigned, void* counter, void*, void*) {
    ++*static_cast<int*>(counter);
    return 0;
}

TEST_F(DBCtrlerTest, TimerCommitsAndAnIdleTickRunsNoStatement) {
    auto c = start();
    int statements = 0;
    sqlite3_trace_v2(c->connection().handle(), SQLITE_TRACE_STMT, &traceCount, &statements);
    c->onCommit();
    EXPECT_EQ(statements, 0);

    ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\t\\a.txt"), QStringLiteral("timer text"))));
    auto* timer = c->findChild<QTimer*>();
    timer->setInterval(10);
    runEventsUntil([&] { return c->pendingWrites() == 0; });
    EXPECT_EQ(c->pendingWrites(), 0u);
    EXPECT_EQ(committedValue("SELECT count(*) FROM files"), 1);
    sqlite3_trace_v2(c->connection().handle(), 0, nullptr, nullptr);
}

TEST_F(DBCtrlerTest, WritersReturnFalseAtOnceWhileTheMutexIsHeld) {
    auto c = start();
    const QString path = QStringLiteral("C:\\w\\a.txt");
    ASSERT_TRUE(c->insertDoc(makeDoc(path, QStringLiteral("writer text"))));
    c->flush();
    {
        Blockade blockade(c->connection().handle());
        auto rename = std::async(std::launch::async, [&] {
            return c->renamePath(QStringLiteral("C:\\x"), QStringLiteral("C:\\y"));
        });
        blockade.waitEntered();
        EXPECT_FALSE(c->insertDoc(makeDoc(QStringLiteral("C:\\w\\b.txt"), QStringLiteral("more text"))));
        EXPECT_FALSE(c->updateDoc(makeDoc(path, QStringLiteral("changed text"))));
        EXPECT_FALSE(c->deleteDoc(idOf(path)));
        EXPECT_FALSE(c->setRemoved(idOf(path)));
        EXPECT_FALSE(c->setPresent(idOf(path)));
        c->onCommit();  // skips the busy tick instead of waiting
        blockade.release();
        EXPECT_TRUE(rename.get());
    }
    EXPECT_EQ(c->pendingWrites(), 0u);
    QList<kr::DocId> ids;
    ASSERT_TRUE(c->loadIds(ids));
    EXPECT_EQ(ids, QList<kr::DocId>{idOf(path)});
    EXPECT_TRUE(c->setRemoved(idOf(path)));
}

TEST_F(DBCtrlerTest, TheLastCommitWaitsForTheMutex) {
    auto c = start();
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\d\\%1.txt").arg(i), QStringLiteral("kept text"))));
    Blockade blockade(c->connection().handle());
    QList<kr::DocId> ids;
    auto reader = std::async(std::launch::async, [&] { return c->loadIds(ids); });
    blockade.waitEntered();
    // The reader holds the mutex while the controller is destroyed. The release comes a little later, so that a
    // destructor that did not wait would have closed the connection with the writes uncommitted.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        blockade.release();
    });
    c.reset();
    releaser.join();
    blockade.detach();
    EXPECT_TRUE(reader.get());
    EXPECT_EQ(ids.size(), 10);
    EXPECT_EQ(committedValue("SELECT count(*) FROM files"), 10);
}

TEST_F(DBCtrlerTest, RenameMovesExactlyTheItemAndWhatLiesBelowIt) {
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        QStringList stored;    // paths before
        QStringList expected;  // paths after
    };
    const Case cases[] = {
        {"directory with a sibling of the same prefix", "D:\\ab", "D:\\moved",
         {"D:\\ab", "D:\\ab\\1.txt", "D:\\ab\\sub\\2.txt", "D:\\abc\\3.txt", "D:\\ab.txt", "D:\\x\\D:\\ab\\4.txt"},
         {"D:\\moved", "D:\\moved\\1.txt", "D:\\moved\\sub\\2.txt", "D:\\abc\\3.txt", "D:\\ab.txt",
          "D:\\x\\D:\\ab\\4.txt"}},
        {"file next to a longer name", "D:\\a.txt", "D:\\b.txt", {"D:\\a.txt", "D:\\a.txt.bak"},
         {"D:\\b.txt", "D:\\a.txt.bak"}},
        {"LIKE wildcards in the old path", "D:\\a_b%", "D:\\c", {"D:\\a_b%\\1.txt", "D:\\aXbYZ\\2.txt", "D:\\A_B%\\3.txt"},
         {"D:\\c\\1.txt", "D:\\aXbYZ\\2.txt", "D:\\A_B%\\3.txt"}},
        {"apostrophes and placeholders", "D:\\it's", "D:\\%1 o'clock %2", {"D:\\it's\\a'b.txt", "D:\\its\\c.txt"},
         {"D:\\%1 o'clock %2\\a'b.txt", "D:\\its\\c.txt"}},
        {"onto a path already indexed", "D:\\new.txt", "D:\\old.txt", {"D:\\new.txt", "D:\\old.txt"}, {"D:\\old.txt"}},
        // A folder named with a trailing separator on one side only.
        {"old folder ends in a separator", "D:\\b\\", "D:\\x", {"D:\\b\\x.txt", "D:\\bx.txt"},
         {"D:\\x\\x.txt", "D:\\bx.txt"}},
        {"new folder ends in a separator", "D:\\b", "D:\\x\\", {"D:\\b\\x.txt", "D:\\bx.txt"},
         {"D:\\x\\x.txt", "D:\\bx.txt"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        QFile::remove(m_file);
        auto c = start();
        for (int i = 0; i < k.stored.size(); ++i)
            ASSERT_TRUE(c->insertDoc(makeDoc(k.stored[i], QStringLiteral("word%1 common").arg(i))));
        const QString to = QString::fromUtf8(k.to);
        ASSERT_TRUE(c->renamePath(QString::fromUtf8(k.from), to));
        EXPECT_EQ(c->pendingWrites(), 0u) << "a rename commits";

        QStringList after = paths(*c).values();
        after.sort();
        QStringList expected = k.expected;
        expected.sort();
        EXPECT_EQ(after, expected);
        // Every row's identifier is its path's, and the text moved with it.
        const QHash<kr::DocId, QString> byId = paths(*c);
        for (auto it = byId.begin(); it != byId.end(); ++it) EXPECT_EQ(it.key(), idOf(it.value())) << qPrintable(it.value());
        EXPECT_EQ(committedValue("SELECT count(*) FROM files_dic"), expected.size());
        EXPECT_EQ(committedValue("SELECT count(*) FROM files_dic WHERE docid NOT IN (SELECT crc FROM files)"), 0);
        const QString moved = k.expected.first();
        EXPECT_EQ(committedMatches(QStringLiteral("word0")), QList<kr::DocId>{idOf(moved)});
        c.reset();
    }
}

TEST_F(DBCtrlerTest, RemoveExtensionHidesOnlyThatExtension) {
    auto c = start();
    ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\e\\a.txt"), QStringLiteral("text one"))));
    ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\e\\b.pdf"), QStringLiteral("text two"))));
    ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\e\\c.txt"), QStringLiteral("xy"))));  // no text row
    // An extension holding phrase syntax changes nothing ("zz\" OR \"pdf" used to hide every .pdf).
    for (const char* syntax : {"zz\" OR \"pdf", "pd*", "^pdf"}) ASSERT_TRUE(c->removeExtension(QString::fromUtf8(syntax)));
    QSet<kr::DocId> none;
    ASSERT_TRUE(c->loadRemoved(none));
    EXPECT_TRUE(none.isEmpty());
    ASSERT_TRUE(c->removeExtension(QStringLiteral("txt")));
    ASSERT_TRUE(c->removeExtension(QStringLiteral("it's")));
    EXPECT_EQ(c->pendingWrites(), 0u);
    QSet<kr::DocId> removed;
    ASSERT_TRUE(c->loadRemoved(removed));
    EXPECT_EQ(removed, QSet<kr::DocId>{idOf(QStringLiteral("C:\\e\\a.txt"))});
    EXPECT_EQ(committedValue("SELECT count(*) FROM files WHERE stat=0"), 1);
}

TEST_F(DBCtrlerTest, ACommitRolledBackBeginsANewTransactionAtOnce) {
    auto c = start();
    ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\f\\lost.txt"), QStringLiteral("lost text"))));
    // A commit hook that refuses turns the next COMMIT into a rollback.
    int refuse = 1;
    sqlite3_commit_hook(
        c->connection().handle(), [](void* n) { return (*static_cast<int*>(n))-- > 0 ? 1 : 0; }, &refuse);
    QList<CDBCtrler::LostWrite> lost;
    c->setLostWritesSink([&](const QList<CDBCtrler::LostWrite>& l) { lost += l; });
    c->onCommit();
    EXPECT_EQ(c->pendingWrites(), 0u) << "the rolled-back writes are gone, not retried forever";
    EXPECT_EQ(lost, (QList<CDBCtrler::LostWrite>{{idOf(QStringLiteral("C:\\f\\lost.txt")), 1700000000, false}}))
        << "the writes the rollback took are reported, so they are written again";
    EXPECT_EQ(sqlite3_get_autocommit(c->connection().handle()), 0) << "a transaction is open again";
    EXPECT_FALSE(c->isDamaged());

    ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\f\\kept.txt"), QStringLiteral("kept text"))));
    c->onCommit();
    EXPECT_EQ(c->pendingWrites(), 0u);
    EXPECT_EQ(committedValue("SELECT count(*) FROM files"), 1);
    EXPECT_EQ(committedMatches(QStringLiteral("kept")), QList<kr::DocId>{idOf(QStringLiteral("C:\\f\\kept.txt"))});
    sqlite3_commit_hook(c->connection().handle(), nullptr, nullptr);
}

TEST_F(DBCtrlerTest, ReCreatingAnOpenControllerStartsEmpty) {
    auto c = start();
    ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\r\\a.txt"), QStringLiteral("before"))));
    c->flush();
    ASSERT_TRUE(c->createDatabase());
    ASSERT_TRUE(c->openDatabase());
    QList<kr::DocId> ids;
    ASSERT_TRUE(c->loadIds(ids));
    EXPECT_TRUE(ids.isEmpty());
    ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\r\\b.txt"), QStringLiteral("after"))));
    c->trimMemory();
    EXPECT_EQ(c->pendingWrites(), 0u);
    EXPECT_EQ(committedValue("SELECT count(*) FROM files"), 1);
}

TEST_F(DBCtrlerTest, AFileThatCannotBeReadNowIsLeftInPlace) {
    // A folder where the database should be: opening fails, but nothing is damaged or deleted.
    ASSERT_TRUE(QDir().mkpath(m_file));
    ASSERT_TRUE(kr::test::writeFile(m_file + QStringLiteral("/keep"), "x"));
    auto c = make();
    EXPECT_FALSE(c->init());
    EXPECT_FALSE(c->isOpened());
    EXPECT_TRUE(QFile::exists(m_file + QStringLiteral("/keep")));
    EXPECT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\a.txt"), QStringLiteral("text"))));
}

TEST_F(DBCtrlerTest, ReCreationRemovesTheOldLogAndSharedMemoryFiles) {
    QByteArray oldWal;
    {
        auto c = start();
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\o\\%1.txt").arg(i), QStringLiteral("old rows"))));
        c->flush();
        oldWal = kr::test::readFile(m_file + QStringLiteral("-wal"));
    }
    ASSERT_FALSE(oldWal.isEmpty());
    // The old database's last transactions and a stale index are still beside it when it is built anew.
    const QByteArray oldShm(32768, '\x11');
    ASSERT_TRUE(kr::test::writeFile(m_file + QStringLiteral("-wal"), oldWal));
    ASSERT_TRUE(kr::test::writeFile(m_file + QStringLiteral("-shm"), oldShm));
    auto c = make();
    ASSERT_TRUE(c->createDatabase());
    EXPECT_NE(kr::test::readFile(m_file + QStringLiteral("-wal")), oldWal);
    EXPECT_NE(kr::test::readFile(m_file + QStringLiteral("-shm")), oldShm);
    ASSERT_TRUE(c->openDatabase());
    QList<kr::DocId> ids;
    ASSERT_TRUE(c->loadIds(ids));
    EXPECT_TRUE(ids.isEmpty());
    EXPECT_TRUE(c->checkHealth());
}

TEST_F(DBCtrlerTest, HealthCheckAndStartUpByStateOfTheFile) {
    enum Expect { Healthy, ReCreated, LeftInPlace };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        Expect expect;
    };
    auto build = [this](int rows, const char* text) {
        auto c = start();
        for (int i = 0; i < rows; ++i)
            ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\h\\%1.txt").arg(i), QString::fromUtf8(text))));
    };
    const Case cases[] = {
        {"missing file", [] {}, ReCreated},
        {"empty but valid", [&] { build(0, ""); }, Healthy},
        {"rows the probe reads", [&] { build(600, "windows vista and windows xp"); }, Healthy},
        {"flag 1 stored", [&] { build(3, "text"); kr::setSetting(m_dbPath, QStringLiteral("1")); }, ReCreated},
        {"flag that is no number", [&] { build(3, "text"); kr::setSetting(m_dbPath, QStringLiteral("x")); }, Healthy},
        {"not a database", [&] { kr::test::writeFile(m_file, QByteArray(10000, 'g')); }, ReCreated},
        {"no schema", [&] { kr::test::writeFile(m_file, QByteArray()); }, ReCreated},
        {"broken full-text index", [&] { build(3, "windows text"); execOnFile("DROP TABLE files_dic_segdir;"); },
         ReCreated},
        {"a folder in its place", [&] { QDir().mkpath(m_file + QStringLiteral("/inside")); }, LeftInPlace},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        QDir(m_file).removeRecursively();
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(m_file + QLatin1String(suffix));
        kr::setSetting(m_dbPath, QStringLiteral("0"));
        k.prepare();
        const QByteArray before = kr::test::readFile(m_file);

        auto c = make();
        EXPECT_EQ(c->checkHealth(), k.expect == Healthy);
        EXPECT_EQ(c->init(), k.expect != LeftInPlace);
        EXPECT_FALSE(c->isDamaged()) << "a file only left in place is not known to be damaged";
        EXPECT_EQ(c->isOpened(), k.expect != LeftInPlace);
        if (k.expect == LeftInPlace) {
            EXPECT_TRUE(QFileInfo(m_file + QStringLiteral("/inside")).isDir());
            continue;
        }
        EXPECT_EQ(storedFlag(), QStringLiteral("0"));
        EXPECT_TRUE(c->checkHealth());
        QList<kr::DocId> ids;
        EXPECT_TRUE(c->loadIds(ids));
        if (k.expect == ReCreated) EXPECT_TRUE(ids.isEmpty());
        else EXPECT_EQ(kr::test::readFile(m_file).isEmpty(), before.isEmpty());
    }
}

// The start-up check reads only what its probe needs; the idle check reads every page, table by table,
// finds a damaged page elsewhere and marks the file for re-creation at the next start.
TEST_F(DBCtrlerTest, TheIdleCheckFindsDamageTheStartUpCheckDoesNotRead) {
    {
        auto c = start();
        for (int i = 0; i < 2000; ++i)
            ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\v\\%1.txt").arg(i), QStringLiteral("word%1 common").arg(i))));
        c->flush();
        int steps = 0;
        CDBCtrler::VerifyResult r;
        while ((r = c->verifyStep(steps)) == CDBCtrler::VerifyResult::More) ++steps;
        EXPECT_EQ(r, CDBCtrler::VerifyResult::Done);
        EXPECT_GE(steps, 6) << "one step per table";
        EXPECT_FALSE(c->isDamaged());
    }  // closing moves every page into the file
    const qint64 contentRoot = committedValue("SELECT rootpage FROM sqlite_master WHERE name='files_dic_content'");
    ASSERT_GT(contentRoot, 1);
    ASSERT_TRUE(garblePage(m_file, contentRoot));

    auto c = start();
    EXPECT_FALSE(c->isDamaged()) << "the start-up check does not read that page";
    std::atomic<bool> cancel{false};
    int step = 0;
    CDBCtrler::VerifyResult r;
    while ((r = c->verifyStep(step, &cancel)) == CDBCtrler::VerifyResult::More) ++step;
    EXPECT_EQ(r, CDBCtrler::VerifyResult::Damaged);
    EXPECT_TRUE(c->isDamaged());
    EXPECT_EQ(storedFlag(), "1");
    c.reset();
    auto again = start();
    EXPECT_FALSE(again->isDamaged());
    EXPECT_EQ(committedValue("SELECT count(*) FROM files"), 0) << "built anew";
}

TEST_F(DBCtrlerTest, AKeyOtherThanTheIndexKeyCountsAsDamaged) {
    execOnFile("CREATE TABLE files(crc INTEGER PRIMARY KEY, stat, mtime, path);", "other");
    if (kr::test::readFile(m_file).startsWith("SQLite format 3")) GTEST_SKIP() << "pages are not encrypted";
    auto c = make();
    EXPECT_FALSE(c->checkHealth());
    EXPECT_TRUE(c->init());
    EXPECT_TRUE(c->checkHealth());
}

TEST_F(DBCtrlerTest, ACorruptPageMarksTheControllerDamagedAndTheNextStartReCreates) {
    {
        auto c = start();
        for (int i = 0; i < 2000; ++i)
            ASSERT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\p\\%1.txt").arg(i), QStringLiteral("page text"))));
    }
    qint64 root = 0;
    {
        CppSQLite3DB db;
        db.open(m_file.toUtf8(), true, kr::indexDatabaseKey());
        root = db.execQuery("SELECT rootpage FROM sqlite_master WHERE name='files'").int64Value(0);
    }
    ASSERT_GT(root, 1);
    ASSERT_TRUE(garblePage(m_file, root));

    {
        // The probe reads only the full-text index, so the damage shows at the first write to files.
        auto c = make();
        ASSERT_TRUE(c->init());
        EXPECT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\p\\new.txt"), QStringLiteral("new text"))));
        EXPECT_TRUE(c->isDamaged());
        EXPECT_EQ(storedFlag(), QStringLiteral("1"));

        // A damaged controller skips every write and reports it finished.
        const quint32 pending = c->pendingWrites();
        EXPECT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\p\\more.txt"), QStringLiteral("more text"))));
        EXPECT_TRUE(c->updateDoc(makeDoc(QStringLiteral("C:\\p\\1.txt"), QStringLiteral("changed"))));
        EXPECT_TRUE(c->deleteDoc(idOf(QStringLiteral("C:\\p\\1.txt"))));
        EXPECT_TRUE(c->setRemoved(idOf(QStringLiteral("C:\\p\\1.txt"))));
        EXPECT_TRUE(c->setPresent(idOf(QStringLiteral("C:\\p\\1.txt"))));
        EXPECT_TRUE(c->renamePath(QStringLiteral("C:\\p"), QStringLiteral("C:\\q")));
        EXPECT_TRUE(c->removeExtension(QStringLiteral("txt")));
        EXPECT_EQ(c->pendingWrites(), pending);
        QHash<kr::DocId, qint64> mtimes;
        EXPECT_FALSE(c->loadMTimes(mtimes));
    }
    auto c = make();
    EXPECT_FALSE(c->checkHealth());
    ASSERT_TRUE(c->init());
    EXPECT_FALSE(c->isDamaged());
    EXPECT_EQ(storedFlag(), QStringLiteral("0"));
    QHash<kr::DocId, qint64> mtimes;
    EXPECT_TRUE(c->loadMTimes(mtimes));
    EXPECT_TRUE(mtimes.isEmpty());
}

// The writer queue inserts and updates while a consistency pass reads and a status thread trims; the controller's
// own thread commits on its signal.
TEST_F(DBCtrlerTest, SoakWithConcurrentReaders) {
    const int n = soakDocs();
    auto c = start();
    std::atomic<bool> written{false};
    std::atomic<int> readFailures{0}, reads{0};
    std::thread writer([&] {
        for (int i = 0; i < n; ++i) {
            const CDocFile doc = makeDoc(QStringLiteral("C:\\soak\\%1\\%2.txt").arg(i % 97).arg(i),
                                         QStringLiteral("soak document %1 text").arg(i), 1000 + i);
            while (!c->insertDoc(doc)) std::this_thread::yield();
            if (i % 10 == 0) {
                const CDocFile changed = makeDoc(doc.path(), QStringLiteral("changed %1").arg(i), 5000000000);
                while (!c->updateDoc(changed)) std::this_thread::yield();
            }
        }
        written = true;
    });
    std::thread reader([&] {
        while (!written) {
            QList<kr::DocId> ids;
            QHash<kr::DocId, qint64> mtimes;
            if (!c->loadIds(ids) || !c->loadMTimes(mtimes)) ++readFailures;
            if (++reads % 5 == 0) c->trimMemory();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    runEventsUntil([&] { return written.load(); });
    writer.join();
    reader.join();
    c->flush();

    EXPECT_EQ(readFailures.load(), 0);
    EXPECT_FALSE(c->isDamaged());
    QHash<kr::DocId, qint64> mtimes;
    ASSERT_TRUE(c->loadMTimes(mtimes));
    EXPECT_EQ(mtimes.size(), n);
    EXPECT_EQ(mtimes.value(idOf(QStringLiteral("C:\\soak\\0\\0.txt"))), 5000000000);
    EXPECT_EQ(mtimes.value(idOf(QStringLiteral("C:\\soak\\1\\1.txt"))), 1001);
    EXPECT_EQ(committedValue("SELECT count(*) FROM files"), n);
    EXPECT_EQ(committedValue("SELECT count(*) FROM files_dic WHERE txt MATCH 'changed'"), (n + 9) / 10);
}

// A consistency pass re-creates the database while the writer queue keeps writing to the same controller.
TEST_F(DBCtrlerTest, ReCreationWhileTheWriterQueueWrites) {
    auto c = start();
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            if (c->insertDoc(makeDoc(QStringLiteral("C:\\rc\\%1.txt").arg(i), QStringLiteral("queue text")))) ++written;
            else std::this_thread::yield();
        }
    });
    for (int round = 0; round < 5; ++round) {
        while (written < 50 * (round + 1)) std::this_thread::yield();
        QList<kr::DocId> ids;
        EXPECT_TRUE(c->loadIds(ids));
        EXPECT_TRUE(c->createDatabase());
        EXPECT_TRUE(c->openDatabase());
    }
    stop = true;
    writer.join();
    EXPECT_FALSE(c->isDamaged());
    EXPECT_TRUE(c->insertDoc(makeDoc(QStringLiteral("C:\\rc\\last.txt"), QStringLiteral("last text"))));
    c->flush();
    EXPECT_TRUE(c->checkHealth());
    EXPECT_GE(committedValue("SELECT count(*) FROM files"), 1);
}

TEST_F(DBCtrlerTest, StartSendsOneNoticeTellingGoodOrDamaged) {
    QTcpServer collector;
    ASSERT_TRUE(collector.listen(QHostAddress::LocalHost));
    GAnalytics::setCollectorHost(QStringLiteral("127.0.0.1:%1").arg(collector.serverPort()));
    QByteArray received;
    QObject::connect(&collector, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = collector.nextPendingConnection()) {
            QObject::connect(s, &QTcpSocket::readyRead, s, [&received, s] {
                received += s->readAll();
                if (received.contains("&el=")) s->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
            });
        }
    });
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool offMainThread;
        const char* label;
    };
    // A file only left in place is not damaged, and a notice sent from the indexer's thread (not the
    // application's) still names the product.
    const Case cases[] = {
        {"a new database", [] {}, false, "el=Good"},
        {"a damaged file", [&] { ASSERT_TRUE(kr::test::writeFile(m_file, QByteArray(8192, 'x'))); }, false,
         "el=Good"},  // re-created, then good
        {"a file left in place",
         [&] {
             QFile::remove(m_file);
             QDir().mkpath(m_file + QStringLiteral("/inside"));
         },
         false, "el=Good"},
        {"a new database, from another thread",
         [&] {
             QDir(m_file).removeRecursively();
             QFile::remove(m_file);
         },
         true, "el=Good"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        received.clear();
        k.prepare();
        std::unique_ptr<TestCtrler> c;
        if (k.offMainThread) {
            // The controller is made, started and ended in a thread with its own event loop, as in the service's
            // index manager thread.
            EventLoopThread indexerThread;
            indexerThread.onStart = [&] {
                c = make();
                c->init();
            };
            indexerThread.onEnd = [&] { c.reset(); };
            indexerThread.start();
            runEventsUntil([&] { return received.contains("el=Good") || received.contains("el=Damaged"); }, 30000);
            indexerThread.quit();
            indexerThread.join();
        } else {
            c = make();
            c->init();
            runEventsUntil([&] { return received.contains("el=Good") || received.contains("el=Damaged"); }, 30000);
        }
        EXPECT_TRUE(received.contains("ec=Notice&ea=Index&" + QByteArray(k.label))) << received.constData();
        EXPECT_TRUE(received.contains("an=Koriva")) << received.constData();
        EXPECT_TRUE(received.contains("av=1.2.394")) << received.constData();
    }
    GAnalytics::resetCollectorHost();
}

}  // namespace
