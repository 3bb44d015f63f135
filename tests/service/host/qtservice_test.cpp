// The service host through a test service (tests/tools/testservice) run as real processes on the service manager
// of a temporary folder: every switch in both states (not installed; installed and running), the states a start,
// a stop and a shutdown report, user commands, pause and continue, controls that never overlap, the console run.
#include "platform/servicemanager.h"
#include "support/testutil.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <functional>
#include <thread>

using namespace platform;
using kr::test::ScopedEnv;
using kr::test::TempDir;
using kr::test::waitUntil;

namespace {

// The name is passed to the test service through the environment and used for every manager query.
const QString kName = QStringLiteral("KRTestSvc");

// Milliseconds on the monotonic clock. The stop test compares this with end times from the
// service's call log, and that comparison only holds if the log uses the same clock.
qint64 nowMs() {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Absolute, because the installed program path and the expected output are compared with it
// character for character.
QString program() { return QFileInfo(kr::test::binPath("testservice")).absoluteFilePath(); }

struct Output {
    QByteArray out, err;
    // -1000 stands for a run that did not finish in time or did not exit normally.
    int code = -1000;
};

// One recorded call of the test service.
struct Call {
    QString op;
    qint64 begin = 0, end = 0;
    // The service state recorded with the begin line; -1 until parsed.
    int state = -1;
};

class QtServiceHostTest : public ::testing::Test {
protected:
    // m_dir is declared before the environment members, so it already exists when they are
    // initialized from it. Each variable points the service manager, runtime folder, config
    // folder, service name and call log into the temporary folder.
    QtServiceHostTest()
        : m_root("KR_SCM_ROOT", m_dir.file("state").toUtf8()),
          m_runtime("XDG_RUNTIME_DIR", m_dir.file("run").toUtf8()),
          m_config("XDG_CONFIG_HOME", m_dir.file("config").toUtf8()),
          m_name("KR_TESTSVC_NAME", kName.toUtf8()),
          m_log("KR_TESTSVC_LOG", m_dir.file("calls.log").toUtf8()) {
        QDir().mkpath(m_dir.file("run"));
    }
    // Kills any service process still running, so none outlives its test. This runs before the
    // members restore the environment and remove the folder.
    ~QtServiceHostTest() override {
        ServiceStatus s;
        if (m_manager.queryStatus(kName, &s) == ServiceError::None && s.pid > 0) ::kill(pid_t(s.pid), SIGKILL);
    }

    // Runs the test service with `args` and collects what it printed.
    Output run(const QStringList& args) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Removed so the child's messages on stderr use the default format that the expected rows
        // spell out exactly.
        env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
        p.setProcessEnvironment(env);
        p.start(program(), args);
        Output r;
        // After 60 s the output is dropped and the code stays -1000.
        if (!p.waitForFinished(60000)) return r;
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1000;
        return r;
    }

    ServiceState state() {
        ServiceStatus s;
        // A failed query, as for a service that is not installed, reads as state 0.
        return m_manager.queryStatus(kName, &s) == ServiceError::None ? s.state : ServiceState(0);
    }
    qint64 pid() {
        ServiceStatus s;
        m_manager.queryStatus(kName, &s);
        return s.pid;
    }

    void installAndStart() {
        ASSERT_EQ(0, run({QStringLiteral("-i")}).code);
        ASSERT_EQ(ServiceError::None, m_manager.start(kName));
        ASSERT_TRUE(waitUntil([&] { return state() == ServiceState::Running; }));
    }

    // Lines look like "op begin <ms> <state>" or "op end <ms>". For commands the op is two words.
    // For example, "command 5 begin 1200 4" gives op "command 5", begin 1200 and state 4. Each end
    // line closes the latest call of the same op whose end is still 0.
    QList<Call> calls() const {
        QList<Call> result;
        const QStringList lines =
            QString::fromUtf8(kr::test::readFile(m_dir.file("calls.log"))).split('\n', Qt::SkipEmptyParts);
        for (const QString& line : lines) {
            if (line.startsWith(QLatin1String("args "))) continue;
            const QStringList f = line.split(' ');
            const bool isCommand = f.at(0) == QLatin1String("command");
            const QString op = isCommand ? f.at(0) + ' ' + f.at(1) : f.at(0);
            const int at = isCommand ? 2 : 1;
            if (f.at(at) == QLatin1String("begin")) {
                result.append(Call{op, f.at(at + 1).toLongLong(), 0, f.at(at + 2).toInt()});
            } else {
                for (int i = int(result.size()) - 1; i >= 0; --i) {
                    if (result[i].op == op && result[i].end == 0) {
                        result[i].end = f.at(at + 1).toLongLong();
                        break;
                    }
                }
            }
        }
        return result;
    }
    QStringList ops() const {
        QStringList result;
        for (const Call& c : calls()) result << c.op;
        return result;
    }
    QStringList argsLines() const {
        QStringList result;
        for (const QString& line :
             QString::fromUtf8(kr::test::readFile(m_dir.file("calls.log"))).split('\n', Qt::SkipEmptyParts))
            if (line.startsWith(QLatin1String("args "))) result << line.mid(5);
        return result;
    }

    TempDir m_dir;
    ScopedEnv m_root, m_runtime, m_config, m_name, m_log;
    CServiceManager m_manager;
};

const QByteArray kUsage =
    "\n%1 -[i|u|e|t|p|r|c|v|h]\n"
    "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account and password\n"
    "\t-u(ninstall)\t: Uninstall the service.\n"
    "\t-t(erminate)\t: Stop the service.\n"
    "\t-p(ause)\t: Pause the service.\n"
    "\t-r(esume)\t: Resume a paused service.\n"
    "\t-c(ommand) num\t: Send command code num to the service.\n"
    "\t-v(ersion)\t: Print version and status information.\n"
    "\t-h(elp)   \t: Show this help\n"
    "\tNo arguments\t: Start the service.\n";

struct Row {
    QStringList args;
    QByteArray out, err;
    int code;
};

void checkRows(const std::function<Output(const QStringList&)>& run, const QList<Row>& rows) {
    // %P in an expected row becomes the absolute program path before comparing. Comparing as
    // std::string makes googletest print readable differences.
    const QByteArray prog = program().toUtf8();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.join(' ').toStdString());
        const Output r = run(row.args);
        EXPECT_EQ(QByteArray(row.out).replace("%P", prog).toStdString(), r.out.toStdString());
        EXPECT_EQ(row.err.toStdString(), r.err.toStdString());
        EXPECT_EQ(row.code, r.code);
    }
}

