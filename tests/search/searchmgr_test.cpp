// The search manager on generated encrypted indexes of several drives: loading and its waits, status texts,
// scopes, superseded searches, path look-ups, snippets and shutting down while threads run.
#include "search/searchmgr.h"

#include "common/db/indexschema.h"
#include "common/documents/memeryshare.h"
#include "search/msgloop.h"
#include "search/search.h"
#include "search/searchfixture.h"
#include "search/searchthread.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <QFile>
#include <atomic>
#include <chrono>

namespace {

using kr::test::CIndexWriter;
using kr::test::CRecorder;
using kr::test::CTestEnv;
using kr::test::waitFor;

QString uniqueBlockName() {
    static std::atomic<int> n{0};
    return QStringLiteral("Global\\KR_SMT_INDEX_test_%1_%2").arg(QCoreApplication::applicationPid()).arg(++n);
}

template <typename T>
void storeShared(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}


class SearchMgrTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kr::test::app();
        kr::test::useEchoTexts();
        s_root = new kr::test::TempDir;
        QDir().mkpath(s_root->file("idx"));
        {
            CIndexWriter c(s_root->file("idx/C.db"));
            for (int i = 0; i < 6000; ++i) c.add({QStringLiteral("C:\\z\\%1.txt").arg(i), "txt", "zeta common"});
            for (int i = 0; i < 3000; ++i) c.add({QStringLiteral("C:\\a\\%1.txt").arg(i), "txt", "alpha words"});
            for (int i = 0; i < 10; ++i) c.add({QStringLiteral("C:\\b\\%1.txt").arg(i), "txt", "beta words"});
            c.add({"C:\\s\\snip.txt", "txt", "before <script>alert(1)</script> & needle after"});
            c.add({"c:\\lower\\x.txt", "txt", "another needle here"});
        }
        {
            CIndexWriter d(s_root->file("idx/D.db"));
            for (int i = 0; i < 4000; ++i) d.add({QStringLiteral("D:\\z\\%1.txt").arg(i), "txt", "zeta common"});
            d.add({"D:\\z\\b.txt", "txt", "zetb common"});
            for (int i = 0; i < 3000; ++i) d.add({QStringLiteral("D:\\a\\%1.txt").arg(i), "txt", "alpha words"});
            for (int i = 0; i < 10; ++i) d.add({QStringLiteral("D:\\b\\%1.txt").arg(i), "txt", "beta words"});
        }
    }
    static void TearDownTestSuite() {
        delete s_root;
        s_root = nullptr;
    }

    void SetUp() override {
        kr::test::mapDrives(*s_root, "CDE");  // E has no database
        m_env = std::make_unique<CTestEnv>(s_root->file("idx"));
        m_blockName = uniqueBlockName();
        m_block = std::make_unique<CMemeryShare>(CMemeryShare::StatusBlock, m_blockName);
        ASSERT_NE(m_block->status(), nullptr);
        m_relay = std::make_unique<CMsgLoop>(nullptr, &m_recorder);
    }
    void TearDown() override {
        m_mgr.reset();
        m_relay.reset();
    }

    CSearchMgr& makeManager(CSearchMgr::LoadTiming timing = {10, 40, 600000}) {
        m_mgr = std::make_unique<CSearchMgr>(m_relay.get(), m_env.get(), m_blockName);
        m_mgr->setLoadTiming(timing);
        return *m_mgr;
    }
    CSearchMgr& loaded() {
        CSearchMgr& mgr = makeManager();
        mgr.start();
        mgr.wait();
        return mgr;
    }
    // Searches and waits for the final summary; returns it split as [id, total, seconds].
    QStringList searchToEnd(const QString& query, const QString& scope, const QString& ext = "*") {
        m_recorder.clear();
        m_mgr->search(query, scope, ext);
        // 1114, or 1202 when one document was found.
        EXPECT_TRUE(waitFor([&] { return !m_recorder.textsWithId(1114).isEmpty() || !m_recorder.textsWithId(1202).isEmpty(); }));
        return m_recorder.textsWithId(1114).value(0, m_recorder.textsWithId(1202).value(0));
    }

    static kr::test::TempDir* s_root;
    CRecorder m_recorder;
    std::unique_ptr<CTestEnv> m_env;
    QString m_blockName;
    std::unique_ptr<CMemeryShare> m_block;  // the service's side of the status block
    std::unique_ptr<CMsgLoop> m_relay;
    std::unique_ptr<CSearchMgr> m_mgr;
};

