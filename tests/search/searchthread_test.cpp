// The per-drive search thread on a real encrypted index: counts, batches, type filter, hidden documents,
// failures and cancelling.
#include "search/searchthread.h"

#include "common/db/cppsqlite3db.h"
#include "common/db/dbkey.h"
#include "common/documents/docfile.h"
#include "platform/drivetable.h"
#include "search/msgloop.h"
#include "search/querybuilder.h"
#include "search/searchfixture.h"

#include <gtest/gtest.h>

#include <QFile>

namespace {

using kr::test::CIndexWriter;
using kr::test::CRecorder;
using kr::test::GenDoc;

// Word -> number of present documents holding it; each also has one hidden (stat 0) document.
const QList<QPair<QString, int>> kWordCounts = {
    {"wzero", 0}, {"wone", 1}, {"wthousand", 1000}, {"wthousandone", 1001}, {"wthousandtwo", 1002},
    {"wtwentyfive", 2500},
};

// What one thread run reported, in order.
struct Outcome {
    // One entry per count report; a finished run yields exactly one, a run cancelled after a batch
    // yields none.
    QList<int> counts;
    QList<int> batchSizes;
    QList<qint64> ids;
    // Counts finish reports, so a run that finished twice or not at all shows up as 2 or 0.
    int finishes = 0;
    QStringList events;  // "batch", "count" and "finish" as they came
};

// All tests share one index file built once per suite; each run opens its own connection to it.
class SearchThreadTest : public ::testing::Test {
protected:
    // Documents are numbered by a counter that runs across all words, so the txt/pdf alternation
    // continues from word to word. For example, wone takes n=0 (pdf), so wthousand starts at n=1.
    // The wthousand words then get 500, 501 and 501 txt documents, 1502 in all. The hidden
    // documents do not advance the counter.
    static void SetUpTestSuite() {
        s_dir = new kr::test::TempDir;
        CIndexWriter w(s_dir->file("C.db"));
        int n = 0;
        for (const auto& [word, count] : kWordCounts) {
            for (int i = 0; i < count; ++i, ++n) {
                // Every other document is a .txt, the rest .pdf.
                const QString ext = n % 2 ? QStringLiteral("txt") : QStringLiteral("pdf");
                w.add({QStringLiteral("C:\\docs\\%1_%2.%3").arg(word).arg(i).arg(ext), ext,
                       QStringLiteral("some text with %1 inside").arg(word)});
            }
            // The trailing 0 is the stat that the file's comment calls hidden. The tests check
            // that its id never comes back.
            w.add({QStringLiteral("C:\\gone\\%1.txt").arg(word), "txt", "hidden " + word, 0});
        }
        // These documents hold apostrophes, parentheses and operator-like words that the query
        // builder must pass through.
        w.add({"C:\\q\\a.txt", "txt", "please don't stop"});
        w.add({"C:\\q\\b.txt", "txt", "a letter from O'Brien today"});
        w.add({"C:\\q\\c.txt", "txt", "and it's (final) answer"});
        w.add({"C:\\q\\d.txt", "txt", "cats or dogs and orANGE"});
        // Typed punctuation and 8-bit text.
        w.add({"C:\\p\\kitten.txt", "txt", "the kitten sat on the mat."});
        w.add({"C:\\p\\colon.txt", "txt", "note: the kitten: sat still"});
        w.add({"C:\\p\\report.txt", "txt", "our annual report."});
        w.add({"C:\\p\\viewer.txt", "txt", "open it in a pdf viewer"});
        w.add({"C:\\p\\switch.txt", "txt", "the switch ext:pdf selects"});
        w.add({"C:\\p\\first.txt", "txt", "the foremost words"});
        // A temporary folder is mapped as drive C only long enough for CDocFile to read
        // C:\latin1.txt from disk. The table is then emptied, so later tests see no drives. The
        // indexed text is whatever readPlainText produced from the 8-bit bytes, which the café
        // queries depend on.
        kr::test::TempDir drive;
        platform::CDriveTable::setInstance(platform::parseDriveList("C=" + drive.path()));
        ASSERT_TRUE(kr::test::writeFile(drive.file("latin1.txt"), "Un Caf\xE9 cr\xE8me, s'il vous pla\xEEt"));
        CDocFile latin1(0, "C:\\latin1.txt", "txt", false);
        ASSERT_TRUE(latin1.readPlainText());
        w.add({"C:\\p\\latin1.txt", "txt", latin1.text()});
        platform::CDriveTable::setInstance({});
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }

    // Each run gets a fresh connection opened with the index key, because run() hands ownership of
    // it to the thread.
    std::unique_ptr<CppSQLite3DB> connection() {
        auto db = std::make_unique<CppSQLite3DB>();
        db->open(QFile::encodeName(s_dir->file("C.db")), true, kr::indexDatabaseKey());
        db->setJournalMode(CppSQLite3DB::kPresetIndex);
        return db;
    }

