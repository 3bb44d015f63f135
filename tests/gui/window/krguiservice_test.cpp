// The window's service control against the service-manager emulation of a temporary folder, with the test
// service (tests/tools/testservice) recording the controls it receives: rescan, the service submenu's stop with
// its spinner, the schedule and the file type manager's reload. Command n arrives as control 128 + n, which the
// service's host hands on as "command n".
#include "gui/window/krgui.h"

#include "common/documents/memeryshare.h"
#include "common/servicecontrol.h"
#include "common/settings/configdb.h"
#include "gui/dialogs/extmgrdlg.h"
#include "gui/shell/waitingspinnerwidget.h"
#include "gui/window/dpiscale.h"
#include "gui/windowfixture.h"
#include "platform/servicemanager.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QMenu>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>

#include <csignal>

#if defined(__SANITIZE_THREAD__)
// Qt's raster painter runs its thread pool and hands work over through Qt's own locks, which are not
// instrumented in this build; races are looked for in instrumented code only.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

// Lets gtest print QString values in failure messages as quoted UTF-8 text; it is declared at
// global scope, beside QString, so gtest's printer lookup finds it.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using kr::test::TempDir;
using kr::test::waitFor;

// The one service name shared by the emulated manager, the test's control, the test service
// (through KR_TESTSVC_NAME) and the window's newService factory, so every one of them addresses
// the same registration.
const QString kName = QStringLiteral("KRWindowSvc");
// Created by SetUpTestSuite and deleted by TearDownTestSuite; it holds the run, scm and config
// folders, calls.log and the idx folder for the whole suite.
TempDir* g_root = nullptr;

class ServiceWindowTest : public ::testing::Test {
protected:
    // The variables are set before startWindowProcess and before any setting is written, so the
    // calls after them find the temporary runtime, service-manager and configuration folders and
    // the test service's name, log and stop delay.
    static void SetUpTestSuite() {
        g_root = new TempDir;
        QDir().mkpath(g_root->file("run"));
        qputenv("XDG_RUNTIME_DIR", g_root->file("run").toUtf8());
        qputenv("KR_SCM_ROOT", g_root->file("scm").toUtf8());
        qputenv("XDG_CONFIG_HOME", g_root->file("config").toUtf8());
        qputenv("KR_TESTSVC_NAME", kName.toUtf8());
        qputenv("KR_TESTSVC_LOG", g_root->file("calls.log").toUtf8());
        qputenv("KR_TESTSVC_STOP_MS", "300");  // a stop that takes a while, so the spinner has time to turn
        kr::test::startWindowProcess(*g_root);
        kr::gui::setDpiScale(1.0f);
        kr::test::mapDrives(*g_root, "C");
        QDir().mkpath(g_root->file("idx"));
        kr::setSetting(kr::kSettingIndexPath, g_root->file("idx"));
        // One document on drive C, so the window's load has an index to finish; window() waits on
        // indexLoaded.
        kr::test::CIndexWriter c(g_root->file("idx/C.db"));
        c.add({"C:\\x.txt", "txt", "some text"});
    }
    static void TearDownTestSuite() {
        delete g_root;
        g_root = nullptr;
    }

    // Registers the test service with the emulated manager for each test; ASSERT_EQ ends the test
    // if the registration fails.
    void SetUp() override {
        setUiSeam(&m_seam);
        setShell(&m_shell);
        platform::ServiceConfig c;
        c.name = kName;
        c.program = QFileInfo(kr::test::binPath("testservice")).absoluteFilePath();
        ASSERT_EQ(platform::ServiceError::None, m_manager.create(c));
        // The process id in the block name keeps test processes that run side by side from sharing
        // one status block.
        m_block = QStringLiteral("Global\\KR_SMT_INDEX_svcwin_%1").arg(QCoreApplication::applicationPid());
        // The test's own view of the status block the window reads (statusBlockName); the tests
        // write checkState into it to steer the rescan.
        m_status = std::make_unique<CMemeryShare>(CMemeryShare::StatusBlock, m_block);
    }
    // The window goes first, while the seams it uses are still set; the service is then killed
    // outright if it runs, and the waits let the control see it stopped before removal and removed
    // before the next test registers it again.
    void TearDown() override {
        m_window.reset();
        setUiSeam(nullptr);
        setShell(nullptr);
        platform::ServiceStatus s;
        if (m_manager.queryStatus(kName, &s) == platform::ServiceError::None && s.pid > 0) ::kill(pid_t(s.pid), SIGKILL);
        kr::test::waitUntil([&] { return !m_control.isRunning(); });
        m_manager.remove(kName);
        kr::test::waitUntil([&] { return !m_control.isInstalled(); });
        // An empty log for the next test, since received() reads the whole file.
        QFile::remove(g_root->file("calls.log"));
    }

