// The service manager on real processes: a bare dispatcher service (tests/tools/scmservice) is installed in a
// registry of a temporary folder, with its own runtime and configuration folders, and started, controlled, killed
// and removed through CServiceManager.
#include "platform/autostart.h"
#include "platform/servicemanager.h"
#include "support/testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/stat.h>

using namespace platform;
using kr::test::ScopedEnv;
using kr::test::TempDir;
using kr::test::waitUntil;

// Declared at global scope beside QString, so gtest finds it when it prints a failed QString
// comparison, quoted, instead of raw bytes.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Indexed by int(e), so the array must follow the enum's declaration order exactly; the sixteen
// names cover None through Io.
const char* errorName(ServiceError e) {
    static const char* names[] = {"None",     "Unavailable",     "InvalidName",    "InvalidParameter",
                                  "NotInstalled", "Exists",      "MarkedForDelete", "AlreadyRunning",
                                  "NotActive", "CannotAcceptNow", "ControlRefused", "Timeout",
                                  "StartFailed", "AccessDenied", "NotStartedByManager", "Io"};
    return names[int(e)];
}

// The errors are compared as name strings, so a failure reads, for example, "Exists" against
// "None" rather than two bare numbers.
#define EXPECT_SCM(expected, call) EXPECT_STREQ(errorName(expected), errorName(call))
#define ASSERT_SCM(expected, call) ASSERT_STREQ(errorName(expected), errorName(call))

// The parent process id from the process's stat record (the fields after the command name's ')').
qint64 parentOf(qint64 pid) {
    // In /proc/<pid>/stat the parent id is the second field after the name's closing parenthesis.
    // Given "123 (a) b) S 1 ...", lastIndexOf finds the last ')', mid(+2) yields "S 1 ...", and
    // field 1 gives 1. A name containing ')' therefore cannot shift the fields. A process that is
    // gone yields -1.
    const QByteArray stat = kr::test::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() : -1;
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    // lstat reports a link's own mode, not its target's, and the mask keeps only the permission,
    // set-id and sticky bits; 0 means the path could not be examined.
    return lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ServiceManagerTest : public ::testing::Test {
protected:
    // The ScopedEnv members point the registry root, runtime folder, configuration folder and the
    // test service's call log into the temporary folder, so no two tests share state. Only the
    // runtime folder is created here; the other folders are left to the code under test.
    ServiceManagerTest()
        : m_root("KR_SCM_ROOT", m_dir.file("state/services").toUtf8()),
          m_runtime("XDG_RUNTIME_DIR", m_dir.file("run").toUtf8()),
          m_config("XDG_CONFIG_HOME", m_dir.file("config").toUtf8()),
          m_log("SCMSVC_LOG", m_dir.file("calls.log").toUtf8()) {
        QDir().mkpath(m_dir.file("run"));
    }
    // The body runs before the members are destroyed, so the redirected environment still holds
    // and this manager sees the test's own registry. Any service whose status still records a pid
    // is killed outright.
    ~ServiceManagerTest() override {
        // Nothing started here outlives the test.
        CServiceManager manager;
        for (const QString& name : manager.services()) {
            ServiceStatus s;
            if (manager.queryStatus(name, &s) == ServiceError::None && s.pid > 0) ::kill(pid_t(s.pid), SIGKILL);
        }
    }

    // The default is demand start of the build's scmservice, which each test changes where it
    // needs to.
    ServiceConfig config(const QString& name, StartType type = StartType::Demand) const {
        ServiceConfig c;
        c.name = name;
        c.displayName = QStringLiteral("Test service ") + name;
        c.description = QStringLiteral("A service of the tests.");
        c.program = kr::test::binPath(QStringLiteral("scmservice"));
        c.startType = type;
        return c;
    }

    ServiceState stateOf(const QString& name) {
        ServiceStatus s;
        // A failed query yields ServiceState(0) instead of a reported state, so a missing or
        // unreadable service never compares equal to Running or Stopped in a wait.
        return m_manager.queryStatus(name, &s) == ServiceError::None ? s.state : ServiceState(0);
    }

    QStringList calls() const {
        // One entry per line in the order the service wrote them; empty lines are dropped, so a
        // trailing newline adds no entry.
        return QString::fromUtf8(kr::test::readFile(m_dir.file("calls.log"))).split('\n', Qt::SkipEmptyParts);
    }

    // krsc of the build with `args`, started in the background; its environment is this process's.
    std::unique_ptr<QProcess> krsc(const QStringList& args) const {
        auto p = std::make_unique<QProcess>();
        p->start(kr::test::binPath(QStringLiteral("krsc")), args);
        EXPECT_TRUE(p->waitForStarted());
        return p;
    }
    struct Ended {
        // -1000 marks a process that did not end within 180 seconds or did not exit normally, and
        // in either case out and err stay empty.
        int code = -1000;
        QString out, err;
    };
    static Ended finish(QProcess& p) {
        Ended e;
        if (!p.waitForFinished(180000) || p.exitStatus() != QProcess::NormalExit) return e;
        e.code = p.exitCode();
        e.out = QString::fromLocal8Bit(p.readAllStandardOutput());
        e.err = QString::fromLocal8Bit(p.readAllStandardError());
        return e;
    }
    // Reads the process's standard error until it holds `text` (the process has got that far).
    static bool errorSays(QProcess& p, const QString& text) {
        // Reads accumulate, so text split across two reads is still found. The bytes are consumed
        // here, which means finish() later returns only the standard error that follows. The
        // method gives false after 180 seconds with no new output.
        p.setReadChannel(QProcess::StandardError);
        QByteArray seen;
        while (!QString::fromLocal8Bit(seen).contains(text)) {
            if (!p.waitForReadyRead(180000)) return false;
            seen += p.readAllStandardError();
        }
        return true;
    }
    // Opens a gate of the test service (SCMSVC_START_GATE, SCMSVC_STOP_GATE).
    void open(const char* gate) const { ASSERT_TRUE(kr::test::writeFile(m_dir.file(QString::fromLatin1(gate)), "open")); }

    // Declaration order is construction order: m_dir comes first because the ScopedEnv
    // initialisers call m_dir.file, and m_manager comes last so it is built after the environment
    // points at the temporary folder.
    TempDir m_dir;
    ScopedEnv m_root, m_runtime, m_config, m_log;
    CServiceManager m_manager;
};

// The line printf("State: ...") of krsc for a state.
const QString kRunningLine = QStringLiteral("State:        4 (running)");
// Blanks and wording must match krsc's output exactly, because the tests search for these lines as
// substrings.
const QString kStoppedLine = QStringLiteral("State:        1 (stopped)");

TEST(ServiceRegistryTest, NamesThatCanBeServiceNames) {
    struct Case {
        QString name;
        bool valid;
    } cases[] = {
        {"KRService", true},          {"a b-c_d.e", true},      {QString(255, 'x'), true},
        {QString(256, 'x'), false},   {QString(128, QChar(0xe9)), false},   {"", false},              {".", false},
        {"..", false},                {"a/b", false},           {"a\\b", false},
        {QString("a\nb"), false},     {QString("a") + QChar(0) + "b", false},
        {QString::fromUtf8("Dienst-\xc3\xa9"), true},
    };
    // The name limits appear to be counted in UTF-8 bytes: 255 'x' is valid, but 128 copies of é
    // take 2 bytes each, 256 in all, and fail. A single é, as in the last case, is allowed. Empty,
    // dot names, both slash kinds, a newline and NUL are all rejected.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(c.valid, CServiceRegistry::isValidName(c.name));
    }
}

