// An index database built with the real schema and statement texts through the database layer: the encoded texts,
// the writer's statements, full-text search through krt and lz4, the delete trigger, renames and the readers.
#include "common/db/indexschema.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <functional>

#include "common/buildinfo.h"
#include "common/db/cppsqlite3db.h"
#include "common/db/crc64.h"
#include "common/db/dbkey.h"
#include "support/testutil.h"

using namespace kr::indexdb;

namespace {

// Each row pairs an encoded constant with the SQL it must become: sqlText gives the bytes,
// sqlString the same text as a QString, and the inequality check shows the constant is never
// stored as the plain statement.
TEST(IndexSchemaTest, EncodedTextsDecodeToTheStatements) {
    struct Row {
        const char* encoded;
        const char* text;
    };
    const Row rows[] = {
        {kSqlCreateFiles,
         "CREATE TABLE IF NOT EXISTS files(crc INTEGER UNIQUE PRIMARY KEY, stat INTEGER DEFAULT 1, "
         "mtime INTEGER, path TEXT);"},
        {kSqlCreateFilesIdx, "CREATE INDEX IF NOT EXISTS files_idx ON files(crc, stat);"},
        {kSqlCreateFilesDic,
         "CREATE VIRTUAL TABLE IF NOT EXISTS files_dic USING fts4(ext, txt, compress=lz4c, "
         "uncompress=lz4d, tokenize=krt);"},
        {kSqlCreateDeleteTrigger,
         "CREATE TRIGGER IF NOT EXISTS files_tdd BEFORE DELETE ON files FOR EACH ROW BEGIN "
         "DELETE FROM files_dic WHERE docid=old.crc; END;"},
        {kSqlUpdateText, "UPDATE files_dic SET txt=? WHERE docid=?"},
        {kSqlInsertText, "INSERT INTO files_dic(docid, ext, txt) VALUES (?, ?, ?)"},
        {kSqlDeleteFile, "DELETE FROM files WHERE crc=?"},
        {kSqlMarkRemoved, "UPDATE files SET stat=0 WHERE crc=?"},
        {kSqlMarkPresent, "UPDATE files SET stat=1 WHERE crc=?"},
        {kSqlUpdateMtime, "UPDATE files SET mtime=? WHERE crc=?"},
        {kSqlInsertFile, "INSERT INTO files(crc, mtime, path) VALUES (?, ?, ?)"},
        {kSqlRemoveExtension,
         "UPDATE files SET stat=0 WHERE crc in (SELECT docid FROM files_dic WHERE files_dic.ext MATCH ?)"},
        {kSqlRenameFile, "UPDATE files SET crc=%1, path='%2' WHERE crc=%3"},
        {kSqlRenameText, "UPDATE files_dic SET docid=%1 WHERE docid=%2"},
        {kSqlRenameContent, "UPDATE files_dic_content SET docid=%1 WHERE docid=%2"},
        {kSqlRenameDocsize, "UPDATE files_dic_docsize SET docid=%1 WHERE docid=%2"},
        {kSqlHealthProbe,
         "SELECT docid,path FROM files,files_dic WHERE files_dic.txt MATCH 'windows*' AND "
         "files_dic.docid=files.crc;"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(sqlText(r.encoded), QByteArray(r.text));
        EXPECT_NE(QByteArray(r.encoded), QByteArray(r.text));
        EXPECT_EQ(sqlString(r.encoded), QString::fromUtf8(r.text));
    }
    // The format takes the directory as %1 and the drive letter as %2, so "C:\Index" and "C" give
    // "C:\Index\C.db".
    EXPECT_EQ(QString(kIndexFileFormat).arg("C:\\Index", "C"), "C:\\Index\\C.db");
    // sqlQuoted doubles every single quote: the three in "it's 'x'" become six, so the result can
    // sit inside a '...' literal.
    EXPECT_EQ(sqlQuoted("it's 'x'"), "it''s ''x''");
}

struct Doc {
    QString path;
    int mtime;
    QString ext;
    QString text;
};

class IndexDbTest : public ::testing::Test {
protected:
    // The options row stores kr::kBuildNo under kOptionBuildNo, which WriterStatementsAndReaders
    // reads back by its key; the four schema statements run in the order the rows above list them.
    void SetUp() override {
        m_path = m_dir.file("C.db").toUtf8();
        m_db.open(m_path, false, kr::indexDatabaseKey());
        m_db.setJournalMode(CppSQLite3DB::kPresetIndex);
        m_db.execDML(kSqlReadUncommitted);
        m_db.execDML(kSqlCreateOptions);
        m_db.execDML(QString(kSqlInsertOption).arg(kOptionBuildNo).arg(kr::kBuildNo));
        for (const char* encoded : {kSqlCreateFiles, kSqlCreateFilesIdx, kSqlCreateFilesDic, kSqlCreateDeleteTrigger})
            m_db.execDML(sqlText(encoded).constData());
        // Compiled once and rebound in full on each add, so no value from the previous document is
        // left in a parameter.
        m_insertFile = m_db.compileStatement(sqlText(kSqlInsertFile).constData());
        m_insertText = m_db.compileStatement(sqlText(kSqlInsertText).constData());
    }

    // Writes a document the way the writer does: a files row always, a files_dic row only for longer texts.
    void add(const Doc& d) {
        // The same id goes into files.crc and files_dic.docid; search joins on it and the delete
        // trigger removes the text by old.crc.
        const qint64 id = kr::documentId(d.path);
        m_insertFile.bindInt64(1, id);
        m_insertFile.bindInt(2, d.mtime);
        m_insertFile.bindText(3, d.path);
        // A fatal assertion here leaves only add, not the test; the following checks still run.
        ASSERT_EQ(m_insertFile.execDML(), 1);
        // With "hi" below the limit, short.txt gets a files row but no text, so the corpus ends
        // with 7 files rows and 6 files_dic rows.
        if (d.text.size() < kMinIndexedTextLength) return;
        m_insertText.bindInt64(1, id);
        m_insertText.bindText(2, d.ext);
        m_insertText.bindText(3, d.text);
        ASSERT_EQ(m_insertText.execDML(), 1);
    }

    // Paths of the searchable documents whose text matches, in path order (the match text is bound).
    QStringList search(const QString& match, CppSQLite3DB* db = nullptr) {
        db = db ? db : &m_db;
        // stat=1 hides documents marked removed. ORDER BY path compares bytes, so "C:\docs\Windows
        // notes.doc" sorts before "C:\docs\hello.txt" because 'W' is below 'h'.
        CppSQLite3Statement st = db->compileStatement(
            "SELECT path FROM files WHERE stat=1 AND crc IN (SELECT docid "
            "FROM files_dic WHERE txt MATCH ?) ORDER BY path");
        st.bindText(1, match);
        QStringList paths;
        for (CppSQLite3Query q = st.execQuery(); !q.atEnd(); q.advance()) paths << q.stringValue(0);
        return paths;
    }

    // Reads the first column of the first row as a 64-bit integer.
    qint64 count(const QString& sql) { return m_db.execQuery(sql).int64Value(0); }

    void addCorpus() {
        const Doc docs[] = {
            {"C:\\docs\\hello.txt", 1000, "txt", "Hello World, the world is big"},
            {"C:\\docs\\greek.txt", 1001, "txt", "ΣΊΣΥΦΟΣ und die Straße"},
            {"C:\\docs\\tokyo.md", 1002, "md", "東京都に住んでいます"},
            {"C:\\docs\\Windows notes.doc", 1003, "doc", "windows wonders: hello again"},
            {"C:\\docs\\short.txt", 1004, "txt", "hi"},
            {"C:\\old\\a.txt", 1005, "txt", "renamed hello text"},
            {"C:\\old\\sub\\b.tar.gz", 1006, "tar.gz", "archive world"},
        };
        for (const Doc& d : docs) add(d);
    }

    kr::test::TempDir m_dir;
    QByteArray m_path;
    CppSQLite3DB m_db;
    CppSQLite3Statement m_insertFile, m_insertText;
};

TEST_F(IndexDbTest, SearchesThroughKrtAndLz4) {
    addCorpus();
    struct Row {
        QString match;
        QStringList paths;
    };
    // The query goes through the same krt folding as the stored texts: "STRAẞE" finds "Straße",
    // but "strasse" finds nothing because ß is never expanded. "wor*" misses "wonders", while
    // "wo*" catches it and "windows".
    const Row rows[] = {
        {"hello", {"C:\\docs\\Windows notes.doc", "C:\\docs\\hello.txt", "C:\\old\\a.txt"}},
        {"HELLO", {"C:\\docs\\Windows notes.doc", "C:\\docs\\hello.txt", "C:\\old\\a.txt"}},
        {"wor*", {"C:\\docs\\hello.txt", "C:\\old\\sub\\b.tar.gz"}},
        {"wo*", {"C:\\docs\\Windows notes.doc", "C:\\docs\\hello.txt", "C:\\old\\sub\\b.tar.gz"}},
        {"\"hello world\"", {"C:\\docs\\hello.txt"}},
        {"\"world hello\"", {}},
        {"σίσυφος", {"C:\\docs\\greek.txt"}},
        {"STRAẞE", {"C:\\docs\\greek.txt"}},
        {"strasse", {}},
        {"\"東京 都\"", {"C:\\docs\\tokyo.md"}},
        {"hi", {}},  // two characters: no text row
        {"hello NOT windows", {"C:\\docs\\hello.txt", "C:\\old\\a.txt"}},
        {"(world OR archive) AND big", {"C:\\docs\\hello.txt"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.match.toStdString());
        EXPECT_EQ(search(r.match), r.paths);
    }

    // Every stored text is an lz4 value; snippets and offsets come back through lz4d and the krt offsets.
    EXPECT_EQ(count("SELECT count(*) FROM files_dic_content WHERE typeof(c1txt) != 'blob'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM files"), 7);
    EXPECT_EQ(count("SELECT count(*) FROM files_dic"), 6);
    CppSQLite3Query q = m_db.execQuery(
        "SELECT snippet(files_dic, '[', ']', '...', 1, 8), offsets(files_dic) FROM "
        "files_dic WHERE txt MATCH 'σίσυφος'");
    ASSERT_FALSE(q.atEnd());
    EXPECT_STREQ(q.textValue(0), "[ΣΊΣΥΦΟΣ] und die Straße");
    // Column 1 (txt), query term 0, byte offset 0 and length 14: seven two-byte Greek letters.
    EXPECT_STREQ(q.textValue(1), "1 0 0 14");

    // The read-only copy of the window sees the same.
    std::unique_ptr<CppSQLite3DB> copy = m_db.openCopy();
    EXPECT_EQ(search("wor*", copy.get()), search("wor*"));

    // Only the .doc text has a word that begins with "windows", so the probe's first row is that
    // document's path.
    CppSQLite3Query probe = m_db.execQuery(sqlText(kSqlHealthProbe).constData());
    ASSERT_FALSE(probe.atEnd());
    EXPECT_EQ(probe.stringValue(1), "C:\\docs\\Windows notes.doc");
}

TEST_F(IndexDbTest, WriterStatementsAndReaders) {
    addCorpus();
    const qint64 hello = kr::documentId("C:\\docs\\hello.txt");
    // Compiles the decoded statement afresh, lets the lambda bind it and returns execDML's count
    // of changed rows, so each check demands exactly one row.
    auto run = [&](const char* encoded, const std::function<void(CppSQLite3Statement&)>& bind) {
        CppSQLite3Statement st = m_db.compileStatement(sqlText(encoded).constData());
        bind(st);
        return st.execDML();
    };

    // Marking removed only sets stat=0: the text row stays, yet search hides the document, and
    // kSqlReadRemoved returns its crc.
    EXPECT_EQ(run(kSqlMarkRemoved, [&](auto& st) { st.bindInt64(1, hello); }), 1);
    EXPECT_EQ(search("big"), QStringList());
    CppSQLite3Query removed = m_db.execQuery(kSqlReadRemoved);
    ASSERT_FALSE(removed.atEnd());
    EXPECT_EQ(removed.int64Value(0), hello);
    removed.finalize();
    EXPECT_EQ(run(kSqlMarkPresent, [&](auto& st) { st.bindInt64(1, hello); }), 1);
    EXPECT_EQ(search("big"), QStringList{"C:\\docs\\hello.txt"});

    // A negative mtime is stored as given.
    EXPECT_EQ(run(kSqlUpdateMtime,
                  [&](auto& st) {
                      st.bindInt(1, -5);
                      st.bindInt64(2, hello);
                  }),
              1);
    EXPECT_EQ(run(kSqlUpdateText,
                  [&](auto& st) {
                      st.bindText(1, QString("small now"));
                      st.bindInt64(2, hello);
                  }),
              1);
    EXPECT_EQ(search("big"), QStringList());
    EXPECT_EQ(search("small"), QStringList{"C:\\docs\\hello.txt"});

    // Deleting the files row takes the text with it, in the same statement.
    EXPECT_EQ(run(kSqlDeleteFile, [&](auto& st) { st.bindInt64(1, hello); }), 1);
    EXPECT_EQ(count(QString("SELECT count(*) FROM files_dic WHERE docid=%1").arg(hello)), 0);
    EXPECT_EQ(search("small"), QStringList());

    // Extension removal matches the extension as a phrase: "tar.gz" is one word, "txt" does not hit it.
    EXPECT_EQ(run(kSqlRemoveExtension, [&](auto& st) { st.bindText(1, QStringLiteral("\"txt\"")); }), 2);
    // The documents still present with text are the .doc, tokyo.md and b.tar.gz; the first matches
    // hello, the last world, and tokyo.md matches neither.
    EXPECT_EQ(search("world OR hello OR σίσυφος"),
              QStringList({"C:\\docs\\Windows notes.doc", "C:\\old\\sub\\b.tar.gz"}));
    run(kSqlRemoveExtension, [&](auto& st) { st.bindText(1, QStringLiteral("\"tar.gz\"")); });
    EXPECT_EQ(search("world"), QStringList());

    // Readers: NULLs read as 0 and empty text.
    m_db.execDML("INSERT INTO files(crc) VALUES(42)");
    int rows = 0;
    for (CppSQLite3Query q = m_db.execQuery(kSqlReadCrcMtime); !q.atEnd(); q.advance()) {
        if (q.int64Value(0) == 42) {
            EXPECT_EQ(q.intValue(1), 0);
        }
        if (q.int64Value(0) == kr::documentId("C:\\docs\\tokyo.md")) {
            EXPECT_EQ(q.intValue(1), 1002);
        }
        ++rows;
    }
    // Seven rows: the six corpus files left after hello.txt was deleted, plus crc 42. Rows with
    // stat=0 are still listed, so this reader does not filter on stat.
    EXPECT_EQ(rows, 7);
    for (CppSQLite3Query q = m_db.execQuery(kSqlReadCrcPath); !q.atEnd(); q.advance()) {
        if (q.int64Value(0) == 42) {
            EXPECT_STREQ(q.textValue(1), "");
        } else {
            // Every real row keeps crc equal to documentId(path), the rule the rename test must
            // also keep.
            EXPECT_EQ(kr::documentId(q.stringValue(1)), q.int64Value(0));
        }
    }
    // chopped(1) drops the statement's last character so that the text can be nested inside the
    // subquery.
    EXPECT_EQ(count(QString("SELECT count(*) FROM (%1)").arg(QString(kSqlReadCrc).chopped(1))), 7);
    EXPECT_EQ(m_db.execQuery("SELECT value FROM options WHERE key='BuildNo'").stringValue(0), "394");
}

TEST_F(IndexDbTest, RenameMovesFilesAndTheirText) {
    addCorpus();
    // The new directory contains a quote, so each path spliced into the SQL has to pass through
    // sqlQuoted.
    const QString oldDir = "C:\\old", newDir = "C:\\it's new";
    struct Candidate {
        qint64 id;
        QString path;
    };
    std::vector<Candidate> candidates;
    for (CppSQLite3Query q = m_db.execQuery(QString(kSqlRenameCandidates).arg(sqlQuoted(oldDir))); !q.atEnd();
         q.advance())
        candidates.push_back({q.int64Value(0), q.stringValue(1)});
    // Only a.txt and sub\b.tar.gz lie under C:\old.
    ASSERT_EQ(candidates.size(), 2u);

    // One transaction covers the files row and the three full-text rows of every candidate, so
    // they move together.
    m_db.execDML(kSqlBegin);
    for (const Candidate& c : candidates) {
        // oldDir is 6 characters, so "C:\old\a.txt" keeps "\a.txt" and becomes "C:\it's
        // new\a.txt".
        const QString newPath = newDir + c.path.mid(oldDir.size());
        const QString newId = QString::number(kr::documentId(newPath)), oldId = QString::number(c.id);
        // The new crc is the new path's documentId, which keeps crc equal to documentId(path). The
        // ids are spliced into a %-template instead of being bound.
        m_db.execDML(sqlString(kSqlRenameFile).arg(newId, sqlQuoted(newPath), oldId));
        // The FTS table and its _content and _docsize tables each key rows by docid, and all three
        // must name the new id or searches lose the text.
        for (const char* encoded : {kSqlRenameText, kSqlRenameContent, kSqlRenameDocsize})
            m_db.execDML(sqlString(encoded).arg(newId, oldId));
    }
    m_db.execDML(kSqlCommit);

    EXPECT_EQ(search("renamed"), QStringList{"C:\\it's new\\a.txt"});
    EXPECT_EQ(search("archive"), QStringList{"C:\\it's new\\sub\\b.tar.gz"});
    const qint64 moved = kr::documentId("C:\\it's new\\a.txt");
    EXPECT_EQ(count(QString("SELECT count(*) FROM files_dic_docsize WHERE docid=%1").arg(moved)), 1);
    // SQLite's LIKE has no escape character unless ESCAPE is given, so the backslash here matches
    // itself.
    EXPECT_EQ(count(QString("SELECT count(*) FROM files WHERE path LIKE 'C:\\old%'")), 0);
    EXPECT_EQ(count("PRAGMA integrity_check"), 0);  // "ok" reads as 0
    // FTS4's integrity-check command compares the full-text index with the moved content rows and
    // reports an error if they disagree.
    m_db.execDML("INSERT INTO files_dic(files_dic) VALUES('integrity-check')");
}

}  // namespace
