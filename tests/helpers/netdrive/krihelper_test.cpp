// KRIHelper end to end, as a real process on a machine of a temporary folder: its own application folder (config.db,
// KRSLog.db, the index databases), runtime folder and drive table with a fixed C: and network drives; the counts
// block held by the test as the service holds it. Then the service's enumeration on the real indexer starting the
// real KRIHelper and adding its counts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/db/cppsqlite3db.h"
#include "common/db/dbkey.h"
#include "common/documents/memeryshare.h"
#include "common/logsink.h"
#include "common/settings/configdb.h"
#include "common/settings/indexrule.h"
#include "platform/drivetable.h"
#include "platform/process.h"
#include "platform/session.h"
#include "service/enumer.h"
#include "service/indexer.h"
#include "support/testutil.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using namespace std::chrono_literals;
using kr::test::ScopedEnv;

constexpr int kBulkFiles = 3000;

QString program() { return QFileInfo(kr::test::binPath("KRIHelper")).absoluteFilePath(); }

struct Row {
    qint64 crc = 0;
    qint64 mtime = 0;
    int stat = 0;
    bool operator==(const Row& o) const { return crc == o.crc && mtime == o.mtime && stat == o.stat; }
};

class KRIHelperTest : public ::testing::Test {
protected:
    KRIHelperTest()
        : m_app("KR_APP_DIR", m_dir.file("app").toUtf8()),
          m_runtime("XDG_RUNTIME_DIR", m_dir.file("run").toUtf8()),
          m_drives("KR_DRIVES", QStringLiteral("C=%1|fixed|ext4;Y=%2|remote|nfs;Z=%3|remote|cifs")
                                    .arg(m_dir.file("c"), m_dir.file("y"), m_dir.file("z"))
                                    .toUtf8()) {
        for (const char* d : {"app", "run", "c", "y", "z"}) QDir().mkpath(m_dir.file(QString::fromLatin1(d)));
        static int argc = 1;
        static char name[] = "helpers_netdrive_krihelper_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    // config.db of the machine: .txt and .pdf enabled, everything else disabled, .txt not under Z:\private.
    std::unique_ptr<CConfigDB> config() {
        auto db = std::make_unique<CConfigDB>(m_dir.file("app/config.db"), m_dir.file("app"));
        QStringList all;
        db->getExtList(all, false, true);
        for (const QString& ext : all) db->setExtStat(ext, kr::ExtDisabled);
        for (const char* ext : {".txt", ".pdf"}) db->setExtStat(ext, kr::ExtNew);
        CIndexRule rule(CIndexRule::AllButListed, {"Z:\\private"});
        db->setExtRule(".txt", CIndexRule::toXml(rule));
        return db;
    }
    void write(const QString& rel, const QByteArray& bytes = "the words of a small document") {
        ASSERT_TRUE(kr::test::writeFile(m_dir.file(rel), bytes));
    }
    void sparse(const QString& rel, qint64 size) {
        write(rel, "%PDF-1.4");
        ASSERT_TRUE(QFile::resize(m_dir.file(rel), size));
    }

    // Runs KRIHelper to its end; its exit code (-1000 when it did not end normally).
    int runHelper() {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);  // a sanitizer report reaches the test log
        p.start(program(), {"ignored", "arguments"});
        if (!p.waitForFinished(600000)) {
            p.kill();
            p.waitForFinished();
            return -1000;
        }
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1000;
    }

    // A drive's rows as a fresh reader sees them: path -> (crc, mtime, stat); empty when there is no database.
    QHash<QString, Row> rows(QChar drive) {
        QHash<QString, Row> result;
        const QString file = m_dir.file(QStringLiteral("app/%1.db").arg(drive));
        if (!QFileInfo::exists(file)) return result;
        try {
            CppSQLite3DB db;
            db.open(QFile::encodeName(file), true, kr::indexDatabaseKey());
            CppSQLite3Query q = db.execQuery("SELECT path, crc, mtime, stat FROM files;");
            while (!q.atEnd()) {
                result.insert(q.stringValue(0), Row{q.int64Value(1), q.int64Value(2), q.intValue(3)});
                q.advance();
            }
        } catch (const CppSQLite3Exception& e) {
            ADD_FAILURE() << e.message();
            result.clear();
        }
        return result;
    }
    QSet<QString> paths(QChar drive) {
        const QHash<QString, Row> r = rows(drive);
        return QSet<QString>(r.keyBegin(), r.keyEnd());
    }
    QStringList logLines() {
        QStringList lines;
        try {
            CppSQLite3DB db;
            db.open(QFile::encodeName(m_dir.file("app/KRSLog.db")), true, QByteArray());
            CppSQLite3Query q = db.execQuery("SELECT content FROM Logs ORDER BY id;");
            while (!q.atEnd()) {
                lines << q.stringValue(0);
                q.advance();
            }
        } catch (const CppSQLite3Exception& e) {
            ADD_FAILURE() << e.message();
        }
        return lines;
    }
    QByteArray blockBytes() const {
        return QByteArray(static_cast<const char*>(m_block->view()), int(m_block->size()));
    }
    // Holds the counts block as the service does while KRIHelper runs (after the environment is set).
    void holdBlock() {
        m_block = std::make_unique<CMemeryShare>(CMemeryShare::CountsBlock);
        ASSERT_NE(m_block->view(), nullptr);
    }