TEST_F(ServiceManagerTest, CreateKeepsTheWholeRecordInPrivateFiles) {
    ServiceConfig c = config(QStringLiteral("Svc"));
    // A program path far beyond the 260 characters of a Windows path is kept whole.
    c.program = QStringLiteral("/opt/") + QString(600, 'p') + QStringLiteral("/KRService");
    c.account = QStringLiteral("LocalSystem");
    c.interactive = true;
    ASSERT_SCM(ServiceError::None, m_manager.create(c));
    ServiceConfig read;
    ASSERT_SCM(ServiceError::None, m_manager.queryConfig(QStringLiteral("Svc"), &read));
    EXPECT_EQ(c.program, read.program);
    EXPECT_EQ(c.displayName, read.displayName);
    EXPECT_EQ(c.description, read.description);
    EXPECT_EQ(StartType::Demand, read.startType);
    EXPECT_TRUE(read.interactive);
    EXPECT_EQ(QStringLiteral("LocalSystem"), read.account);

    const QString dir = m_manager.registry().serviceDir(QStringLiteral("Svc"));
    // The registry root and the service folder are owner-only (0700) and the stored record is
    // owner read-write (0600).
    EXPECT_EQ(0700u, modeOf(m_manager.registry().root()));
    EXPECT_EQ(0700u, modeOf(dir));
    EXPECT_EQ(0600u, modeOf(dir + "/config.json"));

    // A failed create leaves nothing behind: after the duplicate, the invalid name and the
    // relative program, services() still lists only Svc.
    EXPECT_SCM(ServiceError::Exists, m_manager.create(c));
    c.name = QStringLiteral("a/b");
    EXPECT_SCM(ServiceError::InvalidName, m_manager.create(c));
    c.name = QStringLiteral("Relative");
    c.program = QStringLiteral("bin/KRService");
    EXPECT_SCM(ServiceError::InvalidParameter, m_manager.create(c));
    EXPECT_EQ(QStringList{QStringLiteral("Svc")}, m_manager.services());

    ServiceStatus s;
    ASSERT_SCM(ServiceError::None, m_manager.queryStatus(QStringLiteral("Svc"), &s));
    EXPECT_EQ(ServiceState::Stopped, s.state);
    EXPECT_SCM(ServiceError::NotInstalled, m_manager.queryStatus(QStringLiteral("Other"), &s));
    // A service that is not running is removed at once together with its folder, so a second
    // remove finds nothing installed.
    EXPECT_SCM(ServiceError::None, m_manager.remove(QStringLiteral("Svc")));
    EXPECT_FALSE(QFileInfo::exists(dir));
    EXPECT_SCM(ServiceError::NotInstalled, m_manager.remove(QStringLiteral("Svc")));
}