kr::test::TempDir* SearchMgrTest::s_root = nullptr;

TEST_F(SearchMgrTest, LoadsEveryDriveWithADatabase) {
    CSearchMgr& mgr = loaded();
    EXPECT_EQ(mgr.loadedDrives(), "CD");
    QStringList files;
    ASSERT_TRUE(mgr.dbFiles(files));
    EXPECT_EQ(files, (QStringList{s_root->file("idx/C.db"), s_root->file("idx/D.db")}));
    const QStringList texts = m_recorder.texts();
    EXPECT_EQ(texts, (QStringList{"1107|C|%2", "1106|C|%2", "1107|D|%2", "1106|D|%2", "1111|%1|%2"}));
    EXPECT_EQ(m_env->asks.load(), 0);
    EXPECT_EQ(m_env->starts.load(), 0);
    // The drive objects serve the thread that made the manager (their purge timers run there).
    EXPECT_EQ(mgr.drive('C')->thread(), QThread::currentThread());
}

TEST_F(SearchMgrTest, LoadingAsksForTheServiceAndReportsTheBusyIndexer) {
    m_env->running = false;
    m_env->total = 0;
    storeShared<quint32>(m_block->status()->docsDone, 5);
    storeShared<quint8>(m_block->status()->indexState, CMemeryShare::StateBusy);
    CSearchMgr& mgr = loaded();
    EXPECT_EQ(mgr.loadedDrives(), "CD");
    EXPECT_EQ(m_env->starts.load(), 1);  // nothing indexed and not running: started once
    EXPECT_EQ(m_env->asks.load(), 1);
    EXPECT_EQ(m_recorder.texts().last(), "1110|%1|%2");
}

TEST_F(SearchMgrTest, WaitsWhileTheConsistencyPassRuns) {
    storeShared<quint8>(m_block->status()->checkState, 1);  // not "running": no wait
    loaded();
    EXPECT_TRUE(m_recorder.textsWithId(1108).isEmpty());
    m_mgr.reset();
    m_recorder.clear();

    storeShared<quint8>(m_block->status()->checkState, CMemeryShare::StateBusy);
    CSearchMgr& mgr = makeManager();
    mgr.start();
    ASSERT_TRUE(waitFor([&] { return m_recorder.textsWithId(1108).size() >= 3; }));
    EXPECT_EQ(mgr.loadedDrives(), "");
    storeShared<quint8>(m_block->status()->checkState, CMemeryShare::StateIdle);
    ASSERT_TRUE(mgr.wait(60000));
    EXPECT_EQ(mgr.loadedDrives(), "CD");
}

TEST_F(SearchMgrTest, WaitForFirstDocumentsRereadsTheTotals) {
    m_env->total = 0;
    CSearchMgr& mgr = makeManager();
    mgr.start();
    ASSERT_TRUE(waitFor([&] { return m_recorder.textsWithId(1109).size() >= 2; }));
    const int reads = m_env->totalReads.load();
    m_env->total = 12;  // the service has written its first totals
    ASSERT_TRUE(mgr.wait(60000));
    EXPECT_GT(m_env->totalReads.load(), reads);
    EXPECT_EQ(mgr.loadedDrives(), "CD");
}

TEST_F(SearchMgrTest, GivesUpWhenNoIndexComes) {
    kr::test::TempDir empty;
    m_env = std::make_unique<CTestEnv>(empty.path());
    CSearchMgr& mgr = makeManager({10, 40, 400});
    mgr.start();
    ASSERT_TRUE(mgr.wait(60000));
    EXPECT_EQ(mgr.loadedDrives(), "");
    EXPECT_EQ(m_recorder.texts().last(), "1109|%1|%2");
    // It retried with pauses in between, not in a tight loop.
    EXPECT_GE(m_env->starts.load(), 1);
    EXPECT_LE(m_env->starts.load(), 40);
}