TEST_F(QtServiceHostTest, EverySwitchWhileNotInstalled) {
    const QByteArray notInstalled =
        "(The specified service does not exist as an installed service.)";
    // Pause, resume and command exit 0 silently when the service is not installed. Starting
    // without the manager exits with 252, and installing under another account exits with 255.
    const QList<Row> rows = {
        {{"-v"}, "The service\n\tKRTestSvc\n\t%P\n\nis not installed and not running\n\n", "", 0},
        {{"-version"}, "The service\n\tKRTestSvc\n\t%P\n\nis not installed and not running\n\n", "", 0},
        {{"-u"}, "", "The service KRTestSvc is not installed\n", 0},
        {{"-uninstall"}, "", "The service KRTestSvc is not installed\n", 0},
        {{"-t"}, "", "stopping " + notInstalled + "\nThe service could not be stopped. " + notInstalled + "\n", 0},
        {{"-terminate"}, "", "stopping " + notInstalled + "\nThe service could not be stopped. " + notInstalled + "\n", 0},
        {{"-p"}, "", "", 0},
        {{"-pause"}, "", "", 0},
        {{"-r"}, "", "", 0},
        {{"-resume"}, "", "", 0},
        {{"-c", "5"}, "", "", 0},
        {{"-command"}, "", "", 0},
        {{"-h"}, QByteArray(kUsage).replace("%1", "%P"), "", 0},
        {{"-help"}, QByteArray(kUsage).replace("%1", "%P"), "", 0},
        // Not started by the manager: the installed service is asked to start, and there is none.
        {{}, "", "The service KRTestSvc could not start\n", 252},
        {{"-x"}, "", "The service KRTestSvc could not start\n", 252},
        {{"-I"}, "", "The service KRTestSvc could not start\n", 252},
        {{"-i", "somebody-else"}, "", "The service KRTestSvc could not be installed\n", 255},
        {{"-i", "OTHERHOST\\root"}, "", "The service KRTestSvc could not be installed\n", 255},
    };
    checkRows([this](const QStringList& a) { return run(a); }, rows);
    // No row may have reached the service's own start, stop or command code, and none may have
    // created the service's folder.
    EXPECT_TRUE(ops().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(m_manager.registry().serviceDir(kName)));

    // The installing user's own account, or LocalSystem, installs; so does no account.
    for (const QStringList& args : {QStringList{"-i"}, QStringList{"-install", "LocalSystem"},
                                    QStringList{"-i", "root", "a password"}, QStringList{"-i", ".\\root"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Output r = run(args);
        EXPECT_EQ("The service KRTestSvc has been installed under: " + program().toStdString() + "\n",
                  r.out.toStdString());
        EXPECT_EQ("", r.err.toStdString());
        EXPECT_EQ(0, r.code);
        ServiceConfig config;
        ASSERT_EQ(ServiceError::None, m_manager.queryConfig(kName, &config));
        EXPECT_EQ(program(), config.program);
        EXPECT_EQ(QStringLiteral("Koriva test service"), config.displayName);
        // Even when a password is given, it must not appear in the stored configuration.
        EXPECT_FALSE(kr::test::readFile(m_manager.registry().serviceDir(kName) + "/config.json").contains("password"));
        // Uninstalled after each case, so the next install starts from scratch.
        EXPECT_EQ(0, run({QStringLiteral("-u")}).code);
    }
}

TEST_F(QtServiceHostTest, EverySwitchWhileRunning) {
    installAndStart();
    // The rows run in order: -t stops the service, -v then reports it not running, and -u
    // uninstalls it.
    const QList<Row> rows = {
        {{"-i"}, "", "The service KRTestSvc is already installed\n", 0},
        {{"-install"}, "", "The service KRTestSvc is already installed\n", 0},
        {{"-v"}, "The service\n\tKRTestSvc\n\t%P\n\nis installed and running\n\n", "", 0},
        {{"-c", "5"}, "", "", 0},
        {{"-c"}, "", "", 0},
        {{"-command", "abc"}, "", "", 0},
        {{"-c", "200"}, "", "", 0},
        {{"-c", "-1"}, "", "", 0},
        {{"-p"}, "", "", 0},
        {{"-r"}, "", "", 0},
        {{"-h"}, QByteArray(kUsage).replace("%1", "%P"), "", 0},
        // Not started by the manager: the manager refuses to start the running service.
        {{}, "", "The service KRTestSvc could not start\n", 252},
        {{"-x"}, "", "The service KRTestSvc could not start\n", 252},
        {{"-t"}, "", "", 0},
        {{"-v"}, "The service\n\tKRTestSvc\n\t%P\n\nis installed and not running\n\n", "", 0},
        {{"-u"}, "The service KRTestSvc has been uninstalled.\n", "", 0},
    };
    checkRows([this](const QStringList& a) { return run(a); }, rows);
    // "-c" alone is command 0 and a number that is not one too; 200 and -1 send nothing; the service cannot be
    // suspended, so pause and continue never reach it.
    EXPECT_EQ((QStringList{"start", "command 5", "command 0", "command 0", "stop"}), ops());
}

TEST_F(QtServiceHostTest, StartReportsStartPendingThenRunningAndStopStopPendingThenStopped) {
    // The stop takes 700 ms, long enough to check that the sender of the stop waits for it.
    ScopedEnv slowStop("KR_TESTSVC_STOP_MS", "700");
    ASSERT_EQ(0, run({QStringLiteral("-i")}).code);
    ASSERT_EQ(ServiceError::None, m_manager.start(kName, {QStringLiteral("one"), QStringLiteral("two words")}));
    ASSERT_TRUE(waitUntil([&] { return state() == ServiceState::Running; }));
    // The service received its name first, then each start argument, with spaces kept inside an
    // argument.
    EXPECT_EQ(QStringList{"KRTestSvc|one|two words"}, argsLines());

    ServiceStatus status;
    ASSERT_EQ(ServiceError::None, m_manager.control(kName, ServiceControl::Stop, &status));
    const qint64 returned = nowMs();
    ASSERT_TRUE(waitUntil([&] { return state() == ServiceState::Stopped; }));
    const QList<Call> c = calls();
    ASSERT_EQ(2, c.size());
    EXPECT_EQ(QStringLiteral("start"), c[0].op);
    EXPECT_EQ(int(ServiceState::StartPending), c[0].state);
    EXPECT_EQ(QStringLiteral("stop"), c[1].op);
    EXPECT_EQ(int(ServiceState::StopPending), c[1].state);
    // The sender of the stop was held until stop() had returned.
    EXPECT_GE(returned, c[1].end);
    // The status filled in by the control call may already show Stopped if the stop ended first.
    EXPECT_TRUE(status.state == ServiceState::StopPending || status.state == ServiceState::Stopped);
}

TEST_F(QtServiceHostTest, ShutdownStopsWithoutStopPending) {
    installAndStart();
    // Signals go straight to the service process.
    const qint64 service = pid();
    ::kill(pid_t(service), SIGHUP);  // a log-off: ignored
    QThread::msleep(200);
    EXPECT_EQ(ServiceState::Running, state());
    ::kill(pid_t(service), SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return state() == ServiceState::Stopped; }));
    const QList<Call> c = calls();
    ASSERT_EQ(2, c.size());
    EXPECT_EQ(QStringLiteral("stop"), c[1].op);
    // A shutdown reaches stop() while the reported state is still Running, with no StopPending in
    // between.
    EXPECT_EQ(int(ServiceState::Running), c[1].state);
}