TEST_F(ServiceManagerTest, TheInstalledEnvironmentHoldsWhoeverStartsTheService) {
    // SCMSVC_SHOW_ENV makes the test service log each listed variable, so the call log shows
    // exactly what reached its environment.
    ScopedEnv show("SCMSVC_SHOW_ENV", "SCMSVC_KEPT,SCMSVC_UNSET,SCMSVC_FREE,SCMSVC_EQUALS");
    ServiceConfig c = config(QStringLiteral("Svc"), StartType::Automatic);
    // An entry with no '=' sets nothing and keeps the starter's value out, and the service logs it
    // as a bare name; SCMSVC_EQUALS splits only at its first '=', so its value is "a=b".
    c.environment = QStringList{"SCMSVC_KEPT=/as installed", "SCMSVC_UNSET", "SCMSVC_EQUALS=a=b"};
    ASSERT_SCM(ServiceError::None, m_manager.create(c));
    ServiceConfig read;
    ASSERT_SCM(ServiceError::None, m_manager.queryConfig(QStringLiteral("Svc"), &read));
    EXPECT_EQ(c.environment, read.environment);

    // The starter's own values of the installed variables never reach the service; the others do.
    ScopedEnv kept("SCMSVC_KEPT", "/the starter's");
    ScopedEnv unset("SCMSVC_UNSET", "the starter's");
    ScopedEnv free("SCMSVC_FREE", "the starter's");
    const QStringList expected{"args ", "env SCMSVC_KEPT=/as installed", "env SCMSVC_UNSET",
                               "env SCMSVC_FREE=the starter's", "env SCMSVC_EQUALS=a=b"};
    ASSERT_SCM(ServiceError::None, m_manager.start(QStringLiteral("Svc")));
    // The service writes its log while it runs, so the test waits for all five entries (the args
    // line and four env lines) before comparing.
    ASSERT_TRUE(waitUntil([&] { return calls().size() == 5; }));
    EXPECT_EQ(expected, calls());
    ASSERT_SCM(ServiceError::None, m_manager.stop(QStringLiteral("Svc"), 180000));
    // The login hook starts it the same way.
    QFile::remove(m_dir.file("calls.log"));
    // boot() starts the automatic service again after the log is cleared, and the identical log
    // shows the same environment rules.
    EXPECT_EQ(0, m_manager.boot());
    ASSERT_TRUE(waitUntil([&] { return calls().size() == 5; }));
    EXPECT_EQ(expected, calls());
}

TEST_F(ServiceManagerTest, AutomaticStartWritesTheLoginEntryAndTheLastRemovalTakesItAway) {
    const QString entry = autostartEntryPath();
    // The entry sits under XDG_CONFIG_HOME, which the fixture has pointed into the temporary
    // folder.
    EXPECT_TRUE(entry.startsWith(m_dir.file("config/autostart/")));
    ASSERT_SCM(ServiceError::None, m_manager.create(config(QStringLiteral("Manual"))));
    // A demand-start service writes no entry; the first automatic one writes it, and the entry
    // stays as long as any automatic service remains installed.
    EXPECT_FALSE(QFileInfo::exists(entry));
    ASSERT_SCM(ServiceError::None, m_manager.create(config(QStringLiteral("Auto1"), StartType::Automatic)));
    ASSERT_SCM(ServiceError::None, m_manager.create(config(QStringLiteral("Auto2"), StartType::Automatic)));
    ASSERT_TRUE(QFileInfo::exists(entry));
    EXPECT_EQ(0600u, modeOf(entry));
    const QString text = QString::fromUtf8(kr::test::readFile(entry));
    // The Exec line names krsc by its absolute path and passes this registry's root, so login
    // starts exactly this registry's services.
    EXPECT_TRUE(text.contains(QStringLiteral("Exec=\"") + QFileInfo(kr::test::binPath("krsc")).absoluteFilePath() +
                              QStringLiteral("\" --root \"") + m_manager.registry().root() + QStringLiteral("\" boot\n")))
        << text.toStdString();
    ASSERT_SCM(ServiceError::None, m_manager.remove(QStringLiteral("Auto1")));
    EXPECT_TRUE(QFileInfo::exists(entry));
    ASSERT_SCM(ServiceError::None, m_manager.remove(QStringLiteral("Auto2")));
    EXPECT_FALSE(QFileInfo::exists(entry));
}