TEST_F(SearchMgrTest, DestroyingTheManagerStopsAWaitingLoad) {
    storeShared<quint8>(m_block->status()->checkState, CMemeryShare::StateBusy);
    CSearchMgr& mgr = makeManager({600000, 600000, 6000000});
    mgr.start();
    ASSERT_TRUE(waitFor([&] { return !m_recorder.textsWithId(1108).isEmpty(); }));
    const auto begin = std::chrono::steady_clock::now();
    m_mgr.reset();
    // The loading was in a ten-minute pause: the destruction woke it instead of waiting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(120));
}

TEST_F(SearchMgrTest, CountAndFinalTexts) {
    loaded();
    QStringList done = searchToEnd("zeta*", "*");
    EXPECT_EQ(done.value(1), "10000");
    const auto counts = m_recorder.textsWithId(1116);
    ASSERT_EQ(counts.size(), 1);
    EXPECT_EQ(counts[0].value(1), "10000");
    EXPECT_EQ(counts[0].value(2), done.value(2));  // the final text repeats the counting time
    EXPECT_TRUE(m_recorder.textsWithId(1115).isEmpty());
    EXPECT_EQ(m_recorder.ids().size(), 10000);
    EXPECT_EQ(m_recorder.statuses(), QList<quint32>{0});
    EXPECT_EQ(m_recorder.texts().first(), "1112|%1|%2");

    done = searchToEnd("zet*", "*");
    EXPECT_EQ(done.value(1), "10001");
    EXPECT_EQ(m_recorder.textsWithId(1115).value(0).value(1), "10001");
    EXPECT_TRUE(m_recorder.textsWithId(1116).isEmpty());

    done = searchToEnd("zeta*", "D:");
    EXPECT_EQ(done.value(1), "4000");
    EXPECT_EQ(m_recorder.ids().size(), 4000);
    EXPECT_EQ(m_mgr->drive('C')->currentThread(), nullptr);  // outside the scope: its last search was stopped
    EXPECT_NE(m_mgr->drive('D')->currentThread(), nullptr);
}

TEST_F(SearchMgrTest, ElapsedTimeRule) {
    const QPair<qint64, QString> cases[] = {{1500, "1.5"}, {31, "0.031"}, {4000, "4"}, {4001, "2"}, {9000, "4.5"}};
    for (const auto& [ms, text] : cases) EXPECT_EQ(CSearchMgr::elapsedText(ms), text) << ms;
    EXPECT_EQ(CSearchMgr::countTextId(10000), 1116);
    EXPECT_EQ(CSearchMgr::countTextId(10001), 1115);
}

TEST_F(SearchMgrTest, ScopeWithoutDatabaseStartsNothing) {
    CSearchMgr& mgr = loaded();
    mgr.search("alpha*", "*", "*");  // a running search on every drive, stopped by the next one
    for (const QString scope : {"E:", "Z:", ""}) {
        m_recorder.clear();
        mgr.search("zeta*", scope, "*");
        EXPECT_EQ(m_recorder.texts(), (QStringList{"1112|%1|%2", "1113|" + scope + "|%2"}));
    }
    EXPECT_EQ(mgr.drive('C')->currentThread(), nullptr);
    EXPECT_EQ(mgr.drive('D')->currentThread(), nullptr);
}

// A search over every drive when none could be loaded ends at once with nothing found (it used to show
// the text of a single drive without index, with "*" as its name).
TEST_F(SearchMgrTest, EveryDriveWithNoneLoadedFindsNothing) {
    kr::test::TempDir empty;
    m_env = std::make_unique<CTestEnv>(empty.path());
    CSearchMgr& mgr = makeManager({10, 40, 400});
    mgr.start();
    ASSERT_TRUE(mgr.wait(60000));
    ASSERT_EQ(mgr.loadedDrives(), "");
    m_recorder.clear();
    mgr.search("zeta*", "*", "*");
    EXPECT_EQ(m_recorder.texts(), (QStringList{"1112|%1|%2", "1116|0|0", "1114|0|0"}));
    EXPECT_EQ(m_recorder.statuses(), QList<quint32>{0});
}