    kr::test::TempDir m_dir;
    ScopedEnv m_app, m_runtime, m_drives;
    std::unique_ptr<CMemeryShare> m_block;
};

TEST_F(KRIHelperTest, IndexesTheNetworkDrivesAndLeavesTheCountsForTheService) {
    auto cfg = config();
    QSet<QString> expectedZ, expectedY;
    for (int i = 0; i < kBulkFiles; ++i) {
        const QString rel = QStringLiteral("bulk/d%1/f%2.txt").arg(i / 100, 2, 10, QLatin1Char('0')).arg(i, 4, 10, QLatin1Char('0'));
        write("z/" + rel, QStringLiteral("network document %1").arg(i).toUtf8());
        expectedZ << "Z:\\" + QString(rel).replace('/', '\\');
    }
    write("z/sizes/four.pdf", "1234");
    write("z/sizes/five.pdf", "12345");
    sparse("z/sizes/max.pdf", 52428800);
    sparse("z/sizes/over.pdf", 52428801);
    expectedZ << "Z:\\sizes\\five.pdf" << "Z:\\sizes\\max.pdf";
    write("z/private/secret.txt");  // excluded by the rule of .txt: neither indexed nor counted
    write("y/REPORT.PDF", QByteArray(100, 'r'));
    write("y/notes/a.txt");
    expectedY << "Y:\\REPORT.PDF" << "Y:\\notes\\a.txt";
    write("c/local.txt");  // the service's drive
    holdBlock();

    ASSERT_EQ(runHelper(), 0);
    // Right after the exit every document is committed, the last ones of the walk included.
    EXPECT_EQ(paths('Z'), expectedZ);
    EXPECT_EQ(paths('Y'), expectedY);
    EXPECT_FALSE(QFileInfo::exists(m_dir.file("app/C.db")));
    QMap<QString, int> counts;
    ASSERT_TRUE(m_block->readExtCounts(counts));
    EXPECT_EQ(counts, (QMap<QString, int>{{"pdf", 3}, {"txt", kBulkFiles + 1}}));
    const QStringList lines = logLines();
    for (const char* line : {"NetDrive Enumer load config.", "NetDrive Enumer start.", "NetDrive enum begin.",
                             "NetDrive enum end."})
        EXPECT_EQ(lines.count(QString::fromLatin1(line)), 1) << line;

    // A second run finds everything up to date: no row changes.
    const QHash<QString, Row> before = rows('Z');
    std::memset(m_block->view(), 0, m_block->size());
    ASSERT_EQ(runHelper(), 0);
    EXPECT_EQ(rows('Z'), before);
    EXPECT_EQ(paths('Y'), expectedY);
    EXPECT_FALSE(logLines().join('\n').contains("UPDATE: File"));
    ASSERT_TRUE(m_block->readExtCounts(counts));
    EXPECT_EQ(counts.value("txt"), kBulkFiles + 1);
}

TEST_F(KRIHelperTest, WithoutANetworkDriveTheCountsAreAnEmptyMap) {
    ScopedEnv drives("KR_DRIVES", QStringLiteral("C=%1|fixed|ext4").arg(m_dir.file("c")).toUtf8());
    auto cfg = config();
    write("c/local.txt");
    holdBlock();
    ASSERT_EQ(runHelper(), 0);
    QMap<QString, int> counts{{"stale", 1}};
    ASSERT_TRUE(m_block->readExtCounts(counts));
    EXPECT_TRUE(counts.isEmpty());
    EXPECT_EQ(QDir(m_dir.file("app")).entryList({"*.db"}, QDir::Files, QDir::Name), QStringList({"KRSLog.db", "config.db"}));
}