TEST(AutostartTest, ExecLineQuotesEveryPath) {
    struct Case {
        QString krsc, root, exec;
    } cases[] = {
        {"/opt/kr/krsc", "/home/a/s", R"(Exec="/opt/kr/krsc" --root "/home/a/s" boot)"},
        {"/opt/my kr/krsc", "/r", R"(Exec="/opt/my kr/krsc" --root "/r" boot)"},
        {"/opt/$HOME/krsc", "/r", R"(Exec="/opt/\\$HOME/krsc" --root "/r" boot)"},
        {"/opt/100%/krsc", "/r", R"(Exec="/opt/100%%/krsc" --root "/r" boot)"},
        {"/opt/a\"b`c/krsc", "/r", R"(Exec="/opt/a\\"b\\`c/krsc" --root "/r" boot)"},
        {"/opt/a\\b/krsc", "/r", R"(Exec="/opt/a\\\\b/krsc" --root "/r" boot)"},
    };
    // In the raw strings each doubled backslash is a literal "\\" in the file. '$', '"' and '`'
    // each get that prefix, a backslash becomes four, and '%' is doubled, so "/opt/100%/krsc"
    // becomes "/opt/100%%/krsc".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.krsc.toStdString());
        const QString text = QString::fromUtf8(autostartEntryText(c.krsc, c.root));
        EXPECT_TRUE(text.contains(c.exec + QLatin1Char('\n'))) << text.toStdString();
    }
}