TEST_F(SearchMgrTest, IndexerBusyAsksForTheMessageBox) {
    loaded();
    std::atomic<int> box{0};
    QObject::connect(m_relay.get(), &CMsgLoop::msgShowMsgBox, m_relay.get(), [&](qint32 id) { box = id; },
                     Qt::QueuedConnection);
    searchToEnd("beta*", "*");
    // The box is asked for (queued) before a search thread ends: once both have ended, a box would be waiting here.
    ASSERT_TRUE(waitFor([&] {
        return m_mgr->drive('C')->currentThread()->isFinished() && m_mgr->drive('D')->currentThread()->isFinished();
    }));
    QCoreApplication::processEvents();
    EXPECT_EQ(box.load(), 0) << "no message box while the indexer is idle";
    storeShared<quint8>(m_block->status()->indexState, CMemeryShare::StateBusy);
    searchToEnd("beta*", "*");
    EXPECT_TRUE(waitFor([&] { return box.load() == 1138; }));
}

TEST_F(SearchMgrTest, NothingOfASupersededSearchReachesTheNextOne) {
    CSearchMgr& mgr = loaded();
    QSet<qint64> beta;
    for (const QString drive : {"C", "D"})
        for (int i = 0; i < 10; ++i) beta.insert(kr::documentId(QStringLiteral("%1:\\b\\%2.txt").arg(drive).arg(i)));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        m_recorder.clear();
        // Searches start asynchronously: the first one may report before the second begins, which is fine. What
        // must never happen is a report of the first search after the second one has begun to report.
        mgr.search("alpha*", "*", "*");
        mgr.search("beta*", "*", "*");
        ASSERT_TRUE(waitFor([&] { return !m_recorder.textsWithId(1114).isEmpty(); }));
        // Give late threads of the first search time to misbehave.
        waitFor([&] { return mgr.drive('C')->parkedCount() == 0 && mgr.drive('D')->parkedCount() == 0; });
        const auto batches = m_recorder.batches();
        qsizetype firstBeta = batches.size();
        for (qsizetype i = 0; i < batches.size() && firstBeta == batches.size(); ++i)
            for (qint64 id : batches[i])
                if (beta.contains(id)) firstBeta = i;
        int betaIds = 0;
        for (qsizetype i = firstBeta; i < batches.size(); ++i)
            for (qint64 id : batches[i]) {
                ASSERT_TRUE(beta.contains(id)) << "an identifier of the first search";
                ++betaIds;
            }
        EXPECT_EQ(betaIds, 20);
        const QStringList finals = m_recorder.texts().filter(QRegularExpression("^1114\\|"));
        ASSERT_FALSE(finals.isEmpty());
        EXPECT_EQ(finals.filter(QRegularExpression("^1114\\|20\\|")).size() +
                      finals.filter(QRegularExpression("^1114\\|20$")).size(),
                  1);
        EXPECT_EQ(finals.last().split('|').value(1), "20") << "the last final text belongs to the second search";
        const QStringList counts = m_recorder.texts().filter(QRegularExpression("^1116\\|"));
        if (!counts.isEmpty()) {
            EXPECT_EQ(counts.last().split('|').value(1), "20");
        }
    }
}

TEST_F(SearchMgrTest, StopAllSilencesTheRunningSearch) {
    CSearchMgr& mgr = loaded();
    mgr.search("alpha*", "*", "*");
    mgr.stopAll();
    const int batches = int(m_recorder.batches().size());
    const int texts = int(m_recorder.texts().size());
    EXPECT_EQ(mgr.drive('C')->currentThread(), nullptr);
    // The purge timers run in this thread's event loop and drop the parked threads once they have ended.
    ASSERT_TRUE(waitFor([&] { return mgr.drive('C')->parkedCount() == 0 && mgr.drive('D')->parkedCount() == 0; }));
    EXPECT_EQ(m_recorder.batches().size(), batches);
    EXPECT_EQ(m_recorder.texts().size(), texts);
    EXPECT_TRUE(m_recorder.statuses().isEmpty());
}

