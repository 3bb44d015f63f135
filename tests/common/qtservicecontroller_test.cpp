// The service controller against the test service (tests/tools/testservice) on the service manager of a temporary
// folder: every operation in every state, the commands it refuses to send, a stop slower than its polling, a
// killed service.
#include "common/qtservicecontroller.h"
#include "common/servicecontrol.h"
#include "platform/servicemanager.h"
#include "support/testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

using namespace platform;
using kr::test::ScopedEnv;
using kr::test::TempDir;
using kr::test::waitUntil;

namespace {

// The fixture also hands this name to the test service through KR_TESTSVC_NAME, so the manager,
// the controller and the service all use the same one.
const QString kName = QStringLiteral("KRCtlSvc");

enum class InState { NotInstalled, Stopped, Running, Paused };

const char* setupName(InState s) {
    switch (s) {
    case InState::NotInstalled: return "not installed";
    case InState::Stopped: return "stopped";
    case InState::Running: return "running";
    case InState::Paused: return "paused";
    }
    return "";
}

class ServiceControllerTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so m_dir exists before these initialisers call
    // m_dir.file(). Every variable is also set before m_manager is constructed, because m_manager
    // is declared last.
    ServiceControllerTest()
        : m_root("KR_SCM_ROOT", m_dir.file("state").toUtf8()),
          m_runtime("XDG_RUNTIME_DIR", m_dir.file("run").toUtf8()),
          m_config("XDG_CONFIG_HOME", m_dir.file("config").toUtf8()),
          m_name("KR_TESTSVC_NAME", kName.toUtf8()),
          m_log("KR_TESTSVC_LOG", m_dir.file("calls.log").toUtf8()),
          m_suspendable("KR_TESTSVC_SUSPENDABLE", "1") {
        // Only the folder given as XDG_RUNTIME_DIR is created here; the state and config folders
        // are not made by the fixture.
        QDir().mkpath(m_dir.file("run"));
    }
    // Kills and removes whatever the last prepare left behind, so no test process outlives its
    // fixture.
    ~ServiceControllerTest() override { reset(); }

    // ServiceState(0) stands for "no status" whenever the query fails, for example once the
    // service is removed; reset waits on it for that reason.
    ServiceState state() {
        ServiceStatus s;
        return m_manager.queryStatus(kName, &s) == ServiceError::None ? s.state : ServiceState(0);
    }
    // Reads the pid whatever the query returned; reset only acts on a value above zero.
    qint64 pid() {
        ServiceStatus s;
        m_manager.queryStatus(kName, &s);
        return s.pid;
    }

    // Brings the test service into `setup` from nothing.
    void prepare(InState setup) {
        // Each of the 32 runs in EveryOperationInEveryState starts from an uninstalled service,
        // whatever the previous run did.
        reset();
        if (setup == InState::NotInstalled) return;
        ServiceConfig c;
        c.name = kName;
        c.program = QFileInfo(kr::test::binPath("testservice")).absoluteFilePath();
        ASSERT_EQ(ServiceError::None, m_manager.create(c));
        if (setup == InState::Stopped) return;
        ASSERT_EQ(ServiceError::None, m_manager.start(kName));
        // Pausing is only attempted once the manager reports Running.
        ASSERT_TRUE(waitUntil([&] { return state() == ServiceState::Running; }));
        if (setup == InState::Paused) {
            ASSERT_EQ(ServiceError::None, m_manager.control(kName, ServiceControl::Pause));
        }
        // Setup's own start and pause would otherwise show up in received(), which must show only
        // what the operation under test sent.
        QFile::remove(m_dir.file("calls.log"));
    }
    // Uses SIGKILL rather than a stop, so cleanup does not depend on the service answering. It
    // then waits in stages: first off Running and Paused, then Stopped or no status, then removal.
    // The last wait, until the registry folder is gone, keeps the next create from meeting the old
    // entry.
    void reset() {
        if (const qint64 p = pid(); p > 0) {
            ::kill(pid_t(p), SIGKILL);
            waitUntil([&] { return state() != ServiceState::Running && state() != ServiceState::Paused; });
        }
        // Also runs when no pid was found, for example for a service that is installed but
        // stopped.
        waitUntil([&] { return state() == ServiceState::Stopped || state() == ServiceState(0); });
        m_manager.remove(kName);
        waitUntil([&] { return !QFileInfo::exists(m_manager.registry().serviceDir(kName)); });
        QFile::remove(m_dir.file("calls.log"));
    }
    // Keeps only the lines that contain " begin " and takes the text before that marker. For
    // example, a line "command 1 begin ..." yields "command 1". Lines without the marker are
    // dropped.
    QStringList received() const {
        QStringList ops;
        for (const QString& line :
             QString::fromUtf8(kr::test::readFile(m_dir.file("calls.log"))).split('\n', Qt::SkipEmptyParts))
            if (line.contains(QLatin1String(" begin "))) ops << line.section(QLatin1String(" begin "), 0, 0);
        return ops;
    }

    TempDir m_dir;
    ScopedEnv m_root, m_runtime, m_config, m_name, m_log, m_suspendable;
    CServiceManager m_manager;
};