TEST_F(KRIHelperTest, ANetworkDriveOnAMissingFolderGetsNoDatabase) {
    ScopedEnv drives("KR_DRIVES",
                     QStringLiteral("X=%1|remote|cifs;Z=%2|remote|cifs").arg(m_dir.file("gone"), m_dir.file("z")).toUtf8());
    auto cfg = config();
    write("z/a.txt");
    holdBlock();
    ASSERT_EQ(runHelper(), 0);
    EXPECT_FALSE(QFileInfo::exists(m_dir.file("app/X.db")));
    EXPECT_EQ(paths('Z'), QSet<QString>({"Z:\\a.txt"}));
}

TEST_F(KRIHelperTest, CountsTooLongForTheBlockLeaveItAllZero) {
    auto cfg = config();
    for (int i = 0; i < 80; ++i) {
        const QString ext = QStringLiteral(".longextension%1").arg(i, 3, 10, QLatin1Char('0'));
        cfg->addExt(ext);
        write(QStringLiteral("z/many/f%1%2").arg(i).arg(ext));
    }
    holdBlock();
    std::memset(m_block->view(), 'x', m_block->size());
    ASSERT_EQ(runHelper(), 0);
    EXPECT_EQ(blockBytes(), QByteArray(int(m_block->size()), '\0'));
    EXPECT_EQ(paths('Z').size(), 80);  // indexed all the same
}

// ---- through the service's enumeration ----

std::mutex g_logLock;
QStringList g_log;  // guarded by g_logLock
void captureLog(const QString& line) {
    std::lock_guard lk(g_logLock);
    g_log << line;
}

bool noChildren() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

TEST_F(KRIHelperTest, TheServicesEnumerationStartsItAndAddsItsCounts) {
    ScopedEnv drives("KR_DRIVES",
                     QStringLiteral("C=%1|fixed|ext4;Z=%2|remote|cifs").arg(m_dir.file("c"), m_dir.file("z")).toUtf8());
    config();
    for (int i = 0; i < 10; ++i) write(QStringLiteral("c/docs/l%1.txt").arg(i));
    for (int i = 0; i < 7; ++i) write(QStringLiteral("z/share/n%1.txt").arg(i));
    // The service's side in this process: the same config.db, drive table and runtime folder.
    kr::openConfigDb(m_dir.file("app/config.db"));
    kr::setLogSink(&captureLog);
    platform::CDriveTable::setInstance(platform::parseDriveList(QString::fromUtf8(qgetenv("KR_DRIVES"))));
    platform::setSessionActiveForTesting(true);
    // Its own copy of the real program, so that only this test's KRIHelper is looked for afterwards.
    const QString helper = m_dir.file("app/KRIHelper");
    ASSERT_TRUE(QFile::copy(program(), helper));
    ASSERT_TRUE(QFile::setPermissions(helper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    CIndexer indexer;
    indexer.setHelperImages({});
    indexer.setStatusBlockName(QStringLiteral("Global\\KR_SMT_INDEX_krihelper_test"));
    ASSERT_TRUE(indexer.initDrives());
    EXPECT_EQ(indexer.database('Z'), nullptr);  // the service opens no database for the network drive
    {
        CEnumer enumer(&indexer);
        enumer.setHelperProgram(helper);
        enumer.start();
        const auto deadline = std::chrono::steady_clock::now() + 600s;
        while (enumer.isRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(enumer.isRunning());
        enumer.stop();
    }
    EXPECT_EQ(kr::getExtTotal(".txt"), 17);
    {
        std::lock_guard lk(g_logLock);
        EXPECT_TRUE(g_log.contains("Enum .txt finish, total: 17.")) << g_log.join('\n').toStdString();
    }
    // Z.db was written by KRIHelper alone: the service never opened it.
    EXPECT_EQ(paths('Z').size(), 7);
    EXPECT_EQ(indexer.database('Z'), nullptr);
    // KRIHelper has ended and been reaped.
    for (platform::ProcessId pid : platform::findProcessesByName(QStringLiteral("KRIHelper.exe")))
        EXPECT_NE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget(), helper);
    EXPECT_TRUE(noChildren());
    kr::setLogSink(nullptr);
}

}  // namespace
