// The index move in temporary folders: the same folder in other spellings, a move whose rows were only in the
// journal, a stale database in the target, a copy that fails half-way, a target that cannot be written, and a
// service that ignores the stop. Each checks IndexPath, both folders' files and the damage flags.
#include "gui/indexmover.h"

#include "common/configdb.h"
#include "common/indexschema.h"
#include "windowfixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using kr::test::TempDir;

TempDir* g_root = nullptr;

QString indexPath() {
    QString path;
    kr::getSetting(kr::kSettingIndexPath, path);
    return path;
}

QString flag(const QString& folder, QChar letter) {
    QString value = "missing";
    kr::getSetting(kr::indexdb::indexFileName(folder, letter), value);
    return value;
}

// Documents of the database at `file` (opened read-write with the key, as the service opens it).
int documents(const QString& file) {
    try {
        CppSQLite3DB db;
        db.open(QFile::encodeName(file), false, kr::indexDatabaseKey());
        CppSQLite3Query q = db.execQuery("SELECT count(*) FROM files;");
        return q.intValue(0);
    } catch (const CppSQLite3Exception&) {
        return -1;
    }
}

QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Makes a copy fail at its Nth call.
class CFailingMover : public CIndexMover {
public:
    using CIndexMover::CIndexMover;
    int failAt = 0;
    int calls = 0;

protected:
    bool copyFile(const QString& from, const QString& to) override {
        if (++calls == failAt) {
            kr::test::writeFile(to, "half a copy");  // what a failed copy may leave behind
            return false;
        }
        return CIndexMover::copyFile(from, to);
    }
};

class IndexMoverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_root = new TempDir;
        qputenv("XDG_RUNTIME_DIR", g_root->path().toUtf8());
        qputenv("KR_APP_DIR", g_root->file("app").toUtf8());
        QDir().mkpath(g_root->file("app"));
        kr::openConfigDb(g_root->file("app/config.db"));
    }
    static void TearDownTestSuite() {
        delete g_root;
        g_root = nullptr;
    }

    void SetUp() override {
        m_old = m_dir.file("old/Koriva");
        m_new = m_dir.file("new/Koriva");
        QDir().mkpath(m_old);
        ASSERT_TRUE(kr::setSetting(kr::kSettingIndexPath, m_old));
        m_service.running = true;
    }

    // Two drives' databases in the old folder, each with `n` documents, and the damage flag of C set.
    void makeIndexes(int n) {
        for (QChar letter : {u'C', u'D'}) {
            kr::test::CIndexWriter w(m_old + '/' + letter + ".db");
            for (int i = 0; i < n; ++i) w.add({QString("%1:\\d\\%2.txt").arg(letter).arg(i), "txt", "some text here"});
        }
        ASSERT_TRUE(kr::setSetting(kr::indexdb::indexFileName(m_old, 'C'), "1"));
    }

    CIndexMover::Result move(CIndexMover& mover, const QString& to) {
        mover.setTiming({300, 10});
        return mover.move(to);
    }

    TempDir m_dir;
    QString m_old, m_new;
    kr::test::CServiceDouble m_service;
    int m_closes = 0;
    std::function<bool()> m_close = [this] {
        ++m_closes;
        return true;
    };
};

TEST_F(IndexMoverTest, TheSameFolderInAnotherSpellingIsUnchanged) {
    makeIndexes(1);
    ASSERT_TRUE(QFile::link(m_old, m_dir.file("link")));
    for (const QString& spelling : {m_old + "/", m_old + "/../Koriva", m_dir.file("link"), m_dir.file("link/")}) {
        SCOPED_TRACE(spelling.toStdString());
        CIndexMover mover(m_service, m_close);
        EXPECT_EQ(move(mover, spelling), CIndexMover::Result::Unchanged);
        EXPECT_FALSE(mover.databasesClosed());
    }
    EXPECT_EQ(m_service.stops.load(), 0);
    EXPECT_EQ(m_closes, 0);
    EXPECT_EQ(indexPath(), m_old);
    EXPECT_EQ(entries(m_old), QStringList({"C.db", "D.db"}));
    EXPECT_TRUE(CIndexMover::sameFolder(m_dir.file("link/x/../new"), m_old + "/new"));
}