TEST_F(ServiceManagerTest, StartServesControlsAndStopEndsTheProcess) {
    ASSERT_SCM(ServiceError::None, m_manager.create(config(QStringLiteral("Svc"))));
    // The start arguments reach the service as given and appear in the log as "args one two
    // words".
    ASSERT_SCM(ServiceError::None, m_manager.start(QStringLiteral("Svc"), {QStringLiteral("one"), QStringLiteral("two words")}));
    ASSERT_TRUE(waitUntil([&] { return stateOf(QStringLiteral("Svc")) == ServiceState::Running; }));
    ServiceStatus s;
    ASSERT_SCM(ServiceError::None, m_manager.queryStatus(QStringLiteral("Svc"), &s));
    EXPECT_GT(s.pid, 0);
    // Without SCMSVC_ACCEPT the service accepts Stop and Shutdown only, which is why Pause and
    // Continue are refused below.
    EXPECT_EQ(ServiceAccept::Stop | ServiceAccept::Shutdown, s.controlsAccepted);
    EXPECT_EQ(0600u, modeOf(m_manager.registry().socketPath(QStringLiteral("Svc"))));
    // Started detached: another session, and not a child of ours.
    EXPECT_NE(getsid(0), getsid(pid_t(s.pid)));
    EXPECT_NE(qint64(getpid()), parentOf(s.pid));
    EXPECT_SCM(ServiceError::AlreadyRunning, m_manager.start(QStringLiteral("Svc")));

    // Interrogate succeeds but leaves no log entry. Codes 128 to 255 reach the service's handler.
    // The codes 0, 6, 127, 256 and -1 are rejected before any delivery.
    struct Case {
        int code;
        ServiceError expected;
    } cases[] = {
        {ServiceControl::Interrogate, ServiceError::None},
        {ServiceControl::Pause, ServiceError::ControlRefused},
        {ServiceControl::Continue, ServiceError::ControlRefused},
        {200, ServiceError::None},
        {128, ServiceError::None},
        {255, ServiceError::None},
        {0, ServiceError::InvalidParameter},
        {6, ServiceError::InvalidParameter},
        {127, ServiceError::InvalidParameter},
        {256, ServiceError::InvalidParameter},
        {-1, ServiceError::InvalidParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_SCM(c.expected, m_manager.control(QStringLiteral("Svc"), c.code));
    }
    // The status filled in by control() may already read Stopped or may still be StopPending, so
    // the wait below settles it.
    ASSERT_SCM(ServiceError::None, m_manager.control(QStringLiteral("Svc"), ServiceControl::Stop, &s));
    EXPECT_TRUE(s.state == ServiceState::Stopped || s.state == ServiceState::StopPending);
    ASSERT_TRUE(waitUntil([&] { return stateOf(QStringLiteral("Svc")) == ServiceState::Stopped; }));
    // An orderly stop removes the control socket.
    EXPECT_FALSE(QFileInfo::exists(m_manager.registry().socketPath(QStringLiteral("Svc"))));
    EXPECT_SCM(ServiceError::NotActive, m_manager.control(QStringLiteral("Svc"), ServiceControl::Stop));
    // A user code sent to a stopped service also gives NotActive rather than InvalidParameter.
    EXPECT_SCM(ServiceError::NotActive, m_manager.control(QStringLiteral("Svc"), 130));
    EXPECT_EQ((QStringList{"args one two words", "control 200", "control 128", "control 255", "control 1"}), calls());
}

TEST_F(ServiceManagerTest, PauseAndContinueReachOnlyAServiceThatAcceptsThem) {
    // With this accept value the service takes Pause and Continue, as the None results and the
    // control 2 and control 3 log entries show.
    ScopedEnv accept("SCMSVC_ACCEPT", "7");
    ASSERT_SCM(ServiceError::None, m_manager.create(config(QStringLiteral("Svc"))));
    ASSERT_SCM(ServiceError::None, m_manager.start(QStringLiteral("Svc")));
    ASSERT_TRUE(waitUntil([&] { return stateOf(QStringLiteral("Svc")) == ServiceState::Running; }));
    EXPECT_SCM(ServiceError::None, m_manager.control(QStringLiteral("Svc"), ServiceControl::Pause));
    EXPECT_EQ(ServiceState::Paused, stateOf(QStringLiteral("Svc")));
    // User commands wait for running.
    EXPECT_SCM(ServiceError::CannotAcceptNow, m_manager.control(QStringLiteral("Svc"), 129));
    EXPECT_SCM(ServiceError::None, m_manager.control(QStringLiteral("Svc"), ServiceControl::Continue));
    EXPECT_EQ(ServiceState::Running, stateOf(QStringLiteral("Svc")));
    EXPECT_SCM(ServiceError::None, m_manager.control(QStringLiteral("Svc"), ServiceControl::Stop));
    EXPECT_EQ((QStringList{"args ", "control 2", "control 3", "control 1"}), calls());
}

TEST_F(ServiceManagerTest, AKilledServiceReadsAsStoppedAndItsSocketNeverBlocksTheNextStart) {
    ASSERT_SCM(ServiceError::None, m_manager.create(config(QStringLiteral("Svc"))));
    ASSERT_SCM(ServiceError::None, m_manager.start(QStringLiteral("Svc")));
    ASSERT_TRUE(waitUntil([&] { return stateOf(QStringLiteral("Svc")) == ServiceState::Running; }));
    ServiceStatus s;
    m_manager.queryStatus(QStringLiteral("Svc"), &s);
    ASSERT_EQ(0, ::kill(pid_t(s.pid), SIGKILL));
    ASSERT_TRUE(waitUntil([&] { return stateOf(QStringLiteral("Svc")) == ServiceState::Stopped; }));
    // SIGKILL gives no chance to clean up, so the socket file remains. Even so the state reads
    // Stopped, and the next start and a user control both succeed.
    EXPECT_TRUE(QFileInfo::exists(m_manager.registry().socketPath(QStringLiteral("Svc"))));
    EXPECT_SCM(ServiceError::NotActive, m_manager.control(QStringLiteral("Svc"), ServiceControl::Stop));
    ASSERT_SCM(ServiceError::None, m_manager.start(QStringLiteral("Svc")));
    ASSERT_TRUE(waitUntil([&] { return stateOf(QStringLiteral("Svc")) == ServiceState::Running; }));
    EXPECT_SCM(ServiceError::None, m_manager.control(QStringLiteral("Svc"), 130));
}

TEST_F(ServiceManagerTest, AStatusFileOfAnotherProcessReadsAsStopped) {
    ASSERT_SCM(ServiceError::None, m_manager.create(config(QStringLiteral("Svc"))));
    // Our own process under a start time that is not its own: a process id used again by another program.
    StoredStatus stored;
    stored.status.state = ServiceState::Running;
    stored.status.pid = getpid();
    stored.startTime = processStartTime(getpid()) + 1;
    ASSERT_TRUE(m_manager.registry().writeStoredStatus(QStringLiteral("Svc"), stored));
    EXPECT_EQ(ServiceState::Stopped, stateOf(QStringLiteral("Svc")));
    stored.startTime -= 1;
    ASSERT_TRUE(m_manager.registry().writeStoredStatus(QStringLiteral("Svc"), stored));
    EXPECT_EQ(ServiceState::Running, stateOf(QStringLiteral("Svc")));
    stored.status.state = ServiceState::Stopped;
    ASSERT_TRUE(m_manager.registry().writeStoredStatus(QStringLiteral("Svc"), stored));
    EXPECT_EQ(ServiceState::StopPending, stateOf(QStringLiteral("Svc")));
    // Clearing the record matters, because the fixture's destructor would otherwise SIGKILL the
    // pid stored there, which is the test runner itself.
    m_manager.registry().writeStoredStatus(QStringLiteral("Svc"), StoredStatus{});
}

TEST_F(ServiceManagerTest, AProgramThatEndsBeforeServingFailsTheStart) {
    ScopedEnv early("SCMSVC_EXIT_EARLY", "1");
    ASSERT_SCM(ServiceError::None, m_manager.create(config(QStringLiteral("Svc"))));
    // A service that exits before serving fails the start and reads Stopped. A program that does
    // not exist fails the same way and leaves an entry prefixed with its name in the registry's
    // events.log.
    EXPECT_SCM(ServiceError::StartFailed, m_manager.start(QStringLiteral("Svc")));
    EXPECT_EQ(ServiceState::Stopped, stateOf(QStringLiteral("Svc")));
    ServiceConfig missing = config(QStringLiteral("Missing"));
    missing.program = m_dir.file("no-such-program");
    ASSERT_SCM(ServiceError::None, m_manager.create(missing));
    EXPECT_SCM(ServiceError::StartFailed, m_manager.start(QStringLiteral("Missing")));
    EXPECT_EQ(ServiceState::Stopped, stateOf(QStringLiteral("Missing")));
    EXPECT_TRUE(kr::test::readFile(m_manager.registry().root() + "/events.log").contains("Missing: "));
}

TEST_F(ServiceManagerTest, AProcessStillClosingAfterStoppedReadsAsStopPendingAndIsWaitedForByTheNextStart) {
    // The service goes on running for 1500 ms after it reports stopped, so the state shows
    // StopPending and a user control gives CannotAcceptNow until the process has ended.
    ScopedEnv linger("SCMSVC_LINGER_MS", "1500");
    ASSERT_SCM(ServiceError::None, m_manager.create(config(QStringLiteral("Svc"))));
    ASSERT_SCM(ServiceError::None, m_manager.start(QStringLiteral("Svc")));
    ASSERT_TRUE(waitUntil([&] { return stateOf(QStringLiteral("Svc")) == ServiceState::Running; }));
    ServiceStatus before;
    m_manager.queryStatus(QStringLiteral("Svc"), &before);
    ASSERT_SCM(ServiceError::None, m_manager.control(QStringLiteral("Svc"), ServiceControl::Stop));
    EXPECT_EQ(ServiceState::StopPending, stateOf(QStringLiteral("Svc")));
    EXPECT_SCM(ServiceError::CannotAcceptNow, m_manager.control(QStringLiteral("Svc"), 129));
    ASSERT_SCM(ServiceError::None, m_manager.start(QStringLiteral("Svc")));
    // The start began only after the earlier process had gone.
    EXPECT_EQ(0, processStartTime(before.pid));
    ServiceStatus after;
    m_manager.queryStatus(QStringLiteral("Svc"), &after);
    EXPECT_NE(before.pid, after.pid);
}

TEST_F(ServiceManagerTest, ARunningServiceDeletedGoesWhenItStops) {
    ASSERT_SCM(ServiceError::None, m_manager.create(config(QStringLiteral("Svc"), StartType::Automatic)));
    ASSERT_SCM(ServiceError::None, m_manager.start(QStringLiteral("Svc")));
    ASSERT_TRUE(waitUntil([&] { return stateOf(QStringLiteral("Svc")) == ServiceState::Running; }));
    // Removing a running service only marks it: the service keeps running, the login entry goes at
    // once, create and remove give MarkedForDelete, and the folder disappears only after the
    // service stops.
    ASSERT_SCM(ServiceError::None, m_manager.remove(QStringLiteral("Svc")));
    EXPECT_EQ(ServiceState::Running, stateOf(QStringLiteral("Svc")));
    EXPECT_FALSE(QFileInfo::exists(autostartEntryPath()));
    EXPECT_SCM(ServiceError::MarkedForDelete, m_manager.create(config(QStringLiteral("Svc"))));
    EXPECT_SCM(ServiceError::MarkedForDelete, m_manager.remove(QStringLiteral("Svc")));
    ASSERT_SCM(ServiceError::None, m_manager.control(QStringLiteral("Svc"), ServiceControl::Stop));
    ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(m_manager.registry().serviceDir(QStringLiteral("Svc"))); }));
    ServiceStatus s;
    EXPECT_SCM(ServiceError::NotInstalled, m_manager.queryStatus(QStringLiteral("Svc"), &s));
    EXPECT_SCM(ServiceError::None, m_manager.create(config(QStringLiteral("Svc"))));
}