    // Runs one search to its end; `onBatch` runs in the thread right after each batch.
    Outcome run(const QString& query, const QString& ext, std::unique_ptr<CppSQLite3DB> db,
            const std::function<void(CSearchThread&)>& onBatch = {}) {
        Outcome r;
        // The handlers use direct connections, so they run in the search thread as each signal is
        // emitted. That lets onBatch call cancel() from inside the thread between batches, and it
        // lets the handlers fill r without any locking. join() makes r complete before it is
        // returned.
        CMsgLoop relay(nullptr, &m_recorder);
        // The query id 7 is checked in every handler, so a report tagged for another search would
        // fail the test.
        CSearchThread thread(&relay, std::move(db), ext, query, 7);
        QObject::connect(&relay, &CMsgLoop::msgRowCount, &relay, [&](qint32 rows, quint64 id) {
            EXPECT_EQ(id, 7u);
            r.counts.append(rows);
            r.events.append("count");
        }, Qt::DirectConnection);
        QObject::connect(&relay, &CMsgLoop::msgResults, &relay, [&](const QList<qint64>& ids, quint64 id) {
            EXPECT_EQ(id, 7u);
            r.batchSizes.append(int(ids.size()));
            r.ids += ids;
            r.events.append("batch");
            // Called after the batch is recorded, so a cancel here still leaves that batch
            // counted.
            if (onBatch) onBatch(thread);
        }, Qt::DirectConnection);
        QObject::connect(&relay, &CMsgLoop::msgASearchFinish, &relay, [&](quint64) {
            ++r.finishes;
            r.events.append("finish");
        }, Qt::DirectConnection);
        thread.start();
        thread.join();
        return r;
    }
    // The usual form: every type, and a new connection.
    Outcome run(const QString& query, const QString& ext = "*") { return run(query, ext, connection()); }

    static kr::test::TempDir* s_dir;
    CRecorder m_recorder;
};

kr::test::TempDir* SearchThreadTest::s_dir = nullptr;

// Batches hold at most 1001 ids. For example, 2500 ids split as 1001 + 1001 + 498, 1000 ids fit in
// one batch, and 1001 ids fill exactly one.
TEST_F(SearchThreadTest, BatchesOf1001) {
    const QMap<QString, QList<int>> expected = {
        {"wzero", {}}, {"wone", {1}}, {"wthousand", {1000}}, {"wthousandone", {1001}},
        {"wthousandtwo", {1001, 1}}, {"wtwentyfive", {1001, 1001, 498}},
    };
    for (const auto& [word, count] : kWordCounts) {
        SCOPED_TRACE(word.toStdString());
        const Outcome r = run(word);  // whole word: the hidden document and the longer words do not match
        EXPECT_EQ(r.counts, QList<int>{count});
        EXPECT_EQ(r.batchSizes, expected.value(word));
        EXPECT_EQ(r.finishes, 1);
        // Distinct ids equal the count, so no document is sent twice across batches.
        EXPECT_EQ(QSet<qint64>(r.ids.begin(), r.ids.end()).size(), count);
        EXPECT_FALSE(r.ids.contains(kr::documentId("C:\\gone\\" + word + ".txt")));
    }
    // The same rule as a plain function.
    EXPECT_TRUE(CSearchThread::batches({}).isEmpty());
    // batches() is judged only by sizes here, so the ids can all be the same value.
    QList<qint64> ids(2500, 1);
    QList<int> sizes;
    for (const auto& b : CSearchThread::batches(ids)) sizes.append(int(b.size()));
    EXPECT_EQ(sizes, (QList<int>{1001, 1001, 498}));
}

// The first identifiers reach the window without waiting for a count of the whole result: the count is the
// number of identifiers handed over and follows the last batch.
TEST_F(SearchThreadTest, EveryBatchComesBeforeTheCount) {
    // In the txt case, wtwentyfive has 1250 txt documents, which split as 1001 + 249 and give two
    // batches. wone's only document is pdf, so the pdf filter still gives one batch.
    struct Case { QString word, ext, events; };
    const Case cases[] = {
        {"wzero", "*", "count finish"},
        {"wone", "*", "batch count finish"},
        {"wone", "pdf", "batch count finish"},
        {"wthousandtwo", "*", "batch batch count finish"},
        {"wtwentyfive", "*", "batch batch batch count finish"},
        {"wtwentyfive", "txt", "batch batch count finish"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.word + " " + c.ext).toStdString());
        EXPECT_EQ(run(c.word, c.ext).events.join(' ').toStdString(), c.events.toStdString());
    }
}