// Rows only in the journal reach the new folder; a stale database and journal there are replaced; the damage
// flag follows its database; the old folder goes.
TEST_F(IndexMoverTest, MovesRowsOfTheJournalOverStaleFilesAndCarriesTheFlags) {
    makeIndexes(2);
    {
        // A writer whose last rows stand only in the journal when its files are copied.
        QDir().mkpath(m_dir.file("live"));
        kr::test::CIndexWriter w(m_dir.file("live/C.db"));
        w.db().execDML("PRAGMA wal_autocheckpoint=0;");
        for (int i = 0; i < 3; ++i) w.add({QString("C:\\w\\%1.txt").arg(i), "txt", "journal only text"});
        w.commit();
        ASSERT_TRUE(QFileInfo(m_dir.file("live/C.db-wal")).size() > 0);
        QFile::remove(m_old + "/C.db");
        ASSERT_TRUE(QFile::copy(m_dir.file("live/C.db"), m_old + "/C.db"));
        ASSERT_TRUE(QFile::copy(m_dir.file("live/C.db-wal"), m_old + "/C.db-wal"));
    }
    ASSERT_TRUE(kr::test::writeFile(m_new + "/C.db", "stale"));
    ASSERT_TRUE(kr::test::writeFile(m_new + "/C.db-wal", "stale journal"));

    CIndexMover mover(m_service, m_close);
    ASSERT_EQ(move(mover, m_new), CIndexMover::Result::Moved) << mover.error().toStdString();
    EXPECT_EQ(m_closes, 1);
    EXPECT_EQ(m_service.stops.load(), 1);
    EXPECT_EQ(indexPath(), m_new);
    EXPECT_EQ(entries(m_new), QStringList({"C.db", "D.db"}));
    EXPECT_EQ(documents(m_new + "/C.db"), 3);
    EXPECT_EQ(documents(m_new + "/D.db"), 2);
    EXPECT_FALSE(QFileInfo::exists(m_old));
    EXPECT_EQ(flag(m_new, 'C'), "1");
    EXPECT_EQ(flag(m_old, 'C'), "missing");
}

TEST_F(IndexMoverTest, AFailureLeavesTheIndexWhereItWas) {
    makeIndexes(2);
    const QByteArray c = kr::test::readFile(m_old + "/C.db"), d = kr::test::readFile(m_old + "/D.db");
    // A copy failing on the second file, and a target that cannot be made.
    ASSERT_TRUE(kr::test::writeFile(m_new + "/C.db", "stale"));
    {
        CFailingMover mover(m_service, m_close);
        mover.failAt = 2;
        EXPECT_EQ(move(mover, m_new), CIndexMover::Result::Failed);
        EXPECT_TRUE(mover.databasesClosed());
        EXPECT_EQ(entries(m_new), QStringList({"C.db"}));  // no copy left; the stale file untouched
        EXPECT_EQ(kr::test::readFile(m_new + "/C.db"), "stale");
    }
    // A target that cannot be made: its parent is a file.
    ASSERT_TRUE(kr::test::writeFile(m_dir.file("plain"), "a file"));
    {
        CIndexMover mover(m_service, m_close);
        EXPECT_EQ(move(mover, m_dir.file("plain/Koriva")), CIndexMover::Result::Failed);
        EXPECT_FALSE(QFileInfo::exists(m_dir.file("plain/Koriva")));
    }
    EXPECT_EQ(indexPath(), m_old);
    EXPECT_EQ(entries(m_old), QStringList({"C.db", "D.db"}));
    EXPECT_EQ(kr::test::readFile(m_old + "/C.db"), c);
    EXPECT_EQ(kr::test::readFile(m_old + "/D.db"), d);
    EXPECT_EQ(flag(m_old, 'C'), "1");
    EXPECT_EQ(flag(m_new, 'C'), "missing");
}

TEST_F(IndexMoverTest, AServiceThatIgnoresTheStopStopsTheMoveBeforeAnything) {
    makeIndexes(1);
    m_service.ignoreStop = true;
    CIndexMover mover(m_service, m_close);
    EXPECT_EQ(move(mover, m_new), CIndexMover::Result::ServiceStillRunning);
    EXPECT_EQ(m_service.stops.load(), 1);
    EXPECT_EQ(m_closes, 0);
    EXPECT_FALSE(mover.databasesClosed());
    EXPECT_FALSE(QFileInfo::exists(m_new));
    EXPECT_EQ(indexPath(), m_old);
    EXPECT_EQ(entries(m_old), QStringList({"C.db", "D.db"}));
    EXPECT_EQ(flag(m_old, 'C'), "1");
}

}  // namespace