    // The window shares m_control with the test, so both see the same service state; cpuUsage
    // always reports 0.
    CKRGUI& window() {
        CKRGUI::Options options;
        options.service = &m_control;
        options.newService = [] { return std::make_unique<CServiceControl>(kName); };
        options.statusBlockName = m_block;
        options.loadTiming = {10, 40, 300};
        options.cpuUsage = [](const QString&) { return 0; };
        m_window = std::make_unique<CKRGUI>(options);
        QObject::connect(m_window->statusBar(), &QStatusBar::messageChanged, m_window->statusBar(),
                         [this](const QString& t) { m_statuses << t; });
        m_window->show();
        // The index must load before any action is tried.
        EXPECT_TRUE(waitFor([&] { return m_window->indexLoaded(); }));
        // The loading may show a box or not, so the result of this 500 ms wait is not checked; the
        // clear then leaves only boxes raised by the test's own actions.
        waitFor([&] { return !m_seam.boxes.isEmpty(); }, 500);
        m_seam.boxes.clear();
        return *m_window;
    }
    // Starts the service apart from the window and waits for the service to log it, then empties
    // the log so later checks see only the window's controls.
    void startService() {
        ASSERT_TRUE(m_control.start());
        ASSERT_TRUE(waitFor([&] { return received().contains("start"); }));
        QFile::remove(g_root->file("calls.log"));
    }
    // The calls the service received, in order ("start", "stop", "command 1", ...).
    static QStringList received() {
        // Only lines with " begin " count; each gives the text before it, so a line "command 1
        // begin …" yields "command 1".
        QStringList ops;
        for (const QString& line :
             QString::fromUtf8(kr::test::readFile(g_root->file("calls.log"))).split('\n', Qt::SkipEmptyParts))
            if (line.contains(" begin ")) ops << line.section(" begin ", 0, 0);
        return ops;
    }
    // Finds a menu by comparing its title with the text for the id; nullptr when no menu matches.
    static QMenu* menu(CKRGUI& w, int title) {
        for (QMenu* m : w.findChildren<QMenu*>())
            if (m->title() == kr::gui::langText(title)) return m;
        return nullptr;
    }
    // Finds a menu entry by its data value; nullptr when no entry matches.
    static QAction* entry(QMenu* m, const QVariant& data) {
        for (QAction* a : m->actions())
            if (a->data() == data) return a;
        return nullptr;
    }

    platform::CServiceManager m_manager;
    CServiceControl m_control{kName};
    kr::test::CScriptedSeam m_seam;
    kr::test::CRecordingShell m_shell;
    QString m_block;
    std::unique_ptr<CMemeryShare> m_status;
    std::unique_ptr<CKRGUI> m_window;
    // Every status bar message the window shows, in order.
    QStringList m_statuses;
};

TEST_F(ServiceWindowTest, RescanStartsAStoppedServiceAndSendsOnlyAfterTheCheck) {
    CKRGUI& w = window();
    // The test needs a stopped service for the rescan to start.
    if (m_control.isRunning()) {
        ASSERT_TRUE(m_control.stop());  // the loading may have started it
    }
    QFile::remove(g_root->file("calls.log"));
    w.onActManulUpdate();
    EXPECT_TRUE(waitFor([&] { return m_control.isRunning() && received().contains("start"); }));
    EXPECT_FALSE(received().join(',').contains("command")) << received().join(',').toStdString();
    ASSERT_EQ(m_seam.boxes.size(), 1);
    // The box text is the echoed id with its placeholders unfilled.
    EXPECT_EQ(m_seam.boxes[0].text, "1151|%1|%2");

    QFile::remove(g_root->file("calls.log"));
    // With the block marked busy the rescan sends nothing; the log afterwards holds only the one
    // "command 1" from the idle call, and each of the two calls adds one box to the first, three
    // in all.
    m_status->status()->checkState = CMemeryShare::StateBusy;
    w.onActManulUpdate();
    m_status->status()->checkState = CMemeryShare::StateIdle;
    w.onActManulUpdate();
    ASSERT_TRUE(waitFor([&] { return received().contains("command 1"); }));
    EXPECT_EQ(received(), QStringList({"command 1"}));
    EXPECT_EQ(m_seam.boxes.size(), 3);
}

