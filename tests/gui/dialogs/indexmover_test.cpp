// The index move in temporary folders: the same folder in other spellings, a move whose rows were only in the
// journal, a stale database in the target, a copy that fails half-way, a target that cannot be written, and a
// service that ignores the stop. Each checks IndexPath, both folders' files and the damage flags.
#include "gui/dialogs/indexmover.h"

#include "common/db/indexschema.h"
#include "common/settings/configdb.h"
#include "gui/dialogs/indexfolder.h"
#include "gui/windowfixture.h"
#include "platform/fileinfo.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>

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

// The index folder reached through a bind mount of its parent: the dialog takes the choice as the current folder,
// and a move there is Unchanged and deletes nothing. The mount lives in a user and mount namespace of a child run
// of this program (below); the files it leaves are checked here.
TEST_F(IndexMoverTest, TheSameFolderThroughABindMountIsUnchanged) {
    if (QProcess::execute("unshare", {"-rm", "true"}) != 0) GTEST_SKIP() << "no user namespaces here";
    makeIndexes(2);
    const QByteArray c = kr::test::readFile(m_old + "/C.db");
    const QString alias = m_dir.file("alias");
    QDir().mkpath(alias);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KR_TEST_CONFIG", g_root->file("app/config.db"));
    env.insert("KR_TEST_CHOICE", alias);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start("unshare", {"-rm", "sh", "-c", "mount --bind \"$1\" \"$2\" && exec \"$3\" --gtest_filter=$4", "sh",
                            m_dir.file("old"), alias, QFile::symLinkTarget("/proc/self/exe"),
                            "IndexMoverInMountNamespace.MovesToTheBindMountedFolder"});
    ASSERT_TRUE(child.waitForFinished(-1));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_EQ(indexPath(), m_old);
    EXPECT_EQ(entries(m_old), QStringList({"C.db", "D.db"}));
    EXPECT_EQ(kr::test::readFile(m_old + "/C.db"), c);
    EXPECT_EQ(flag(m_old, 'C'), "1");
}

// The moved files and the folder made for them are the user's alone, whatever the umask.
TEST_F(IndexMoverTest, MovedFilesAndTheirFolderArePrivate) {
    makeIndexes(1);
    const mode_t before = umask(022);
    CIndexMover mover(m_service, m_close);
    const CIndexMover::Result result = move(mover, m_new);
    umask(before);
    ASSERT_EQ(result, CIndexMover::Result::Moved) << mover.error().toStdString();
    EXPECT_EQ(platform::fileMode(m_new), 0700);
    for (const QString& name : entries(m_new)) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(platform::fileMode(m_new + '/' + name), 0600);
    }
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

// Progress runs from 0 to the bytes of all databases; Cancel during the copies removes them, keeps IndexPath,
// the old files and the flags, and says Cancelled.
TEST_F(IndexMoverTest, ProgressCountsTheBytesAndCancelRemovesTheCopies) {
    makeIndexes(50);
    const qint64 total = QFileInfo(m_old + "/C.db").size() + QFileInfo(m_old + "/D.db").size();
    {
        CIndexMover mover(m_service, m_close);
        QList<std::pair<qint64, qint64>> reports;
        mover.setProgress([&](qint64 copied, qint64 all) { reports.append({copied, all}); });
        ASSERT_EQ(move(mover, m_new), CIndexMover::Result::Moved) << mover.error().toStdString();
        ASSERT_GE(reports.size(), 3);
        EXPECT_EQ(reports.first(), std::make_pair(qint64(0), total));
        EXPECT_EQ(reports.last(), std::make_pair(total, total));
        for (qsizetype i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
    }
    ASSERT_TRUE(kr::setSetting(kr::kSettingIndexPath, m_old));
    QDir(m_new).removeRecursively();
    QDir().mkpath(m_old);
    makeIndexes(50);
    const QByteArray c = kr::test::readFile(m_old + "/C.db");
    CIndexMover mover(m_service, m_close);
    mover.setProgress([&](qint64 copied, qint64) {
        if (copied > 0) mover.cancel();  // Cancel pressed while the first file is copied
    });
    EXPECT_EQ(move(mover, m_new), CIndexMover::Result::Cancelled);
    EXPECT_TRUE(mover.error().isEmpty());
    EXPECT_EQ(entries(m_new), QStringList());
    EXPECT_EQ(indexPath(), m_old);
    EXPECT_EQ(entries(m_old), QStringList({"C.db", "D.db"}));
    EXPECT_EQ(kr::test::readFile(m_old + "/C.db"), c);
    EXPECT_EQ(flag(m_old, 'C'), "1");
}

// The copies of a move that never ended, in the folder it was copying into and in the index folder, go at the
// next start or move; other files there stay.
TEST_F(IndexMoverTest, CopiesOfAnInterruptedMoveAreRemovedAtTheNextStartOrMove) {
    makeIndexes(1);
    ASSERT_TRUE(kr::setSetting("IndexMoveTarget", m_new));
    for (const QString& f : {m_new + "/.C.db.moving", m_new + "/.D.db.moving", m_old + "/.E.db.moving",
                             m_new + "/keep.txt", m_new + "/.C.db.moving.txt"})
        ASSERT_TRUE(kr::test::writeFile(f, "left over"));
    EXPECT_EQ(CIndexMover::removeInterruptedCopies(), 3);
    EXPECT_EQ(entries(m_new), QStringList({".C.db.moving.txt", "keep.txt"}));
    EXPECT_EQ(entries(m_old), QStringList({"C.db", "D.db"}));
    QString marker = "missing";
    kr::getSetting("IndexMoveTarget", marker);
    EXPECT_EQ(marker, "missing");

    // A move to another folder takes the copies the last one left in the index folder with it.
    ASSERT_TRUE(kr::test::writeFile(m_old + "/.C.db.moving", "left over"));
    CIndexMover mover(m_service, m_close);
    ASSERT_EQ(move(mover, m_dir.file("third/Koriva")), CIndexMover::Result::Moved) << mover.error().toStdString();
    EXPECT_FALSE(QFileInfo::exists(m_old));
    EXPECT_EQ(entries(m_dir.file("third/Koriva")), QStringList({"C.db", "D.db"}));
}

// The child half of TheSameFolderThroughABindMountIsUnchanged: runs only inside the namespace that test makes.
TEST(IndexMoverInMountNamespace, MovesToTheBindMountedFolder) {
    const QString config = qEnvironmentVariable("KR_TEST_CONFIG"), choice = qEnvironmentVariable("KR_TEST_CHOICE");
    if (config.isEmpty()) GTEST_SKIP() << "started by TheSameFolderThroughABindMountIsUnchanged";
    kr::openConfigDb(config);
    const QString current = CIndexMover::currentFolder();
    ASSERT_TRUE(platform::sameFile(current, choice + "/Koriva"));
    EXPECT_EQ(kr::gui::indexFolderOfChoice(choice, current), QString());
    kr::test::CServiceDouble service;
    service.running = true;
    CIndexMover mover(service, [] { return true; });
    mover.setTiming({300, 10});
    EXPECT_EQ(mover.move(choice + "/Koriva"), CIndexMover::Result::Unchanged) << mover.error().toStdString();
}

}  // namespace