TEST_F(ServiceManagerTest, TerminationSignalIsTheShutdownControl) {
    ASSERT_SCM(ServiceError::None, m_manager.create(config(QStringLiteral("Svc"))));
    ASSERT_SCM(ServiceError::None, m_manager.start(QStringLiteral("Svc")));
    ASSERT_TRUE(waitUntil([&] { return stateOf(QStringLiteral("Svc")) == ServiceState::Running; }));
    ServiceStatus s;
    m_manager.queryStatus(QStringLiteral("Svc"), &s);
    ::kill(pid_t(s.pid), SIGHUP);  // a log-off: ignored
    ::kill(pid_t(s.pid), SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return stateOf(QStringLiteral("Svc")) == ServiceState::Stopped; }));
    EXPECT_EQ((QStringList{"args ", "control 5"}), calls());

    // A service that does not accept shutdown ends as any process does.
    ScopedEnv accept("SCMSVC_ACCEPT", "1");
    ASSERT_SCM(ServiceError::None, m_manager.start(QStringLiteral("Svc")));
    ASSERT_TRUE(waitUntil([&] { return stateOf(QStringLiteral("Svc")) == ServiceState::Running; }));
    m_manager.queryStatus(QStringLiteral("Svc"), &s);
    ::kill(pid_t(s.pid), SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return stateOf(QStringLiteral("Svc")) == ServiceState::Stopped; }));
    EXPECT_EQ((QStringList{"args ", "control 5", "args "}), calls());
}