TEST_F(ServiceWindowTest, StopWithYesStopsUnderTheSpinnerAndNoKeepsItRunning) {
    startService();
    CKRGUI& w = window();
    QMenu* service = menu(w, kr::gui::kTextMenuService);
    ASSERT_NE(service, nullptr);
    // Emitting aboutToShow lets the menu refresh its checks; entry 0 checked means the running
    // state.
    emit service->aboutToShow();
    EXPECT_TRUE(entry(service, 0)->isChecked());

    // The seam answers with the box's second button.
    m_seam.answer = [](QMessageBox& box) { return box.buttons().value(1); };  // No
    entry(service, 1)->trigger();
    EXPECT_TRUE(entry(service, 0)->isChecked());
    EXPECT_TRUE(m_control.isRunning());

    m_seam.answer = nullptr;  // Yes
    bool spinning = false;
    QTimer probe;
    // The probe can fire only if trigger() runs the event loop while the stop is under way; it
    // records a spinner other than the window's own one turning while the window is disabled.
    QObject::connect(&probe, &QTimer::timeout, [&] {
        for (auto* s : w.findChildren<CWaitingSpinnerWidget*>())
            if (s != w.spinner() && s->isSpinning() && !w.isEnabled()) spinning = true;
    });
    probe.start(5);
    entry(service, 1)->trigger();
    probe.stop();
    EXPECT_TRUE(spinning);
    EXPECT_TRUE(waitFor([&] { return !m_control.isRunning(); }));
    EXPECT_EQ(received(), QStringList({"stop"}));
    // After the stop, entry 1 is the checked one and the window is enabled again.
    EXPECT_TRUE(entry(service, 1)->isChecked());
    EXPECT_TRUE(w.isEnabled());
}

TEST_F(ServiceWindowTest, TheScheduleIsSentToARunningServiceOrStartsAStoppedOne) {
    ASSERT_TRUE(kr::setSetting(kr::kSettingIndexUpdateSchedule, "4"));
    startService();
    CKRGUI& w = window();
    // With the service running, the entry with data 0.5 sends "command 2".
    w.onActScheduleUpdate(entry(w.scheduleMenu(), 0.5));
    ASSERT_TRUE(waitFor([&] { return received().contains("command 2"); }));
    ASSERT_TRUE(m_control.stop());
    QFile::remove(g_root->file("calls.log"));
    // With the service stopped, the entry with data 1 starts it and sends no command.
    w.onActScheduleUpdate(entry(w.scheduleMenu(), 1));
    EXPECT_TRUE(waitFor([&] { return received().contains("start"); }));
    EXPECT_FALSE(received().join(',').contains("command"));
}

TEST_F(ServiceWindowTest, ChangedFileTypesReloadARunningServiceOrStartAStoppedOne) {
    CKRGUI& w = window();
    // The scripted manager selects the first file type, removes it and confirms, so every call
    // counts as a change.
    m_seam.dialog = [](QDialog& d) {
        auto& mgr = static_cast<CExtMgrDlg&>(d);
        mgr.list()->setCurrentItem(mgr.list()->topLevelItem(0));
        QMetaObject::invokeMethod(&mgr, "onRemove");
        QMetaObject::invokeMethod(&mgr, "onOK");
        return 0;
    };
    ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "0"));
    if (m_control.isRunning()) {
        ASSERT_TRUE(m_control.stop());  // the loading may have started it
    }
    QFile::remove(g_root->file("calls.log"));
    w.onActIndexMgr();  // stopped: started
    // Confirming the manager sets the changed mark from "0" to "1".
    EXPECT_EQ(QString("1"), [] {
        QString v;
        kr::getSetting(kr::kSettingExtChanged, v);
        return v;
    }());
    EXPECT_TRUE(waitFor([&] { return received().contains("start"); }));
    QFile::remove(g_root->file("calls.log"));
    w.onActIndexMgr();  // running: the reload command
    EXPECT_TRUE(waitFor([&] { return received().contains("command 1"); }));
    EXPECT_EQ(received(), QStringList({"command 1"}));
}

}  // namespace