TEST_F(SearchMgrTest, PathOfDocumentIndexedAfterLoading) {
    CSearchMgr& mgr = loaded();
    QString path;
    ASSERT_TRUE(mgr.pathOfDocId(kr::documentId("D:\\z\\b.txt"), path));
    EXPECT_EQ(path, "D:\\z\\b.txt");
    EXPECT_FALSE(mgr.pathOfDocId(12345, path));

    const QString late = "C:\\late\\new.txt";
    const qint64 id = kr::documentId(late);
    CppSQLite3DB writer;
    writer.open(QFile::encodeName(s_root->file("idx/C.db")), false, kr::indexDatabaseKey());
    writer.setJournalMode(CppSQLite3DB::kPresetIndex);
    CppSQLite3Statement insert =
        writer.compileStatement(kr::indexdb::sqlText(kr::indexdb::kSqlInsertFile).constData());
    insert.bindInt64(1, id);
    insert.bindInt(2, 1);
    insert.bindText(3, late);
    insert.execDML();

    ASSERT_TRUE(mgr.pathOfDocId(id, path));
    EXPECT_EQ(path, late);
    // Cached: found again after the row is gone from the database.
    CppSQLite3Statement remove =
        writer.compileStatement(kr::indexdb::sqlText(kr::indexdb::kSqlDeleteFile).constData());
    remove.bindInt64(1, id);
    remove.execDML();
    path.clear();
    ASSERT_TRUE(mgr.pathOfDocId(id, path));
    EXPECT_EQ(path, late);
}

TEST_F(SearchMgrTest, AKeptSearchConnectionSeesDocumentsIndexedMeanwhile) {
    CSearchMgr& mgr = loaded();
    CSearchConnections& kept = mgr.drive('C')->searchConnections();
    EXPECT_EQ(searchToEnd("kappa*", "C:").value(1), "0");
    ASSERT_TRUE(waitFor([&] { return kept.keptCount() == 1 && kept.inUseCount() == 0; }));

    const QString late = "C:\\late\\kappa.txt";
    const qint64 id = kr::documentId(late);
    CppSQLite3DB writer;
    writer.open(QFile::encodeName(s_root->file("idx/C.db")), false, kr::indexDatabaseKey());
    writer.setJournalMode(CppSQLite3DB::kPresetIndex);
    CppSQLite3Statement text = writer.compileStatement(kr::indexdb::sqlText(kr::indexdb::kSqlInsertText).constData());
    text.bindInt64(1, id);
    text.bindText(2, QStringLiteral("txt"));
    text.bindText(3, QStringLiteral("kappa arrived late"));
    text.execDML();
    CppSQLite3Statement file = writer.compileStatement(kr::indexdb::sqlText(kr::indexdb::kSqlInsertFile).constData());
    file.bindInt64(1, id);
    file.bindInt(2, 1);
    file.bindText(3, late);
    file.execDML();

    const QStringList one = searchToEnd("kappa*", "C:");
    EXPECT_EQ(one.value(1), "1");
    EXPECT_EQ(one.value(0), "1202");  // the final text's form for one document
    EXPECT_EQ(m_recorder.batches().value(0), QList<qint64>{id});
    ASSERT_TRUE(waitFor([&] { return kept.inUseCount() == 0; }));
    EXPECT_EQ(kept.keptCount(), 1);

    CppSQLite3Statement remove = writer.compileStatement(kr::indexdb::sqlText(kr::indexdb::kSqlDeleteFile).constData());
    remove.bindInt64(1, id);
    remove.execDML();
    const QStringList none = searchToEnd("kappa*", "C:");
    EXPECT_EQ(none.value(1), "0");
    EXPECT_EQ(none.value(0), "1114");
}