TEST_F(ServiceManagerTest, BootStartsTheStoppedServicesOfAutomaticStart) {
    ASSERT_SCM(ServiceError::None, m_manager.create(config(QStringLiteral("A"), StartType::Automatic)));
    ASSERT_SCM(ServiceError::None, m_manager.create(config(QStringLiteral("B"), StartType::Automatic)));
    ASSERT_SCM(ServiceError::None, m_manager.create(config(QStringLiteral("M"))));
    ASSERT_SCM(ServiceError::None, m_manager.start(QStringLiteral("B")));
    ServiceStatus b;
    m_manager.queryStatus(QStringLiteral("B"), &b);
    // boot() starts the stopped automatic service A (which may still be pending), leaves the
    // demand-start M stopped, and does not restart B, whose pid is unchanged.
    EXPECT_EQ(0, m_manager.boot());
    EXPECT_NE(ServiceState::Stopped, stateOf(QStringLiteral("A")));
    EXPECT_EQ(ServiceState::Stopped, stateOf(QStringLiteral("M")));
    ServiceStatus b2;
    m_manager.queryStatus(QStringLiteral("B"), &b2);
    EXPECT_EQ(b.pid, b2.pid);
}

TEST_F(ServiceManagerTest, KrscStartReturnsOnceTheServiceRunsOrHasFailed) {
    // The service blocks its start until the gate file exists, so the test controls when it
    // reaches running.
    ScopedEnv gate("SCMSVC_START_GATE", m_dir.file("start-gate").toUtf8());
    ASSERT_SCM(ServiceError::None, m_manager.create(config(QStringLiteral("Svc"))));

    // Still starting when the wait is over: a failure that says so.
    std::unique_ptr<QProcess> start = krsc({"--wait", "1", "start", "Svc"});
    Ended ended = finish(*start);
    EXPECT_EQ(1, ended.code);
    // With a one-second wait krsc fails with exit code 1, while the service itself stays
    // StartPending.
    EXPECT_TRUE(ended.err.contains("has not finished starting within 1 seconds")) << ended.err.toStdString();
    EXPECT_EQ(ServiceState::StartPending, stateOf(QStringLiteral("Svc")));
    open("start-gate");
    ASSERT_TRUE(waitUntil([&] { return stateOf(QStringLiteral("Svc")) == ServiceState::Running; }));
    ASSERT_SCM(ServiceError::None, m_manager.stop(QStringLiteral("Svc"), 180000));
    QFile::remove(m_dir.file("start-gate"));

    // Returns only once the service runs.
    start = krsc({"start", "Svc"});
    // Waiting for the second args entry means the new run has begun and krsc is waiting on it
    // before the gate opens.
    ASSERT_TRUE(waitUntil([&] { return calls().count("args ") == 2; }));
    open("start-gate");
    ended = finish(*start);
    EXPECT_EQ(0, ended.code) << ended.err.toStdString();
    EXPECT_TRUE(ended.out.contains(kRunningLine)) << ended.out.toStdString();
    ASSERT_SCM(ServiceError::None, m_manager.stop(QStringLiteral("Svc"), 180000));

    // Gives up while starting: a failure with the service's exit codes.
    ScopedEnv fail("SCMSVC_START_FAIL", "1");
    ended = finish(*krsc({"start", "Svc"}));
    EXPECT_EQ(1, ended.code);
    // The two codes are quoted exactly as krsc prints them; the service's own exit code 7 comes
    // from SCMSVC_START_FAIL.
    EXPECT_TRUE(ended.err.contains("stopped while it was starting (exit code 1064, service exit code 7)"))
        << ended.err.toStdString();
    EXPECT_EQ(ServiceState::Stopped, stateOf(QStringLiteral("Svc")));
}

