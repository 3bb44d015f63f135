// KRService end to end, as real processes on a machine of a temporary folder: its own application folder, drives
// (C: a file system with stable file numbers, read through the file-table emulation; D: FAT32, walked), service
// registry, runtime folder and login-entry folder. Install, start, index, commands, pause, stop, uninstall; a kill
// in the middle of indexing; the console run ended by SIGTERM. What the service indexed is found through the
// window's search (query building, then a drive's search thread on its own connection).
#include "common/db/cppsqlite3db.h"
#include "common/db/crc64.h"
#include "common/db/dbkey.h"
#include "common/documents/memeryshare.h"
#include "common/iservicecontrol.h"
#include "common/qtservicecontroller.h"
#include "common/settings/configdb.h"
#include "platform/autostart.h"
#include "platform/servicemanager.h"
#include "search/msgloop.h"
#include "search/querybuilder.h"
#include "search/searchcallback.h"
#include "search/searchthread.h"
#include "support/testutil.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Waits for the service's threads and processes (they index real files).
constexpr int kLimitMs = 180000;
// Each check opens the index databases: not too often.
constexpr int kStepMs = 100;

using kr::test::ScopedEnv;
using kr::test::TempDir;
using kr::test::waitUntil;

const QString kService = QStringLiteral("KRService");

QString program() { return QFileInfo(kr::test::binPath("KRService")).absoluteFilePath(); }

struct Output {
    QByteArray out, err;
    int code = -1000;
};

Output runService(const QStringList& args) {
    QProcess p;
    p.start(program(), args);
    Output r;
    if (!p.waitForFinished(120000)) return r;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1000;
    return r;
}

// The search threads report through the relay; the window's callback is not needed here.
class CNoWindow : public ISearchCallBack {
public:
    void addResults(const QList<kr::DocId>&) override {}
    void setStatus(const quint32&) override {}
    void setStatusbar(const QString&) override {}
};

class KRServiceTest : public ::testing::Test {
protected:
    KRServiceTest()
        : m_app("KR_APP_DIR", m_dir.file("app").toUtf8()),
          m_drives("KR_DRIVES", QStringLiteral("C=%1|fixed|ext4;D=%2|removable|FAT32")
                                    .arg(m_dir.file("c"), m_dir.file("d"))
                                    .toUtf8()),
          m_root("KR_SCM_ROOT", m_dir.file("state").toUtf8()),
          m_runtime("XDG_RUNTIME_DIR", m_dir.file("run").toUtf8()),
          m_config("XDG_CONFIG_HOME", m_dir.file("config").toUtf8()) {
        for (const char* d : {"app", "c", "d", "run"}) QDir().mkpath(m_dir.file(QString::fromLatin1(d)));
        // Held for the whole test, as the window holds it: the block lives only while someone holds it.
        m_block = std::make_unique<CMemeryShare>(CMemeryShare::StatusBlock);
    }
    ~KRServiceTest() override {
        ServiceStatus s;
        if (m_manager.queryStatus(kService, &s) == platform::ServiceError::None && s.pid > 0)
            ::kill(pid_t(s.pid), SIGKILL);
        waitUntil([&] { return state() == platform::ServiceState::Stopped || state() == platform::ServiceState(0); },
                30000, kStepMs);
    }
    using ServiceStatus = platform::ServiceStatus;

    platform::ServiceState state() {
        ServiceStatus s;
        return m_manager.queryStatus(kService, &s) == platform::ServiceError::None ? s.state : platform::ServiceState(0);
    }
    qint64 pid() {
        ServiceStatus s;
        m_manager.queryStatus(kService, &s);
        return s.pid;
    }
    void write(const QString& relative, const QByteArray& bytes = "the words of a small document") {
        ASSERT_TRUE(kr::test::writeFile(m_dir.file(relative), bytes));
    }
    std::unique_ptr<CConfigDB> config() {
        return std::make_unique<CConfigDB>(m_dir.file("app/config.db"), m_dir.file("app"));
    }