TEST_F(ServiceControllerTest, EveryOperationInEveryState) {
    struct Op {
        const char* name;
        std::function<bool(QtServiceController&)> call;
        // Result in the states NotInstalled, Stopped, Running, Paused.
        bool expected[4];
        // What reaches the service in the running state.
        QStringList receivedWhenRunning;
    } ops[] = {
        {"isInstalled", [](QtServiceController& c) { return c.isInstalled(); }, {false, true, true, true}, {}},
        {"isRunning", [](QtServiceController& c) { return c.isRunning(); }, {false, false, true, true}, {}},
        {"start", [](QtServiceController& c) { return c.start(); }, {false, true, false, false}, {}},
        {"stop", [](QtServiceController& c) { return c.stop(); }, {false, false, true, true}, {"stop"}},
        {"pause", [](QtServiceController& c) { return c.pause(); }, {false, false, true, true}, {"pause"}},
        {"resume", [](QtServiceController& c) { return c.resume(); }, {false, false, true, true}, {"resume"}},
        {"sendCommand(1)", [](QtServiceController& c) { return c.sendCommand(1); }, {false, false, true, false},
         {"command 1"}},
        {"uninstall", [](QtServiceController& c) { return c.uninstall(); }, {false, true, true, true}, {}},
    };
    // Eight operations times four states makes 32 runs, each with a fresh prepare and a fresh
    // controller.
    for (const Op& op : ops) {
        for (InState setup : {InState::NotInstalled, InState::Stopped, InState::Running, InState::Paused}) {
            SCOPED_TRACE(std::string(op.name) + " while " + setupName(setup));
            prepare(setup);
            QtServiceController controller(kName);
            EXPECT_EQ(kName, controller.serviceName());
            // For example, sendCommand(1) is expected to fail while paused (index 3) but to
            // succeed while running (index 2).
            EXPECT_EQ(op.expected[int(setup)], op.call(controller));
            // Only the running state is checked for what arrived. For operations such as isRunning
            // or a refused start, the expectation is an empty list.
            if (setup == InState::Running) {
                EXPECT_EQ(op.receivedWhenRunning, received());
            }
        }
    }
}

TEST_F(ServiceControllerTest, CommandsOutOfRangeOrToAStoppedServiceAreNeverSent) {
    prepare(InState::Running);
    QtServiceController controller(kName);
    // Only 0 to 127 are accepted: -1 and 128 fail and leave no log line, while both ends of the
    // range go through in the order they were sent.
    EXPECT_FALSE(controller.sendCommand(-1));
    EXPECT_FALSE(controller.sendCommand(128));
    EXPECT_TRUE(controller.sendCommand(127));
    EXPECT_TRUE(controller.sendCommand(0));
    EXPECT_EQ((QStringList{"command 127", "command 0"}), received());
    ASSERT_EQ(ServiceError::None, m_manager.control(kName, ServiceControl::Stop));
    ASSERT_TRUE(waitUntil([&] { return state() == ServiceState::Stopped; }));
    QFile::remove(m_dir.file("calls.log"));
    EXPECT_FALSE(controller.sendCommand(1));
    EXPECT_FALSE(controller.isRunning());
    EXPECT_TRUE(received().isEmpty());

    // The window's interface forwards to the controller.
    CServiceControl control(kName);
    EXPECT_TRUE(control.isInstalled());
    EXPECT_FALSE(control.isRunning());
    EXPECT_FALSE(control.sendCommand(kr::kServiceReloadConfig));
    EXPECT_TRUE(control.start());
    ASSERT_TRUE(waitUntil([&] { return state() == ServiceState::Running; }));
    EXPECT_TRUE(control.sendCommand(kr::kServiceSetUpdateTime));
    EXPECT_TRUE(control.stop());
    EXPECT_EQ((QStringList{"start", "command 2", "stop"}), received());
}

TEST_F(ServiceControllerTest, AStopSlowerThanThePollingIsReportedFalseWhileItGoesOn) {
    // The service reports stopped at once but its process needs three seconds to end.
    ScopedEnv slowExit("KR_TESTSVC_EXIT_MS", "3000");
    prepare(InState::Running);
    QtServiceController controller(kName);
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(controller.stop());
    // Stop must give up only after at least kStopPolls polls of kStopPollIntervalMs each, and the
    // slow exit outlasts that.
    EXPECT_GE(timer.elapsed(), QtServiceController::kStopPolls * QtServiceController::kStopPollIntervalMs);
    EXPECT_EQ(ServiceState::StopPending, state());
    // A service still in StopPending counts as running to the controller; it turns false only once
    // the process has ended.
    EXPECT_TRUE(controller.isRunning());
    ASSERT_TRUE(waitUntil([&] { return state() == ServiceState::Stopped; }));
    EXPECT_FALSE(controller.isRunning());
}

TEST_F(ServiceControllerTest, AKilledServiceIsStopped) {
    prepare(InState::Running);
    QtServiceController controller(kName);
    ASSERT_TRUE(controller.isRunning());
    ::kill(pid_t(pid()), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !controller.isRunning(); }));
    // Stopping a service whose process is gone fails, but starting it again succeeds.
    EXPECT_FALSE(controller.stop());
    EXPECT_TRUE(controller.start());
}

TEST_F(ServiceControllerTest, AnUnusableRegistryFailsEveryOperation) {
    TempDir other;
    kr::test::writeFile(other.file("file"), "not a folder");
    // The root lies under a regular file, so it can never be a folder. This variable overrides the
    // fixture's KR_SCM_ROOT for the test's scope, and prepare is never called.
    ScopedEnv root("KR_SCM_ROOT", other.file("file/services").toUtf8());
    QtServiceController controller(kName);
    EXPECT_FALSE(controller.isInstalled());
    EXPECT_FALSE(controller.isRunning());
    EXPECT_FALSE(controller.start());
    EXPECT_FALSE(controller.stop());
    EXPECT_FALSE(controller.sendCommand(1));
    EXPECT_FALSE(controller.uninstall());
    EXPECT_EQ(ServiceError::Unavailable, lastServiceError());
}

}  // namespace