TEST_F(QtServiceHostTest, ControlCodeIsUserCommandAndControlsNeverOverlap) {
    // Each command takes 150 ms, so the six concurrent senders would overlap if the host did not
    // serialize controls.
    ScopedEnv slowCommand("KR_TESTSVC_COMMAND_MS", "150");
    installAndStart();
    // Control 200 arrives as command 72 and codes 129 to 134 as commands 1 to 6, so user commands
    // are the code minus 128.
    EXPECT_EQ(ServiceError::None, m_manager.control(kName, 200));
    std::vector<std::thread> senders;
    std::atomic<int> accepted{0};
    for (int i = 0; i < 6; ++i) {
        senders.emplace_back([&, i] {
            CServiceManager manager;
            if (manager.control(kName, 129 + i) == ServiceError::None) ++accepted;
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(6, accepted.load());
    QList<Call> c = calls();
    // Eight calls: the start, command 72 and the six concurrent commands.
    ASSERT_EQ(8, c.size());
    EXPECT_EQ(QStringLiteral("command 72"), c[1].op);
    QStringList commands;
    for (int i = 2; i < 8; ++i) commands << c[i].op;
    commands.sort();
    EXPECT_EQ((QStringList{"command 1", "command 2", "command 3", "command 4", "command 5", "command 6"}), commands);
    for (int i = 1; i < c.size(); ++i) {
        SCOPED_TRACE(c[i].op.toStdString());
        EXPECT_GT(c[i].end, 0);
        // Each call begins no earlier than the previous one ended, so no two controls ran at the
        // same time.
        EXPECT_GE(c[i].begin, c[i - 1].end);
    }
}

TEST_F(QtServiceHostTest, PauseAndContinueOnlyForASuspendableService) {
    installAndStart();
    EXPECT_EQ(ServiceError::ControlRefused, m_manager.control(kName, ServiceControl::Pause));
    EXPECT_EQ(ServiceError::ControlRefused, m_manager.control(kName, ServiceControl::Continue));
    EXPECT_EQ(ServiceError::None, m_manager.control(kName, ServiceControl::Stop));
    ASSERT_TRUE(waitUntil([&] { return state() == ServiceState::Stopped; }));

    // Set before the second start, so only that run of the service is suspendable.
    ScopedEnv suspendable("KR_TESTSVC_SUSPENDABLE", "1");
    ASSERT_EQ(ServiceError::None, m_manager.start(kName));
    ASSERT_TRUE(waitUntil([&] { return state() == ServiceState::Running; }));
    ServiceStatus s;
    m_manager.queryStatus(kName, &s);
    EXPECT_EQ(ServiceAccept::Stop | ServiceAccept::PauseContinue | ServiceAccept::Shutdown, s.controlsAccepted);
    EXPECT_EQ(ServiceError::None, m_manager.control(kName, ServiceControl::Pause));
    EXPECT_EQ(ServiceState::Paused, state());
    // The command-line switches resume and pause through the manager, in the same way as the
    // control calls.
    EXPECT_EQ(0, run({QStringLiteral("-r")}).code);
    EXPECT_EQ(ServiceState::Running, state());
    EXPECT_EQ(0, run({QStringLiteral("-p")}).code);
    EXPECT_EQ(ServiceState::Paused, state());
    EXPECT_EQ((QStringList{"start", "stop", "start", "pause", "resume", "pause"}), ops());
    const QList<Call> c = calls();
    // Calls three and four are the first pause and the resume, recorded with their pending states.
    EXPECT_EQ(int(ServiceState::PausePending), c[3].state);
    EXPECT_EQ(int(ServiceState::ContinuePending), c[4].state);
}

TEST_F(QtServiceHostTest, ConsoleWithoutSwitchHandsOverToTheManager) {
    ASSERT_EQ(0, run({QStringLiteral("-i")}).code);
    // With the service installed, a console run without a switch exits 0 and hands the service to
    // the manager, which starts it.
    const Output r = run({});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.err.toStdString());
    ASSERT_TRUE(waitUntil([&] { return state() == ServiceState::Running; }));
    EXPECT_EQ(QStringList{"start"}, ops());
}

TEST_F(QtServiceHostTest, ConsoleRunEndsOnInterruptOrTerminationLikeAStop) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // The log is removed on each pass so that ops() sees only this run.
        QFile::remove(m_dir.file("calls.log"));
        QProcess p;
        p.start(program(), {QStringLiteral("-exec_debug"), QStringLiteral("extra")});
        ASSERT_TRUE(p.waitForStarted());
        // Waits until start() has returned, so the signal arrives while the service is running.
        ASSERT_TRUE(waitUntil([&] { return calls().size() == 1 && calls()[0].end > 0; }));
        // The console run's application gets the command line without the switch.
        EXPECT_EQ(QStringList{program() + "|extra"}, argsLines());
        ::kill(pid_t(p.processId()), sig);
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(QProcess::NormalExit, p.exitStatus());
        // Both signals end the console run like a stop: stop() runs and the process exits normally
        // with 0.
        EXPECT_EQ(0, p.exitCode());
        EXPECT_EQ((QStringList{"start", "stop"}), ops());
        // No manager is involved in a console run.
        EXPECT_EQ(0, calls()[0].state);
    }
}

}  // namespace