    // Rows of a drive's index as a fresh reader sees them (path -> stat); empty when it cannot be read.
    QHash<QString, int> rows(QChar drive) {
        QHash<QString, int> result;
        const QString file = m_dir.file(QStringLiteral("app/%1.db").arg(drive));
        if (!QFileInfo::exists(file)) return result;
        try {
            CppSQLite3DB db;
            db.open(QFile::encodeName(file), true, kr::indexDatabaseKey());
            CppSQLite3Query q = db.execQuery("SELECT path, stat FROM files;");
            while (!q.atEnd()) {
                result.insert(q.stringValue(0), q.intValue(1));
                q.advance();
            }
        } catch (const CppSQLite3Exception& e) {
            result.clear();
            m_lastReadError = QStringLiteral("%1: %2").arg(e.code()).arg(QString::fromUtf8(e.message()));
        }
        return result;
    }
    QString m_lastReadError;  // why the last read of an index gave nothing, for the checks' messages
    QSet<QString> paths(QChar drive) {
        const QHash<QString, int> r = rows(drive);
        return QSet<QString>(r.keyBegin(), r.keyEnd());
    }
    // Paths of a drive's present documents that the window's search finds for `words`.
    QSet<QString> found(QChar drive, const QString& words) {
        CQueryBuilder builder;
        const CQueryBuilder::Request req = builder.prepare(words, QStringLiteral("*.*"), QStringLiteral("*"), false);
        EXPECT_EQ(CQueryBuilder::Outcome::Start, req.outcome);
        auto db = std::make_unique<CppSQLite3DB>();
        try {
            const QString file = m_dir.file(QStringLiteral("app/%1.db").arg(drive));
            db->open(QFile::encodeName(file), true, kr::indexDatabaseKey());
            db->setJournalMode(CppSQLite3DB::kPresetIndex);
        } catch (const CppSQLite3Exception&) {
            return {};
        }
        CNoWindow window;
        CMsgLoop relay(nullptr, &window);
        QSet<kr::DocId> ids;
        QObject::connect(&relay, &CMsgLoop::msgResults, &relay, [&](const QList<qint64>& batch, quint64) {
            for (qint64 id : batch) ids.insert(id);
        }, Qt::DirectConnection);
        auto thread = std::make_unique<CSearchThread>(&relay, std::move(db), req.ext, req.ftsQuery, 1);
        thread->start();
        thread->join();
        QSet<QString> result;
        for (const QString& path : paths(drive))
            if (ids.contains(kr::documentId(path))) result.insert(path);
        return result;
    }
    QStringList logContents() {
        QStringList lines;
        try {
            CppSQLite3DB db;
            db.open(QFile::encodeName(m_dir.file("app/KRSLog.db")), true);
            CppSQLite3Query q = db.execQuery("SELECT content FROM Logs ORDER BY id;");
            while (!q.atEnd()) {
                lines << q.stringValue(0);
                q.advance();
            }
        } catch (const CppSQLite3Exception&) {
        }
        return lines;
    }
    // The service is idle: no pass, no queued work, and `done` documents counted.
    bool idleWith(quint32 done) {
        const SmtIndexBlock* s = m_block->status();
        return s && s->indexState == CMemeryShare::StateIdle && s->checkState == CMemeryShare::StateIdle &&
               s->docsDone >= done;
    }

    TempDir m_dir;
    ScopedEnv m_app, m_drives, m_root, m_runtime, m_config;
    std::unique_ptr<CMemeryShare> m_block;
    platform::CServiceManager m_manager;
};

int indexOf(const QStringList& lines, const QString& line, int from = 0) {
    for (int i = from; i < lines.size(); ++i)
        if (lines[i] == line) return i;
    return -1;
}