// "*" and "*.*" both mean every type. wt* adds the 3003 wthousand* documents to the 2500
// wtwentyfive ones, giving 5503. wone and wzero do not start with "wt".
TEST_F(SearchThreadTest, TypeFilterAndPrefix) {
    struct Case { QString query, ext; int count; };
    const Case cases[] = {
        {"wtwentyfive", "*", 2500},   {"wtwentyfive", "*.*", 2500}, {"wtwentyfive", "txt", 1250},
        {"wtwentyfive", "pdf", 1250}, {"wtwentyfive", "doc", 0},    {"wthousand*", "*", 3003},
        {"wthousand*", "txt", 1502},  {"wt*", "*", 5503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.query + " " + c.ext).toStdString());
        const Outcome r = run(c.query, c.ext);
        EXPECT_EQ(r.counts, QList<int>{c.count});
        EXPECT_EQ(r.ids.size(), c.count);
        EXPECT_EQ(r.finishes, 1);
    }
}

// Words the tokenizer keeps whole, and the operator words, reach the index as typed in both search types.
TEST_F(SearchThreadTest, CleanedTextIsFoundInBothSearchTypes) {
    // Each typed string goes through CQueryBuilder first, and the resulting query and type are
    // searched. Some strings give different counts in the two match types, so the two types build
    // different queries from the same text. "kitten." finds both kitten documents (kitten.txt and
    // colon.txt).
    struct Case { QString typed; int matchType; int count; };
    const Case cases[] = {
        {"don't", 0, 1},         {"don't", 1, 1},         {"don'", 0, 1},     {"O'Brien", 0, 1},
        {"o'brien", 1, 1},       {"it's (final)", 0, 1},  {"it's (final)", 1, 1}, {"'it's' final", 0, 1},
        {"cats OR dogs", 0, 1},  {"cats OR dogs", 1, 1},  {"ORANGE", 0, 1},   {"dogs cats", 1, 0},
        {"\"\"", 0, 0},          {"\"\"", 1, 0},
        // Typed punctuation, a column name, a caret, a long run of quotes, and 8-bit text.
        {"kitten.", 0, 2},       {"kitten.", 1, 2},       {"annual report.", 0, 1}, {"annual report.", 1, 1},
        {"the kitten: sat", 0, 2}, {"the kitten: sat", 1, 1}, {"ext:pdf", 0, 2}, {"ext:pdf", 1, 1},
        {"-foremost", 0, 1},     {"^foremost", 0, 1},     {"^foremost words", 1, 1},
        {QString(30000, u'"') + "kitten", 0, 2},         {QString(30000, u'(') + "kitten", 0, 2},
        {"café", 0, 1},          {"Café crème", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.typed + " " + QString::number(c.matchType)).toStdString());
        CQueryBuilder builder(c.matchType);
        const CQueryBuilder::Request req = builder.prepare(c.typed, "*.*", "*", false);
        // Every case must be accepted as a search to start. A refused or empty request would stop
        // this case before anything runs.
        ASSERT_EQ(req.outcome, CQueryBuilder::Outcome::Start);
        const Outcome r = run(req.ftsQuery, req.ext);
        EXPECT_EQ(r.counts, QList<int>{c.count});
        EXPECT_EQ(r.ids.size(), c.count);
        EXPECT_EQ(r.finishes, 1);
    }
}

// The four runs are: an unbalanced parenthesis, a trailing AND, no connection and a connection
// never opened. Each must report a count of 0 exactly once, send no batch and still finish.
TEST_F(SearchThreadTest, FailureCountsZeroOnceAndFinishes) {
    auto closed = std::make_unique<CppSQLite3DB>();
    // The array is built in order, so the four runs happen one after another. The unopened
    // connection is moved into the last one.
    const Outcome cases[] = {run("(wone"), run("wone AND"), run("wone", "*", nullptr), run("wone", "*", std::move(closed))};
    for (const Outcome& r : cases) {
        EXPECT_EQ(r.counts, QList<int>{0});
        EXPECT_TRUE(r.batchSizes.isEmpty());
        EXPECT_EQ(r.finishes, 1);
    }
}

TEST_F(SearchThreadTest, CancelledThreadReportsNothingMore) {
    // The cancel comes from inside the thread right after the first batch. Neither the remaining
    // batches nor the count nor the finish may follow.
    const Outcome r = run("wtwentyfive", "*", connection(), [](CSearchThread& t) { t.cancel(); });
    EXPECT_EQ(r.batchSizes, QList<int>{1001});
    EXPECT_TRUE(r.counts.isEmpty());
    EXPECT_EQ(r.finishes, 0);

    // Cancelled before it starts: not even the count.
    CMsgLoop relay(nullptr, &m_recorder);
    int reports = 0;
    // The handlers take no arguments, which Qt accepts for signals that carry some. Only count and
    // finish are watched here.
    QObject::connect(&relay, &CMsgLoop::msgRowCount, &relay, [&] { ++reports; }, Qt::DirectConnection);
    QObject::connect(&relay, &CMsgLoop::msgASearchFinish, &relay, [&] { ++reports; }, Qt::DirectConnection);
    CSearchThread early(&relay, connection(), "*", "wone", 1);
    // Cancelled before start(), so the thread must not even report the zero count that a failed
    // run gives.
    early.cancel();
    early.start();
    early.join();
    EXPECT_EQ(reports, 0);
}

}  // namespace