TEST_F(SearchMgrTest, SnippetIsEscapedAndMarked) {
    CSearchMgr& mgr = loaded();
    QString html;
    ASSERT_TRUE(mgr.snippet(kr::documentId("C:\\s\\snip.txt"), "needle*", html));
    EXPECT_TRUE(html.contains("&lt;script&gt;alert(1)&lt;/script&gt; &amp;")) << html.toStdString();
    EXPECT_TRUE(html.contains("<b><font color=\"#0000FF\">needle</font></b>")) << html.toStdString();
    EXPECT_FALSE(html.contains("<script>"));
    // Phrase expressions work the same way.
    ASSERT_TRUE(mgr.snippet(kr::documentId("C:\\s\\snip.txt"), "\"needle after\"", html));
    EXPECT_TRUE(html.contains("<b><font color=\"#0000FF\">after</font></b>")) << html.toStdString();

    EXPECT_FALSE(mgr.snippet(kr::documentId("C:\\z\\1.txt"), "needle*", html));  // no match in it
    EXPECT_TRUE(html.isEmpty());
    EXPECT_FALSE(mgr.snippet(424242, "needle*", html));                           // unknown document
    EXPECT_FALSE(mgr.snippet(kr::documentId("c:\\lower\\x.txt"), "needle*", html));  // no drive "c"
}

TEST_F(SearchMgrTest, DestroyingTheManagerWaitsForRunningSearches) {
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        CSearchMgr& mgr = loaded();
        mgr.search("alpha*", "*", "*");
        // A drive deletes a search thread only after it has ended (a running QThread's destruction would abort the
        // test): every thread object gone means every search ended before the manager was.
        bool gone[2] = {false, false};
        int n = 0;
        for (QChar letter : {u'C', u'D'}) {
            CSearchThread* thread = mgr.drive(letter)->currentThread();
            ASSERT_NE(thread, nullptr);
            bool& flag = gone[n++];
            QObject::connect(thread, &QObject::destroyed, [&flag] { flag = true; });
        }
        m_mgr.reset();
        EXPECT_TRUE(gone[0] && gone[1]) << "every search thread was waited for and deleted with the manager";
    }
}

// A search that meets a damaged page reports it: the database's damage flag is stored (through the
// environment) so that the service builds it anew at its next start.
TEST_F(SearchMgrTest, ASearchMeetingADamagedPageMarksTheDatabase) {
    kr::test::TempDir root;
    QDir().mkpath(root.file("idx"));
    const QString file = root.file("idx/C.db");
    {
        CIndexWriter c(file);
        for (int i = 0; i < 50; ++i) c.add({QStringLiteral("C:\\d\\%1.txt").arg(i), "txt", "needle words"});
    }
    qint64 page = 0;
    {
        CppSQLite3DB db;
        db.open(QFile::encodeName(file), true, kr::indexDatabaseKey());
        page = db.execQuery("SELECT rootpage FROM sqlite_master WHERE name='files_dic_segdir';").int64Value(0);
    }
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek((page - 1) * 4096));
        ASSERT_EQ(f.write(QByteArray(4096, '\xA5')), 4096);
    }
    kr::test::mapDrives(root, "C");
    m_env = std::make_unique<CTestEnv>(root.file("idx"));
    CSearchMgr& mgr = loaded();
    ASSERT_EQ(mgr.loadedDrives(), "C") << "loading reads the paths only";
    QStringList done = searchToEnd("needle*", "*");
    EXPECT_EQ(done.value(1), "0");
    EXPECT_EQ(m_env->damaged(), QStringList{kr::indexdb::indexFileName(root.file("idx"), 'C')});
    searchToEnd("needle*", "*");
    EXPECT_EQ(m_env->damaged().size(), 1) << "reported once";
}

TEST_F(SearchMgrTest, CloseAllClosesEveryDatabase) {
    CSearchMgr& mgr = loaded();
    mgr.search("alpha*", "*", "*");
    EXPECT_TRUE(mgr.closeAll());
    EXPECT_EQ(mgr.loadedDrives(), "CD");  // the drives stay known
    QString path;
    EXPECT_FALSE(mgr.pathOfDocId(kr::documentId("C:\\late\\none.txt"), path));
}

}  // namespace

