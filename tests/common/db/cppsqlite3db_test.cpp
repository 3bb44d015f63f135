// The database layer over real SQLite files: error texts and codes, presets, queries, statements, closing with
// statements still prepared, reopening, read-only copies and keyed databases.
#include "common/db/cppsqlite3db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/db/cryptvfs.h"
#include "common/db/dbkey.h"
#include "support/testutil.h"

namespace {

// Runs f, expecting a CppSQLite3Exception; returns it (code -1 when none was thrown).
CppSQLite3Exception thrownBy(const std::function<void()>& f) {
    try {
        f();
    } catch (const CppSQLite3Exception& e) {
        // The exception is returned by value, so a copy is made while the caught reference is
        // still alive; NamesAndMessages checks that such a copy keeps its own message text.
        return e;
    }
    // Reached only when f returned without throwing; the failure is recorded and the test goes on,
    // and any later check on the returned object compares against code -1 and the text none.
    ADD_FAILURE() << "no exception";
    return CppSQLite3Exception(-1, "none");
}

// Each test gets a fresh temporary directory in m_dir, so database files never carry over between
// tests; dbPath returns UTF-8 bytes because open takes a byte path.
class DbTest : public ::testing::Test {
protected:
    QByteArray dbPath(const char* name = "t.db") const { return m_dir.file(name).toUtf8(); }
    // Opens without a key and creates t only if it is absent, so opening an existing file again
    // keeps its rows.
    void openPlain(CppSQLite3DB& db, const char* name = "t.db") {
        db.open(dbPath(name), false);
        db.execDML("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, n INTEGER, s TEXT);");
    }
    QByteArray pragma(CppSQLite3DB& db, const char* name) {
        CppSQLite3Query q = db.execQuery(QString("PRAGMA %1;").arg(name));
        return q.textValue(0);
    }
    kr::test::TempDir m_dir;
};

// Only the codes 0 to 25, 100, 101 and 1000 have names. The lookup uses the full code and does not
// mask it to its low byte: 266 is 10 plus 256, yet it gives UNKNOWN_ERROR while 10 gives
// SQLITE_IOERR. 26 has no name either, which the keyed tests below rely on.
TEST(CppSQLite3ExceptionTest, NamesAndMessages) {
    struct Row {
        int code;
        const char* name;
    };
    const Row rows[] = {
        {0, "SQLITE_OK"},          {1, "SQLITE_ERROR"},     {2, "SQLITE_INTERNAL"},  {3, "SQLITE_PERM"},
        {4, "SQLITE_ABORT"},       {5, "SQLITE_BUSY"},      {6, "SQLITE_LOCKED"},    {7, "SQLITE_NOMEM"},
        {8, "SQLITE_READONLY"},    {9, "SQLITE_INTERRUPT"}, {10, "SQLITE_IOERR"},    {11, "SQLITE_CORRUPT"},
        {12, "SQLITE_NOTFOUND"},   {13, "SQLITE_FULL"},     {14, "SQLITE_CANTOPEN"}, {15, "SQLITE_PROTOCOL"},
        {16, "SQLITE_EMPTY"},      {17, "SQLITE_SCHEMA"},   {18, "SQLITE_TOOBIG"},   {19, "SQLITE_CONSTRAINT"},
        {20, "SQLITE_MISMATCH"},   {21, "SQLITE_MISUSE"},   {22, "SQLITE_NOLFS"},    {23, "SQLITE_AUTH"},
        {24, "SQLITE_FORMAT"},     {25, "SQLITE_RANGE"},    {100, "SQLITE_ROW"},     {101, "SQLITE_DONE"},
        {1000, "CPPSQLITE_ERROR"}, {26, "UNKNOWN_ERROR"},   {266, "UNKNOWN_ERROR"},  {-1, "UNKNOWN_ERROR"},
        {27, "UNKNOWN_ERROR"},     {999, "UNKNOWN_ERROR"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_STREQ(CppSQLite3Exception::errorCodeAsString(r.code), r.name);
    }

    // The stored message is built as NAME[code]: text, with the name taken from errorCodeAsString.
    const CppSQLite3Exception e(11, "database disk image is malformed");
    EXPECT_EQ(e.code(), 11);
    EXPECT_STREQ(e.message(), "SQLITE_CORRUPT[11]: database disk image is malformed");
    CppSQLite3Exception copy(e);
    EXPECT_STREQ(copy.message(), e.message());
    // This compares pointers, not contents: the copy must hold its own buffer rather than share
    // the original's.
    EXPECT_NE(copy.message(), e.message());  // its own text
    // A null message yields nothing after the colon and space.
    CppSQLite3Exception assigned(1, nullptr);
    EXPECT_STREQ(assigned.message(), "SQLITE_ERROR[1]: ");
    assigned = e;
    EXPECT_EQ(assigned.code(), 11);
    EXPECT_STREQ(assigned.message(), e.message());
}

// The defaults hold before any open: no preset (-1) and a busy timeout of 60000 ms.
TEST_F(DbTest, ClosedObjectThrowsDatabaseNotOpen) {
    CppSQLite3DB db;
    EXPECT_EQ(db.journalPreset(), -1);
    EXPECT_EQ(db.busyTimeoutMs(), 60000);
    // setJournalMode stores the preset first and only then checks whether the database is open, so
    // 4 is kept even though the call throws 1000.
    const CppSQLite3Exception e = thrownBy([&] { db.setJournalMode(4); });
    EXPECT_EQ(e.code(), 1000);
    EXPECT_STREQ(e.message(), "CPPSQLITE_ERROR[1000]: Database not open");
    EXPECT_EQ(db.journalPreset(), 4);  // recorded before the check

    // Each entry point checks for an open database and throws the same text.
    for (const auto& call :
         std::vector<std::function<void()>>{[&] { db.execDML("SELECT 1"); }, [&] { db.execQuery("SELECT 1"); },
                                            [&] { db.compileStatement("SELECT 1"); }, [&] { db.checkDB(); }}) {
        EXPECT_STREQ(thrownBy(call).message(), "CPPSQLITE_ERROR[1000]: Database not open");
    }
    // sqlite3_soft_heap_limit64 with a negative argument only reads the process-wide limit. A
    // value other than 1 shows that the call on a closed object set nothing.
    db.setSoftHeapLimit(1);  // nothing to do while closed
    EXPECT_NE(sqlite3_soft_heap_limit64(-1), 1);
    db.close();  // closing a closed object does nothing
}

// Preset 4 is the only one with synchronous 0 (OFF). All the others keep 2 (FULL). Every preset
// sets cache_size 8192 and temp_store 2 (MEMORY). Preset 9 lies outside 1 to 5 and still ends up
// in delete mode.
TEST_F(DbTest, PresetsRunTheirPragmas) {
    struct Row {
        int preset;
        const char* journal;
        const char* synchronous;
    };
    const Row rows[] = {
        {1, "truncate", "2"}, {2, "persist", "2"}, {3, "memory", "2"},
        {4, "wal", "0"},      {5, "off", "2"},     {9, "delete", "2"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.preset);
        CppSQLite3DB db;
        // Each preset gets its own file, so the WAL mode that preset 4 leaves in its file cannot
        // carry over into the next row.
        openPlain(db, QString("p%1.db").arg(r.preset).toUtf8().constData());
        EXPECT_TRUE(db.setJournalMode(r.preset));
        EXPECT_EQ(db.journalPreset(), r.preset);
        EXPECT_EQ(pragma(db, "journal_mode"), r.journal);
        EXPECT_EQ(pragma(db, "synchronous"), r.synchronous);
        EXPECT_EQ(pragma(db, "cache_size"), "8192");
        EXPECT_EQ(pragma(db, "temp_store"), "2");
        // Preset 4 also sets a 4096-page autocheckpoint, a 64 MiB journal size limit (67108864)
        // and a 256 MiB soft heap limit (268435456). The heap limit is process-wide in SQLite, so
        // it stays in force for tests that run later in the same process.
        if (r.preset == 4) {
            EXPECT_EQ(pragma(db, "wal_autocheckpoint"), "4096");
            EXPECT_EQ(pragma(db, "journal_size_limit"), "67108864");
            EXPECT_EQ(sqlite3_soft_heap_limit64(-1), 268435456);
        }
    }
}

// execDML on two INSERTs returns 1, not 2, so the count is that of the last statement run. The
// UPDATE that touches both rows returns 2.
TEST_F(DbTest, QueriesReadRowsNullsAndBadIndexes) {
    CppSQLite3DB db;
    openPlain(db);
    EXPECT_EQ(db.execDML("INSERT INTO t VALUES(1, 7, 'seven'); INSERT INTO t VALUES(2, NULL, NULL);"), 1);
    EXPECT_EQ(db.execDML("UPDATE t SET n=n+1"), 2);

    CppSQLite3Query none = db.execQuery("SELECT id FROM t WHERE id > 5");
    EXPECT_TRUE(none.atEnd());
    // A text that compiles to no statement gives a query without rows, not an error.
    for (const char* empty : {"", "  ", "-- only a comment"}) EXPECT_TRUE(db.execQuery(empty).atEnd()) << empty;

    // Row 1 had n = 7 and the UPDATE made it 8. The NULL in row 2 stays NULL, because NULL + 1 is
    // NULL.
    CppSQLite3Query q = db.execQuery("SELECT id, n, s FROM t ORDER BY id");
    ASSERT_FALSE(q.atEnd());
    EXPECT_EQ(q.fieldCount(), 3);
    EXPECT_EQ(q.fieldIndex("s"), 2);
    EXPECT_EQ(q.int64Value(1), 8);
    EXPECT_STREQ(q.textValue(2), "seven");
    EXPECT_EQ(q.stringValue(2), "seven");
    q.advance();
    ASSERT_FALSE(q.atEnd());
    // On a NULL field each getter returns its default: 0 or the given value for numbers, "" or the
    // given text for textValue, and a null QString for stringValue.
    EXPECT_TRUE(q.fieldIsNull(1));
    EXPECT_EQ(q.int64Value(1), 0);
    EXPECT_EQ(q.int64Value(1, -5), -5);
    EXPECT_EQ(q.intValue(1, 42), 42);
    EXPECT_STREQ(q.textValue(2), "");
    EXPECT_STREQ(q.textValue(2, "dflt"), "dflt");
    EXPECT_EQ(q.stringValue(2), QString());
    // With 3 columns the valid indexes are 0 to 2, so -1 and 3 sit just outside the range on
    // either side.
    for (int bad : {-1, 3}) {
        SCOPED_TRACE(bad);
        EXPECT_STREQ(thrownBy([&] { q.int64Value(bad); }).message(),
                     "CPPSQLITE_ERROR[1000]: Invalid field index requested");
        EXPECT_STREQ(thrownBy([&] { q.textValue(bad); }).message(),
                     "CPPSQLITE_ERROR[1000]: Invalid field index requested");
    }
    // Names are matched exactly: "S" fails although the column is "s", and a null name is rejected
    // rather than dereferenced.
    for (const char* bad : {"S", "nope", static_cast<const char*>(nullptr)}) {
        EXPECT_STREQ(thrownBy([&] { q.fieldIndex(bad); }).message(),
                     "CPPSQLITE_ERROR[1000]: Invalid field name requested");
    }
    q.advance();
    EXPECT_TRUE(q.atEnd());
    // After finalize the query holds no statement, so every later call throws. A
    // default-constructed query behaves the same way.
    q.finalize();
    EXPECT_STREQ(thrownBy([&] { q.atEnd(); }).message(), "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
    EXPECT_STREQ(thrownBy([&] { CppSQLite3Query().advance(); }).message(),
                 "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
}

TEST_F(DbTest, FailuresCarrySqliteCodesAndMessages) {
    CppSQLite3DB db;
    openPlain(db);
    db.execDML("INSERT INTO t VALUES(1, 1, 'a')");

    // The message after the prefix is SQLite's own error text for the connection.
    CppSQLite3Exception e = thrownBy([&] { db.execDML("SELEC 1"); });
    EXPECT_EQ(e.code(), 1);
    EXPECT_STREQ(e.message(), "SQLITE_ERROR[1]: near \"SELEC\": syntax error");
    e = thrownBy([&] { db.execQuery("SELECT nosuch FROM t"); });
    EXPECT_STREQ(e.message(), "SQLITE_ERROR[1]: no such column: nosuch");
    // Fails at the first step, not at compile time: the statement is finalized and its code thrown.
    e = thrownBy([&] { db.execQuery("SELECT abs(-9223372036854775807 - 1)"); });
    EXPECT_STREQ(e.message(), "SQLITE_ERROR[1]: integer overflow");
    // A duplicate primary key through execDML gives code 19 (SQLITE_CONSTRAINT).
    e = thrownBy([&] { db.execDML("INSERT INTO t VALUES(1, 2, 'dup')"); });
    EXPECT_EQ(e.code(), 19);

    CppSQLite3Statement ins = db.compileStatement("INSERT INTO t(id, n, s) VALUES(?, ?, ?)");
    ins.bindInt64(1, 1);
    ins.bindInt(2, 2);
    ins.bindText(3, "dup");
    e = thrownBy([&] { ins.execDML(); });
    EXPECT_EQ(e.code(), 19);
    EXPECT_STREQ(e.message(), "SQLITE_CONSTRAINT[19]: UNIQUE constraint failed: t.id");
    ins.bindInt64(1, 2);  // the statement was reset and is usable again
    EXPECT_EQ(ins.execDML(), 1);

    struct Bind {
        std::function<void()> call;
        const char* message;
    };
    // The statement has parameters 1 to 3. Indexes 4, 0 and 9 all give SQLITE_RANGE, and the text
    // names the type that was being bound.
    const Bind binds[] = {
        {[&] { ins.bindText(4, "x"); }, "SQLITE_RANGE[25]: Error binding string param"},
        {[&] { ins.bindInt(0, 1); }, "SQLITE_RANGE[25]: Error binding int param"},
        {[&] { ins.bindInt64(9, 1); }, "SQLITE_RANGE[25]: Error binding int64 param"},
    };
    for (const Bind& b : binds) EXPECT_STREQ(thrownBy(b.call).message(), b.message);

    // A statement that yields a row is no DML: the reset after the row reports success, so the code is 0.
    CppSQLite3Statement sel = db.compileStatement("SELECT id FROM t");
    e = thrownBy([&] { sel.execDML(); });
    EXPECT_EQ(e.code(), 0);
    EXPECT_STREQ(CppSQLite3Exception::errorCodeAsString(e.code()), "SQLITE_OK");

    // Once the statement is finalized, bind and execDML throw, while reset and a second finalize
    // quietly do nothing.
    sel.finalize();
    EXPECT_STREQ(thrownBy([&] { sel.bindInt(1, 1); }).message(), "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
    EXPECT_STREQ(thrownBy([&] { sel.execDML(); }).message(), "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
    sel.reset();  // nothing held: nothing to do
    sel.finalize();

    // The directory does not exist, so open itself throws 14 (SQLITE_CANTOPEN).
    CppSQLite3DB missing;
    e = thrownBy([&] { missing.open(dbPath("absent/none.db"), true); });
    EXPECT_EQ(e.code(), 14);
}

TEST_F(DbTest, StatementsBindAndMove) {
    CppSQLite3DB db;
    openPlain(db);
    CppSQLite3Statement st = db.compileStatement(QString("INSERT INTO t(id, n, s) VALUES(?, ?, ?)"));
    struct Row {
        qint64 id;
        std::function<void()> bindS;
        const char* expected;
    };
    // An empty QString binds empty text, while an empty QByteArray binds NULL, just like bindNull.
    // A QByteArray with an embedded NUL keeps all 3 bytes, which the blob length check in the loop
    // below confirms.
    const Row rows[] = {
        {1, [&] { st.bindText(3, "it's \"quoted\""); }, "it's \"quoted\""},
        {2, [&] { st.bindText(3, QString::fromUtf8("Zoë 日本")); }, "Zoë 日本"},
        {3, [&] { st.bindText(3, QByteArray("a\0b", 3)); }, "a"},  // stored with its NUL; C text stops there
        {4, [&] { st.bindText(3, QString()); }, "<empty>"},
        {5, [&] { st.bindText(3, QByteArray()); }, "<null>"},
        {6, [&] { st.bindNull(3); }, "<null>"},
    };
    for (const Row& r : rows) {
        st.bindInt64(1, r.id);
        st.bindInt(2, int(r.id) * 10);
        r.bindS();
        EXPECT_EQ(st.execDML(), 1);
    }
    // Move assignment leaves the source invalid. The moved-to statement keeps its bindings and can
    // run.
    CppSQLite3Statement moved;
    moved = std::move(st);
    EXPECT_FALSE(st.isValid());
    EXPECT_TRUE(moved.isValid());
    // The id is the smallest int64, so this row sorts before the six rows from the table and is
    // read before the loop.
    moved.bindInt64(1, std::numeric_limits<qint64>::min());
    moved.bindInt(2, -1);
    moved.bindText(3, "min");
    moved.execDML();

    CppSQLite3Query q = db.execQuery("SELECT id, s, s IS NULL, length(CAST(s AS BLOB)) FROM t ORDER BY id");
    EXPECT_EQ(q.int64Value(0), std::numeric_limits<qint64>::min());
    q.advance();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        ASSERT_FALSE(q.atEnd());
        EXPECT_EQ(q.int64Value(0), r.id);
        // Tells the three cases apart: NULL, empty text (blob length 0) and real text.
        const QByteArray s = q.fieldIsNull(1) ? "<null>" : (q.intValue(3) == 0 ? "<empty>" : q.textValue(1));
        EXPECT_EQ(s, r.expected);
        if (r.id == 3) {
            EXPECT_EQ(q.intValue(3), 3);
        }
        q.advance();
    }
}

TEST_F(DbTest, StatementsRunBoundQueriesAgainAndAgain) {
    CppSQLite3DB db;
    openPlain(db);
    db.execDML("INSERT INTO t VALUES(1, 10, 'ten'); INSERT INTO t VALUES(2, 20, 'twenty');");
    CppSQLite3Statement st = db.compileStatement("SELECT s FROM t WHERE n > ? ORDER BY n");
    struct Row {
        int above;
        QStringList texts;
    };
    // The last row repeats the first, which shows the statement can be bound and run again after a
    // full pass through its rows.
    const Row rows[] = {{0, {"ten", "twenty"}}, {15, {"twenty"}}, {100, {}}, {0, {"ten", "twenty"}}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.above);
        st.bindInt(1, r.above);
        QStringList texts;
        for (CppSQLite3Query q = st.execQuery(); !q.atEnd(); q.advance()) texts << q.stringValue(0);
        EXPECT_EQ(texts, r.texts);
        EXPECT_TRUE(st.isValid());  // the query did not take the statement
    }
    // Stopping half-way and starting again.
    st.bindInt(1, 0);
    // Each temporary query is destroyed at the end of its full expression after reading just one
    // row. The second run still starts at "ten", so the statement was reset before it ran again.
    EXPECT_EQ(st.execQuery().stringValue(0), "ten");
    EXPECT_EQ(st.execQuery().stringValue(0), "ten");

    // A query that outlives its statement only dies: it must not touch the finalized statement.
    std::optional<CppSQLite3Query> late;
    {
        CppSQLite3Statement temp = db.compileStatement("SELECT s FROM t");
        late.emplace(temp.execQuery());
    }
    late.reset();

    // The overflow surfaces at the first step inside execQuery. The statement survives it: bound
    // again with -3, it yields 3.
    CppSQLite3Statement overflow = db.compileStatement("SELECT abs(?)");
    overflow.bindInt64(1, std::numeric_limits<qint64>::min());
    EXPECT_STREQ(thrownBy([&] { overflow.execQuery(); }).message(), "SQLITE_ERROR[1]: integer overflow");
    overflow.bindInt64(1, -3);
    EXPECT_EQ(overflow.execQuery().int64Value(0), 3);

    // A row that fails after the first one leaves the borrowed statement with its owner, ready to run again.
    CppSQLite3Statement second = db.compileStatement("SELECT abs(x) FROM (SELECT 1 AS x UNION ALL SELECT ?)");
    second.bindInt64(1, std::numeric_limits<qint64>::min());
    CppSQLite3Query twoRows = second.execQuery();
    EXPECT_EQ(twoRows.int64Value(0), 1);
    // The first row (abs(1) = 1) succeeds, and the second row overflows on abs of the smallest
    // int64.
    EXPECT_STREQ(thrownBy([&] { twoRows.advance(); }).message(), "SQLITE_ERROR[1]: integer overflow");
    EXPECT_TRUE(second.isValid());
    second.bindInt64(1, -4);
    QList<qint64> values;
    for (CppSQLite3Query again = second.execQuery(); !again.atEnd(); again.advance()) values << again.int64Value(0);
    // The rerun with -4 returns both rows, 1 and then abs(-4) = 4.
    EXPECT_EQ(values, (QList<qint64>{1, 4}));
}

TEST_F(DbTest, CloseFinalizesStatementsStillPrepared) {
    auto db = std::make_unique<CppSQLite3DB>();
    openPlain(*db);
    db->execDML("INSERT INTO t VALUES(1, 1, 'a'); INSERT INTO t VALUES(2, 2, 'b');");
    CppSQLite3Statement st = db->compileStatement("UPDATE t SET n=? WHERE id=1");
    CppSQLite3Query q = db->execQuery("SELECT id FROM t");  // mid-iteration: holds a read transaction
    // After close, statements report that the database is not open, while queries have lost their
    // statement and report the null pointer.
    db->close();
    EXPECT_FALSE(db->isOpen());
    EXPECT_STREQ(thrownBy([&] { st.execDML(); }).message(), "CPPSQLITE_ERROR[1000]: Database not open");
    EXPECT_STREQ(thrownBy([&] { q.advance(); }).message(), "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");

    // Reopening while statements are prepared on the held connection closes it first.
    openPlain(*db);
    CppSQLite3Statement st2 = db->compileStatement("UPDATE t SET n=? WHERE id=1");
    CppSQLite3Query q2 = db->execQuery("SELECT id FROM t");
    // Opening another file on the same object updates path() and invalidates statements prepared
    // on the previous connection. A new statement on the new file works.
    openPlain(*db, "other.db");
    EXPECT_EQ(db->path(), dbPath("other.db"));
    EXPECT_FALSE(st2.isValid());
    st2 = db->compileStatement("INSERT INTO t(id) VALUES(?)");
    st2.bindInt(1, 5);
    EXPECT_EQ(st2.execDML(), 1);

    // Destroying the connection with statements still prepared neither throws nor leaks; the statement objects
    // die afterwards without touching the freed statements.
    CppSQLite3Query q3 = db->execQuery("SELECT id FROM t");
    EXPECT_NO_THROW(db.reset());
}

// The original never set a preset, yet its copy reports 3 and is read-only, so an INSERT through
// the copy throws 8 (SQLITE_READONLY).
TEST_F(DbTest, OpenCopyIsReadOnlyWithTheMatchingPreset) {
    {
        CppSQLite3DB db;
        openPlain(db);
        db.execDML("INSERT INTO t VALUES(1, 1, 'a')");
        std::unique_ptr<CppSQLite3DB> copy = db.openCopy();
        EXPECT_EQ(copy->journalPreset(), 3);
        EXPECT_FALSE(copy->hasKey());
        EXPECT_EQ(copy->execQuery("SELECT count(*) FROM t").intValue(0), 1);
        EXPECT_EQ(thrownBy([&] { copy->execDML("INSERT INTO t VALUES(2, 2, 'b')"); }).code(), 8);
    }
    {
        CppSQLite3DB db;
        // A keyed original set to preset 4 gives a copy with the same preset and a key, and the
        // copy can read the keyed file.
        db.open(dbPath("keyed.db"), false, kr::indexDatabaseKey());
        db.setJournalMode(4);
        db.execDML("CREATE TABLE t(id INTEGER PRIMARY KEY)");
        std::unique_ptr<CppSQLite3DB> copy = db.openCopy();
        EXPECT_EQ(copy->journalPreset(), 4);
        EXPECT_TRUE(copy->hasKey());
        EXPECT_EQ(copy->execQuery("SELECT count(*) FROM t").intValue(0), 0);
    }
}

TEST_F(DbTest, WrongOrMissingKeyFailsAtTheFirstStatementWithCode26) {
    // A null vfsName means the build has no shim, and the keyed checks below could not apply.
    if (!kr::crypt::vfsName()) GTEST_SKIP() << "no encryption shim in this build";
    {
        CppSQLite3DB db;
        db.open(dbPath(), false, kr::indexDatabaseKey());
        db.setJournalMode(4);
        db.execDML("CREATE TABLE t(id INTEGER PRIMARY KEY); INSERT INTO t VALUES(7);");
    }
    // A null key, an empty key and a wrong key fail in the same way.
    const char* keys[] = {nullptr, "", "wrong"};
    for (const char* key : keys) {
        SCOPED_TRACE(key ? key : "(null)");
        CppSQLite3DB db;
        // open returns true because it reads nothing from the file. The wrong key only shows at
        // the first statement.
        EXPECT_TRUE(db.open(dbPath().constData(), false, key));  // nothing read yet
        const CppSQLite3Exception e = thrownBy([&] { db.execQuery("SELECT id FROM t"); });
        EXPECT_EQ(e.code(), 26);
        // Code 26 has no entry in errorCodeAsString, so the message begins with
        // UNKNOWN_ERROR[26]:.
        EXPECT_STREQ(CppSQLite3Exception::errorCodeAsString(e.code()), "UNKNOWN_ERROR");
        EXPECT_EQ(QByteArray(e.message()).left(18), "UNKNOWN_ERROR[26]:");
    }
    CppSQLite3DB db;
    // The correct key, opened read-only, still reads the row written before.
    db.open(dbPath(), true, kr::indexDatabaseKey());
    EXPECT_EQ(db.execQuery("SELECT id FROM t").intValue(0), 7);
}

TEST_F(DbTest, NoKeyGivesAPlainSqliteFile) {
    // Both a null key and an empty key count as no key, and each leaves the standard plain SQLite
    // header at the start of the file.
    for (const char* key : {static_cast<const char*>(nullptr), ""}) {
        CppSQLite3DB db;
        const QByteArray path = dbPath(key ? "empty.db" : "null.db");
        db.open(path.constData(), false, key);
        EXPECT_FALSE(db.hasKey());
        db.execDML("CREATE TABLE t(id INTEGER PRIMARY KEY)");
        db.close();
        EXPECT_TRUE(kr::test::readFile(QString::fromUtf8(path)).startsWith("SQLite format 3"));
    }
}

// Nothing is read at open: a file that is no database opens, and the first statement reports code 26.
TEST_F(DbTest, OpenReadsNothing) {
    // 8192 bytes of 'j', which do not start with a valid database header.
    ASSERT_TRUE(kr::test::writeFile(QString::fromUtf8(dbPath("junk.db")), QByteArray(8192, 'j')));
    CppSQLite3DB db;
    EXPECT_TRUE(db.open(dbPath("junk.db"), false));
    EXPECT_EQ(thrownBy([&] { db.execQuery("SELECT count(*) FROM sqlite_master"); }).code(), 26);
}

TEST_F(DbTest, SqlCannotRegisterTokenizers) {
    CppSQLite3DB db;
    openPlain(db);
    int enabled = -1;
    // sqlite3_db_config with -1 only reads the setting. 0 means the two-argument form of
    // fts3_tokenizer is switched off.
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, -1, &enabled);
    EXPECT_EQ(enabled, 0);
    // With the setting off, this call fails with SQLITE_ERROR instead of registering a tokenizer.
    const CppSQLite3Exception e = thrownBy([&] { db.execQuery("SELECT fts3_tokenizer('evil', x'0100000000000000')"); });
    EXPECT_EQ(e.code(), 1);
    // krt itself is there.
    db.execDML("CREATE VIRTUAL TABLE f USING fts4(txt, tokenize=krt)");
}

// Owners share one connection between threads and serialise its use; separate connections on one WAL file run
// side by side (the service writes while the window reads).
TEST_F(DbTest, ConnectionsWorkAcrossThreads) {
    // The writer is keyed and uses preset 4, so the readers on their own connections share its WAL
    // file.
    CppSQLite3DB writer;
    writer.open(dbPath(), false, kr::indexDatabaseKey());
    writer.setJournalMode(4);
    writer.execDML(
        "CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER);"
        "CREATE VIRTUAL TABLE f USING fts4(txt, compress=lz4c, uncompress=lz4d, tokenize=krt);");
    // Both writer threads share one connection, so each compile and run happens under this lock.
    std::mutex writerLock;
    auto write = [&](int base) {
        for (int i = 0; i < 200; ++i) {
            std::lock_guard lock(writerLock);
            CppSQLite3Statement st = writer.compileStatement("INSERT INTO f(docid, txt) VALUES(?, ?)");
            st.bindInt(1, base + i);
            st.bindText(2, QString("Wort%1 common text").arg(i));
            st.execDML();
        }
    };
    auto read = [&] {
        // Each reader thread opens its own read-only connection and runs its queries without
        // taking writerLock.
        CppSQLite3DB reader;
        reader.open(dbPath(), true, kr::indexDatabaseKey());
        reader.setJournalMode(4);
        for (int i = 0; i < 50; ++i) {
            CppSQLite3Query q = reader.execQuery("SELECT count(*) FROM f WHERE txt MATCH 'common'");
            EXPECT_GE(q.intValue(0), 0);
        }
    };
    // The writers use docids 0 to 199 and 1000 to 1199, which never collide.
    std::thread a(write, 0), b(write, 1000), c(read), d(read);
    a.join();
    b.join();
    c.join();
    d.join();
    // 2 writers times 200 rows gives 400 rows, and every one contains "common".
    EXPECT_EQ(writer.execQuery("SELECT count(*) FROM f WHERE txt MATCH 'common'").intValue(0), 400);
}

}  // namespace