TEST_F(KRServiceTest, InstallsRunsIndexesObeysCommandsStopsAndUninstalls) {
    write("c/docs/a.txt", "a note about the harbour quokka");
    write("c/docs/b.txt");
    write("c/docs/tiny.txt", "four");  // below 5 bytes: never indexed
    write("c/notes.md");
    write("c/docs/data.bin");          // not an indexed type
    write("d/x.txt");
    write("d/sub/y.txt", "minutes of the lighthouse meeting");

    const Output installed = runService({QStringLiteral("-i")});
    EXPECT_EQ("The service KRService has been installed under: " + program().toStdString() + "\n",
              installed.out.toStdString());
    EXPECT_EQ(0, installed.code);
    // Automatic start: the login entry runs krsc boot from the program's folder.
    const QString entry = QString::fromUtf8(kr::test::readFile(platform::autostartEntryPath()));
    EXPECT_TRUE(entry.contains(QFileInfo(program()).absolutePath() + QStringLiteral("/krsc\" --root"))) << entry.toStdString();
    config()->addExt(QStringLiteral(".md"));

    QtServiceController controller(kService);
    ASSERT_TRUE(controller.start());
    const QSet<QString> expectedC{"C:\\docs\\a.txt", "C:\\docs\\b.txt", "C:\\notes.md"};
    const QSet<QString> expectedD{"D:\\x.txt", "D:\\sub\\y.txt"};
    ASSERT_TRUE(waitUntil([&] { return idleWith(5) && paths('C') == expectedC && paths('D') == expectedD; }, kLimitMs, kStepMs))
        << paths('C').values().join(' ').toStdString() << " | " << paths('D').values().join(' ').toStdString();
    // A search finds each document by its own words, on its own drive only.
    EXPECT_EQ(QSet<QString>{"C:\\docs\\a.txt"}, found('C', QStringLiteral("quokka")));
    EXPECT_EQ(QSet<QString>{}, found('D', QStringLiteral("quokka")));
    EXPECT_EQ(QSet<QString>{"D:\\sub\\y.txt"}, found('D', QStringLiteral("lighthouse")));
    EXPECT_EQ((QSet<QString>{"C:\\docs\\b.txt", "C:\\notes.md"}), found('C', QStringLiteral("document")));

    // A second KRService leaves the running one alone and says so.
    const Output second = runService({QStringLiteral("-t")});
    EXPECT_EQ(0, second.code);
    EXPECT_EQ("", second.out.toStdString());
    EXPECT_EQ(1, second.err.count('\n'));
    EXPECT_TRUE(second.err.contains("not carried out")) << second.err.toStdString();
    EXPECT_TRUE(controller.isRunning());

    // Command 1 after the text type was switched off: its documents are hidden.
    {
        auto c = config();
        c->setExtStat(QStringLiteral(".txt"), kr::ExtDisabled);
        c->setSetting(QString::fromLatin1(kr::kSettingExtChanged), QStringLiteral("1"));
    }
    ASSERT_TRUE(controller.sendCommand(kr::kServiceReloadConfig));
    ASSERT_TRUE(waitUntil([&] {
        const QHash<QString, int> c = rows('C'), d = rows('D');
        return c.value("C:\\docs\\a.txt", -1) == 0 && c.value("C:\\docs\\b.txt", -1) == 0 &&
               d.value("D:\\x.txt", -1) == 0 && d.value("D:\\sub\\y.txt", -1) == 0;
    }, kLimitMs, kStepMs));
    EXPECT_EQ(1, rows('C').value("C:\\notes.md"));
    EXPECT_EQ(QSet<QString>{}, found('C', QStringLiteral("quokka")));
    EXPECT_EQ(QSet<QString>{"C:\\notes.md"}, found('C', QStringLiteral("document")));

    // Command 2 with a schedule of 0.001 hours: a file added later is indexed without being asked for.
    config()->setSetting(QString::fromLatin1(kr::kSettingIndexUpdateSchedule), QStringLiteral("0.001"));
    ASSERT_TRUE(controller.sendCommand(kr::kServiceSetUpdateTime));
    write("c/later.md");
    ASSERT_TRUE(waitUntil([&] { return paths('C').contains("C:\\later.md"); }, kLimitMs, kStepMs));

    // The service cannot be suspended.
    EXPECT_FALSE(controller.pause());
    EXPECT_TRUE(controller.isRunning());

    if (!controller.stop()) {
        ASSERT_TRUE(waitUntil([&] { return state() == platform::ServiceState::Stopped; }, kLimitMs, kStepMs));
    }
    EXPECT_FALSE(controller.isRunning());
    EXPECT_EQ(expectedC + QSet<QString>{"C:\\later.md"}, paths('C'));
    EXPECT_EQ(expectedD, paths('D'));

    const QStringList log = logContents();
    const int firstStart = indexOf(log, "Enumer start.");
    const int command1 = indexOf(log, "Get cmd KR_SERVICE_RELOAD_CONFIG");
    const int reloadStop = indexOf(log, "Enumer stop.", command1);
    const int reloadStart = indexOf(log, "Enumer start.", reloadStop);
    const int command2 = indexOf(log, "Get cmd KR_SERVICE_SET_UPDATE_TIME");
    const int schedule = indexOf(log, "Set auto update scan and index time: 0.001 hour(s).");
    ASSERT_GE(firstStart, 0) << log.join('\n').toStdString();
    EXPECT_LT(firstStart, command1);
    EXPECT_LT(command1, reloadStop);
    EXPECT_LT(reloadStop, reloadStart);
    EXPECT_LT(command1, command2);
    EXPECT_EQ(command2 + 1, schedule);
    const QStringList enumer = log.filter(QRegularExpression(QStringLiteral("^Enumer ")));
    ASSERT_FALSE(enumer.isEmpty());
    EXPECT_EQ(QStringLiteral("Enumer stop."), enumer.last());

    const Output removed = runService({QStringLiteral("-u")});
    EXPECT_EQ("The service KRService has been uninstalled.\n", removed.out.toStdString());
    EXPECT_EQ(0, removed.code);
    EXPECT_FALSE(QFileInfo::exists(platform::autostartEntryPath()));
    EXPECT_FALSE(controller.isInstalled());
}