namespace {

// Four drives searched at once, searches replaced and stopped while threads run, look-ups and snippets from
// the GUI thread meanwhile, and the manager destroyed mid-search. Meant for the ThreadSanitizer build.
TEST(SearchMgrConcurrency, FourDrivesAtOnce) {
    kr::test::app();
    kr::test::useEchoTexts();
    kr::test::TempDir root;
    QDir().mkpath(root.file("idx"));
    const QString letters = "CDEF";
    for (QChar letter : letters) {
        CIndexWriter w(root.file(QStringLiteral("idx/%1.db").arg(letter)));
        for (int i = 0; i < 2500; ++i)
            w.add({QStringLiteral("%1:\\o\\%2.txt").arg(letter).arg(i), i % 3 ? "txt" : "pdf", "omega psi words"});
    }
    kr::test::mapDrives(root, letters);
    CRecorder recorder;
    CMsgLoop relay(nullptr, &recorder);
    CTestEnv env(root.file("idx"));
    const QString block = uniqueBlockName();

    for (int round = 0; round < 2; ++round) {
        auto mgr = std::make_unique<CSearchMgr>(&relay, &env, block);
        mgr->setLoadTiming({10, 40, 600000});
        mgr->start();
        ASSERT_TRUE(mgr->wait(120000));
        ASSERT_EQ(mgr->loadedDrives(), letters);

        mgr->search("omega*", "*", "*");
        mgr->search("psi*", "*", "txt");
        QString path, html;
        EXPECT_TRUE(mgr->pathOfDocId(kr::documentId("E:\\o\\7.txt"), path));
        EXPECT_TRUE(mgr->snippet(kr::documentId("F:\\o\\8.txt"), "omega*", html));
        mgr->stopAll();
        recorder.clear();
        mgr->search("words*", "*", "*");
        ASSERT_TRUE(waitFor([&] { return !recorder.textsWithId(1114).isEmpty(); }));
        EXPECT_EQ(recorder.textsWithId(1114).value(0).value(1), "10000");
        EXPECT_EQ(recorder.ids().size(), 10000);
        mgr->search("omega*", "*", "*");
        mgr.reset();  // destroyed while the threads run
    }
}

}  // namespace

#include "common/iservicecontrol.h"
#include "common/settings/configdb.h"
#include "search/configsearchenv.h"

namespace {

class CServiceDouble : public IServiceControl {
public:
    bool isInstalled() override { return true; }
    bool isRunning() override { return running.load(); }
    bool start() override { ++starts; return true; }
    bool stop() override { return true; }
    bool sendCommand(int) override { return false; }
    std::atomic<bool> running{true};
    std::atomic<int> starts{0};
};

// The loading reads the index folder from config.db and sees the totals another program writes while it waits.
TEST_F(SearchMgrTest, LoadingReadsTheSettingsDatabaseAgain) {
    kr::test::TempDir app;
    CConfigDB mine(app.file("config.db"), app.path());
    ASSERT_TRUE(mine.isOpen());
    ASSERT_TRUE(mine.setSetting(kr::kSettingIndexPath, s_root->file("idx")));
    CServiceDouble service;
    std::atomic<int> asked{0};
    CConfigSearchEnv env(mine, service, [&] { ++asked; return true; });
    ASSERT_EQ(env.totalCount(), 0);

    auto mgr = std::make_unique<CSearchMgr>(m_relay.get(), &env, m_blockName);
    mgr->setLoadTiming({10, 40, 600000});
    mgr->start();
    ASSERT_TRUE(waitFor([&] { return m_recorder.textsWithId(1109).size() >= 2; }));
    EXPECT_EQ(mgr->loadedDrives(), "");

    CConfigDB service_side(app.file("config.db"), app.path());  // the indexing service's own connection
    service_side.setExtTotal(".txt", 42);
    ASSERT_TRUE(mgr->wait(60000));
    EXPECT_EQ(mgr->loadedDrives(), "CD");
    EXPECT_EQ(service.starts.load(), 0);  // it was running all along
    EXPECT_EQ(asked.load(), 0);
    mgr.reset();
}

}  // namespace