TEST_F(ServiceManagerTest, KrscStopSucceedsOnlyOnceTheProcessHasEnded) {
    // The service blocks its stop until this gate file exists, so a stop can be held in
    // StopPending for as long as the test needs.
    ScopedEnv gate("SCMSVC_STOP_GATE", m_dir.file("stop-gate").toUtf8());
    ASSERT_SCM(ServiceError::None, m_manager.create(config(QStringLiteral("Svc"))));
    ASSERT_SCM(ServiceError::None, m_manager.start(QStringLiteral("Svc")));
    ASSERT_TRUE(waitUntil([&] { return stateOf(QStringLiteral("Svc")) == ServiceState::Running; }));

    // Still stopping when the wait is over: a failure that says so.
    Ended ended = finish(*krsc({"--wait", "1", "stop", "Svc"}));
    EXPECT_EQ(1, ended.code);
    EXPECT_TRUE(ended.err.contains("did not stop within 1 seconds; it is still stop pending")) << ended.err.toStdString();
    EXPECT_EQ(ServiceState::StopPending, stateOf(QStringLiteral("Svc")));
    open("stop-gate");
    ASSERT_TRUE(waitUntil([&] { return stateOf(QStringLiteral("Svc")) == ServiceState::Stopped; }));
    QFile::remove(m_dir.file("stop-gate"));

    // Two stops of a running service at once: the one the service takes second is turned away (or finds it
    // stopping); both wait for the end and both succeed.
    ASSERT_SCM(ServiceError::None, m_manager.start(QStringLiteral("Svc")));
    ASSERT_TRUE(waitUntil([&] { return stateOf(QStringLiteral("Svc")) == ServiceState::Running; }));
    std::unique_ptr<QProcess> first = krsc({"stop", "Svc"});
    std::unique_ptr<QProcess> second = krsc({"stop", "Svc"});
    // Both krsc processes must be seen waiting before the gate opens, so that the stops really
    // overlap.
    ASSERT_TRUE(errorSays(*first, "waiting up to 60 seconds for the service to stop"));
    ASSERT_TRUE(errorSays(*second, "waiting up to 60 seconds for the service to stop"));
    open("stop-gate");
    for (QProcess* p : {first.get(), second.get()}) {
        ended = finish(*p);
        EXPECT_EQ(0, ended.code) << ended.err.toStdString();
        EXPECT_TRUE(ended.out.contains(kStoppedLine)) << ended.out.toStdString();
    }
    EXPECT_EQ(ServiceState::Stopped, stateOf(QStringLiteral("Svc")));
    // A stop of a service that is already stopped fails with the NotActive text.
    ended = finish(*krsc({"stop", "Svc"}));
    EXPECT_EQ(1, ended.code);
    EXPECT_TRUE(ended.err.contains(serviceErrorText(ServiceError::NotActive))) << ended.err.toStdString();
}

TEST_F(ServiceManagerTest, KrscStopOfAServiceDeletedWhileItRanSucceeds) {
    ASSERT_SCM(ServiceError::None, m_manager.create(config(QStringLiteral("Svc"))));
    ASSERT_SCM(ServiceError::None, m_manager.start(QStringLiteral("Svc")));
    ASSERT_TRUE(waitUntil([&] { return stateOf(QStringLiteral("Svc")) == ServiceState::Running; }));
    // Deleting through krsc while the service runs only marks it for deletion, so the stop below
    // still finds it, succeeds, and then the folder goes.
    ASSERT_EQ(0, finish(*krsc({"delete", "Svc"})).code);
    const Ended ended = finish(*krsc({"stop", "Svc"}));
    EXPECT_EQ(0, ended.code) << ended.err.toStdString();
    EXPECT_TRUE(ended.out.contains(kStoppedLine)) << ended.out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(m_manager.registry().serviceDir(QStringLiteral("Svc"))));
}

}  // namespace