TEST_F(KRServiceTest, StartedAtLoginWithoutTheInstallersEnvironmentItIndexesWhereItWasInstalled) {
    write("c/docs/a.txt", "a note about the harbour quokka");
    ASSERT_EQ(0, runService({QStringLiteral("-i")}).code);
    // The record keeps the folders and drives of the install (else the login start below would index the
    // machine's root file system into the build folder).
    platform::ServiceConfig installed;
    ASSERT_EQ(platform::ServiceError::None, m_manager.queryConfig(kService, &installed));
    ASSERT_TRUE(installed.environment.contains(QStringLiteral("KR_APP_DIR=") + m_dir.file("app")))
        << installed.environment.join(' ').toStdString();
    ASSERT_TRUE(installed.environment.contains(QString::fromUtf8("KR_DRIVES=" + qgetenv("KR_DRIVES"))));

    // The login entry's command, in a session that has neither variable.
    QProcess boot;
    QProcessEnvironment session = QProcessEnvironment::systemEnvironment();
    session.remove(QStringLiteral("KR_APP_DIR"));
    session.remove(QStringLiteral("KR_DRIVES"));
    boot.setProcessEnvironment(session);
    boot.start(QFileInfo(kr::test::binPath("krsc")).absoluteFilePath(), {"--root", m_dir.file("state"), "boot"});
    ASSERT_TRUE(boot.waitForFinished(120000));
    EXPECT_EQ(0, boot.exitCode()) << boot.readAllStandardError().toStdString();
    ASSERT_TRUE(waitUntil([&] { return idleWith(1) && paths('C') == QSet<QString>{"C:\\docs\\a.txt"}; }, kLimitMs, kStepMs))
        << paths('C').values().join(' ').toStdString();
    EXPECT_EQ(QSet<QString>{"C:\\docs\\a.txt"}, found('C', QStringLiteral("quokka")));
    QtServiceController controller(kService);
    if (!controller.stop()) {
        ASSERT_TRUE(waitUntil([&] { return state() == platform::ServiceState::Stopped; }, kLimitMs, kStepMs));
    }
}

TEST_F(KRServiceTest, AKillInTheMiddleOfIndexingLosesNoCommittedRow) {
    // Enough documents that the kill lands while the service is still indexing; the sanitizer builds index many
    // times slower, so fewer do.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const int files = 4000;
#else
    const int files = 20000;
#endif
    for (int i = 0; i < files; ++i) write(QStringLiteral("c/many/%1/doc%2.txt").arg(i / 500).arg(i));
    ASSERT_EQ(0, runService({QStringLiteral("-i")}).code);
    QtServiceController controller(kService);
    ASSERT_TRUE(controller.start());
    ASSERT_TRUE(waitUntil([&] { return !paths('C').isEmpty(); }, kLimitMs, kStepMs));
    ::kill(pid_t(pid()), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !controller.isRunning(); }, 30000, kStepMs));
    const QSet<QString> committed = paths('C');
    ASSERT_FALSE(committed.isEmpty());
    ASSERT_LT(committed.size(), files) << "the kill came after the indexing had ended";

    ASSERT_TRUE(controller.start());
    ASSERT_TRUE(waitUntil([&] { return idleWith(quint32(files)) && paths('C').size() == files; }, 600000, kStepMs));
    const QSet<QString> after = paths('C');
    EXPECT_TRUE(after.contains(committed));
    if (!controller.stop()) {
        ASSERT_TRUE(waitUntil([&] { return state() == platform::ServiceState::Stopped; }, kLimitMs, kStepMs));
    }
}

TEST_F(KRServiceTest, AConsoleRunEndsOnTerminationWithEveryRowCommitted) {
    for (int i = 0; i < 50; ++i) write(QStringLiteral("c/docs/doc%1.txt").arg(i));
    QProcess run;
    run.start(program(), {QStringLiteral("-exec_debug")});
    ASSERT_TRUE(run.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return idleWith(50); }, kLimitMs, kStepMs));
    ::kill(pid_t(run.processId()), SIGTERM);
    ASSERT_TRUE(run.waitForFinished(120000));
    EXPECT_EQ(QProcess::NormalExit, run.exitStatus());
    EXPECT_EQ(0, run.exitCode());
    EXPECT_EQ(50, paths('C').size()) << qPrintable(m_lastReadError);
    const QStringList enumer = logContents().filter(QRegularExpression(QStringLiteral("^Enumer ")));
    ASSERT_FALSE(enumer.isEmpty());
    EXPECT_EQ(QStringLiteral("Enumer stop."), enumer.last());
}

}  // namespace
