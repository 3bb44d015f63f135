// The krt replay through FTS itself: a database whose texts were tokenized beforehand by the extraction team and
// replayed by the writer holds exactly the index of one whose writer split the texts itself (same terms, same
// documents and positions, the same segment bytes), for inserts and updates alike; texts other than the one a
// replay scope names are split as usual.
#include "common/db/krtmodule.h"

#include "common/db/cppsqlite3db.h"
#include "common/db/dbkey.h"
#include "common/db/indexschema.h"
#include "common/db/krttokenizer.h"
#include "common/db/krttokenlist.h"
#include "support/krtfixtures.h"
#include "support/testutil.h"

#include <QFile>

#include <gtest/gtest.h>

#include <memory>

namespace {

namespace idx = kr::indexdb;

class KrtReplayTest : public ::testing::Test {
protected:
    std::unique_ptr<CppSQLite3DB> openIndex(const QString& name) {
        auto db = std::make_unique<CppSQLite3DB>();
        db->open(QFile::encodeName(m_dir.file(name)), false, kr::indexDatabaseKey());
        db->setJournalMode(CppSQLite3DB::kPresetIndex);
        idx::createSchema(*db);
        return db;
    }

    // Inserts (or, with update, replaces the text of) document `id`; with `replay` the text's tokens are made
    // beforehand and replayed. Returns how many krt cursors replayed them.
    static int write(CppSQLite3DB& db, qint64 id, const QByteArray& text, bool update, bool replay) {
        CppSQLite3Statement st = db.compileStatement(
            idx::sqlText(update ? idx::kSqlUpdateText : idx::kSqlInsertText).constData());
        if (update) {
            st.bindText(1, text);
            st.bindInt64(2, id);
        } else {
            st.bindInt64(1, id);
            st.bindText(2, QByteArray("txt"));
            st.bindText(3, text);
        }
        if (!replay) {
            st.execDML();
            return 0;
        }
        kr::CKrtTokenList tokens;
        EXPECT_TRUE(tokens.build(text));
        kr::CKrtReplayScope scope(text, tokens);
        st.execDML();
        return scope.replays();
    }

    // Everything FTS stored about the words: the vocabulary with its counts, the segment directory and the
    // segment blocks (which hold every term's documents and positions).
    static QStringList indexContents(CppSQLite3DB& db) {
        db.execDML("CREATE VIRTUAL TABLE IF NOT EXISTS temp.terms USING fts4aux(main, files_dic);");
        QStringList rows;
        for (CppSQLite3Query q = db.execQuery("SELECT term, col, documents, occurrences FROM temp.terms ORDER BY "
                                              "term, col;");
             !q.atEnd(); q.advance())
            rows << QStringLiteral("term %1 %2 %3 %4").arg(q.stringValue(0), q.stringValue(1), q.stringValue(2),
                                                          q.stringValue(3));
        for (CppSQLite3Query q = db.execQuery("SELECT level, idx, start_block, leaves_end_block, end_block, "
                                              "hex(root) FROM files_dic_segdir ORDER BY level, idx;");
             !q.atEnd(); q.advance())
            rows << QStringLiteral("segdir %1 %2 %3 %4 %5 %6")
                        .arg(q.stringValue(0), q.stringValue(1), q.stringValue(2), q.stringValue(3),
                             q.stringValue(4), q.stringValue(5));
        for (CppSQLite3Query q = db.execQuery("SELECT blockid, hex(block) FROM files_dic_segments ORDER BY blockid;");
             !q.atEnd(); q.advance())
            rows << QStringLiteral("block %1 %2").arg(q.stringValue(0), q.stringValue(1));
        return rows;
    }

    kr::test::TempDir m_dir;
};

TEST_F(KrtReplayTest, ReplayedTokensGiveTheSameIndexAsSplitting) {
    auto split = openIndex(QStringLiteral("split.db"));
    auto replayed = openIndex(QStringLiteral("replayed.db"));
    const std::vector<kr::test::KrtFixture> fixtures = kr::test::krtFixtures();
    split->execDML(idx::kSqlBegin);
    replayed->execDML(idx::kSqlBegin);
    for (size_t i = 0; i < fixtures.size(); ++i) {
        SCOPED_TRACE(fixtures[i].name);
        write(*split, qint64(i + 1), fixtures[i].utf8, false, false);
        EXPECT_EQ(write(*replayed, qint64(i + 1), fixtures[i].utf8, false, true), 1);
    }
    split->execDML(idx::kSqlCommit);
    replayed->execDML(idx::kSqlCommit);
    const QStringList inserted = indexContents(*split);
    EXPECT_GT(inserted.size(), 100);
    EXPECT_EQ(indexContents(*replayed), inserted);

    // Updates: FTS splits the stored text to delete its words (no list names it) and replays the new one.
    for (size_t i = 0; i < fixtures.size(); ++i) {
        SCOPED_TRACE(fixtures[i].name);
        const QByteArray next = fixtures[(i + 3) % fixtures.size()].utf8 + " updated";
        write(*split, qint64(i + 1), next, true, false);
        EXPECT_EQ(write(*replayed, qint64(i + 1), next, true, true), 1);
    }
    const QStringList updated = indexContents(*split);
    EXPECT_NE(updated, inserted);
    EXPECT_EQ(indexContents(*replayed), updated);

    // And the searches read the same documents, snippets and offsets (which FTS takes by splitting again).
    for (const char* word : {"straße", "東京*", "ภาษา*", "quick", "updated", "\xEF\xBF\xBD"}) {
        SCOPED_TRACE(word);
        auto rows = [&](CppSQLite3DB& db) {
            CppSQLite3Statement st =
                db.compileStatement("SELECT docid, offsets(files_dic) FROM files_dic WHERE txt MATCH ? ORDER BY docid;");
            st.bindText(1, word);
            QStringList out;
            for (CppSQLite3Query q = st.execQuery(); !q.atEnd(); q.advance())
                out << q.stringValue(0) + QLatin1Char(' ') + q.stringValue(1);
            return out;
        };
        EXPECT_EQ(rows(*replayed), rows(*split));
    }
}

TEST_F(KrtReplayTest, OnlyTheNamedTextOfTheSameLocaleIsReplayed) {
    auto db = openIndex(QStringLiteral("index.db"));
    const QByteArray named = "Named text, replayed";
    kr::CKrtTokenList tokens;
    ASSERT_TRUE(tokens.build(named));

    // Another text (one byte differs, or a prefix of it) is split as usual while the scope lives.
    kr::CKrtReplayScope scope(named, tokens);
    for (const QByteArray& other : {QByteArray("Named text, replayeD"), QByteArray("Named text")}) {
        CppSQLite3Statement st = db->compileStatement(idx::sqlText(idx::kSqlInsertText).constData());
        st.bindInt64(1, other.size());
        st.bindText(2, QByteArray("txt"));
        st.bindText(3, other);
        st.execDML();
    }
    EXPECT_EQ(scope.replays(), 0);

    // A list made with another locale is not replayed for a table of the default one.
    kr::CKrtTokenizer thai("th");
    kr::CKrtTokenList thaiTokens;
    ASSERT_TRUE(thaiTokens.build(thai, named.constData(), int(named.size())));
    {
        kr::CKrtReplayScope inner(named, thaiTokens);
        EXPECT_EQ(write(*db, 100, named, false, false), 0);
        EXPECT_EQ(inner.replays(), 0);
    }
    // The outer scope is back once the inner one has ended.
    EXPECT_EQ(write(*db, 101, named, false, false), 0);
    EXPECT_EQ(scope.replays(), 1);
}

}  // namespace
