// The window's actions offscreen over generated rows, through the shell and window seams: the file actions on
// the selected rows (and once on a real temporary tree), the service submenu, rescan and schedule against a
// service double, the file types and index folder actions, the search type, and the language switch's restart.
#include "gui/window/krgui.h"

#include "common/db/indexschema.h"
#include "common/documents/memeryshare.h"
#include "common/settings/configdb.h"
#include "gui/dialogs/extmgrdlg.h"
#include "gui/dialogs/indexpathdlg.h"
#include "gui/language/language.h"
#include "gui/shell/waitingspinnerwidget.h"
#include "gui/viewer/fileviewer.h"
#include "gui/viewer/textviewer.h"
#include "gui/window/analytics.h"
#include "gui/window/dpiscale.h"
#include "gui/window/treewidget.h"
#include "gui/windowfixture.h"

#include <gtest/gtest.h>

#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>

#if defined(__SANITIZE_THREAD__)
// Qt's raster painter runs its thread pool and hands work over through Qt's own locks, which are not
// instrumented in this build; races are looked for in instrumented code only.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

// Lets gtest print a QString in failure messages as quoted text instead of as raw bytes. QString
// is declared in the global namespace, so a definition here is found for it.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using kr::test::TempDir;
using kr::test::waitFor;

// Shared by the whole suite: created in SetUpTestSuite and deleted in TearDownTestSuite. It holds
// the runtime folder, the folder mapped as drive C (drive_C) and the idx folder with C.db.
TempDir* g_root = nullptr;

// Each call gives a new name made from the process id and a counter, for example suffix 1 on the
// first call. Tests in one process, or in parallel processes, therefore never open each other's
// status block.
QString uniqueBlock() {
    static std::atomic<int> n{0};
    return QStringLiteral("Global\\KR_SMT_INDEX_actions_%1_%2").arg(QCoreApplication::applicationPid()).arg(++n);
}

// The value starts as "missing", and that is what comes back if getSetting leaves it untouched. A
// setting that was never written then shows up plainly in a failed comparison.
QString setting(const char* key) {
    QString value = "missing";
    kr::getSetting(key, value);
    return value;
}

// The stop thread's controller: runs a hook (in that thread) before it passes the stop on.
class CHookedService : public IServiceControl {
public:
    // Every call is forwarded to the target. The hook is held by reference to the fixture's
    // m_stopHook, so a hook assigned after the window was built is still the one stop() runs.
    CHookedService(IServiceControl& target, const std::function<void()>& hook) : m_target(target), m_hook(hook) {}
    bool isInstalled() override { return m_target.isInstalled(); }
    bool isRunning() override { return m_target.isRunning(); }
    bool start() override { return m_target.start(); }
    // The hook runs first, in whichever thread calls stop. The spinner test uses it to hold the
    // stop thread until the GUI thread has seen the spinner.
    bool stop() override {
        if (m_hook) m_hook();
        return m_target.stop();
    }
    bool sendCommand(int command) override { return m_target.sendCommand(command); }

private:
    IServiceControl& m_target;
    const std::function<void()>& m_hook;
};

class ActionsTest : public ::testing::Test {
protected:
    // The order matters. XDG_RUNTIME_DIR is pointed at the temporary root before the window
    // process starts. The scale is fixed at 1 before any window exists. Drive C must be mapped
    // before native() paths are used.
    static void SetUpTestSuite() {
        g_root = new TempDir;
        qputenv("XDG_RUNTIME_DIR", g_root->path().toUtf8());
        kr::test::startWindowProcess(*g_root);
        kr::gui::setDpiScale(1.0f);
        kr::test::mapDrives(*g_root, "C");
        QDir().mkpath(g_root->file("idx"));
        // The index holds one document, C:\x.txt, so every window built later has an index to
        // load.
        kr::test::CIndexWriter c(g_root->file("idx/C.db"));
        c.add({"C:\\x.txt", "txt", "some text"});
    }
    static void TearDownTestSuite() {
        delete g_root;
        g_root = nullptr;
    }

    // Per test: IndexPath is set back to the suite's idx folder, because the index-move test
    // changes it. The doubles are installed, analytics labels are collected into m_clicks, and a
    // fresh status block is created before the window so the window can open it by name.
    void SetUp() override {
        kr::setSetting(kr::kSettingIndexPath, g_root->file("idx"));
        setUiSeam(&m_seam);
        setShell(&m_shell);
        kr::gui::setClickObserver([this](const QString& label) { m_clicks << label; });
        m_block = uniqueBlock();
        // The test's own handle on the block the window reads; tests write checkState through it.
        m_status = std::make_unique<CMemeryShare>(CMemeryShare::StatusBlock, m_block);
    }
    // The window is destroyed first, while the seams and the click observer are still installed.
    void TearDown() override {
        m_window.reset();
        kr::gui::setClickObserver({});
        setUiSeam(nullptr);
        setShell(nullptr);
    }

    // Builds a new window on each call. Every service the window asks for is a CHookedService over
    // the same double, so stops go through m_stopHook.
    CKRGUI& window() {
        CKRGUI::Options options;
        options.service = &m_service;
        options.statusBlockName = m_block;
        options.loadTiming = {10, 40, 600000};
        // Reports zero for any query.
        options.cpuUsage = [](const QString&) { return 0; };
        options.moveTiming = {2000, 10};
        // The fixture owns both objects this controller refers to, so they outlive any controller
        // the window makes.
        options.newService = [this] { return std::make_unique<CHookedService>(m_service, m_stopHook); };
        m_window = std::make_unique<CKRGUI>(options);
        // Every status message is collected, so short-lived messages can still be checked after
        // the bar has moved on.
        QObject::connect(m_window->statusBar(), &QStatusBar::messageChanged, m_window->statusBar(),
                         [this](const QString& t) { m_statuses << t; });
        m_window->show();
        // Waits for both the load and its question box; otherwise that box could turn up inside a
        // test's own expectations.
        EXPECT_TRUE(waitFor([&] { return m_window->indexLoaded() && !m_seam.boxes.isEmpty(); }));
        m_seam.boxes.clear();  // the loading's question whether to start the stopped service
        m_clicks.clear();
        // Zeroed so that tests count only the starts their own actions cause, not one coming from
        // the loading question.
        m_service.starts = 0;
        return *m_window;
    }

    // Rows for existing files at these paths (relative to drive C:), all selected in list order.
    void rows(CKRGUI& w, const QStringList& rel) {
        // For example, "clip/a.txt" is written under drive_C with the content "content of
        // clip/a.txt", and its row path becomes "C:\clip\a.txt".
        QStringList paths;
        for (const QString& r : rel) {
            kr::test::writeFile(native(r), "content of " + r.toUtf8());
            paths << "C:\\" + QString(r).replace('/', '\\');
        }
        w.tree()->clearResults();
        // DocIds 1..n map to list positions 0..n-1. An id outside that range gives an empty path
        // and false.
        w.tree()->setPathLookup([paths](kr::DocId id, QString& path) {
            path = paths.value(int(id) - 1);
            return !path.isEmpty();
        });
        QList<kr::DocId> ids;
        for (int i = 1; i <= paths.size(); ++i) ids.append(i);
        // Rows arrive asynchronously, hence the wait for the full count.
        w.addResults(ids);
        ASSERT_TRUE(waitFor([&] { return w.tree()->topLevelItemCount() == paths.size(); }));
        // Sorting is turned off so later changes never reorder the rows; tests address rows by
        // position.
        w.tree()->setSortingEnabled(false);
        w.tree()->clearSelection();
        for (int i = 0; i < w.tree()->topLevelItemCount(); ++i) w.tree()->topLevelItem(i)->setSelected(true);
    }
    // Drive C is mapped onto drive_C under the suite root.
    static QString native(const QString& rel) { return g_root->file("drive_C/" + rel); }
    // The form the shell double records for a shown location.
    static QString url(const QString& rel) { return QUrl::fromLocalFile(native(rel)).toString(); }
    // Matches the title against the text of the given id in the current language. It returns
    // nullptr when no menu has that title.
    static QMenu* menu(CKRGUI& w, int title) {
        for (QMenu* m : w.findChildren<QMenu*>())
            if (m->title() == kr::gui::langText(title)) return m;
        return nullptr;
    }
    // Returns the first action whose data compares equal to the given value, or nullptr if none
    // does.
    static QAction* entry(QMenu* m, const QVariant& data) {
        for (QAction* a : m->actions())
            if (a->data() == data) return a;
        return nullptr;
    }
    // Returns the first checked action, or nullptr if none is checked.
    static QAction* checked(QMenu* m) {
        for (QAction* a : m->actions())
            if (a->isChecked()) return a;
        return nullptr;
    }

    // Answers message boxes, dialogs and folder choosers, and records what was asked.
    kr::test::CScriptedSeam m_seam;
    // Records what was shown, put on the clipboard and trashed, without touching files.
    kr::test::CRecordingShell m_shell;
    kr::test::CServiceDouble m_service;
    QString m_block;
    std::unique_ptr<CMemeryShare> m_status;
    std::unique_ptr<CKRGUI> m_window;
    QStringList m_statuses, m_clicks;
    // Empty by default, so stop() then goes straight to the double.
    std::function<void()> m_stopHook;
};

// Eleven rows, each in its own folder, go one past the limit of ten.
TEST_F(ActionsTest, LocatingOpensOneWindowPerFolderAndAsksAboveTen) {
    CKRGUI& w = window();
    QStringList eleven;
    for (int i = 0; i < 11; ++i) eleven << QString("many/f%1/a.txt").arg(i);
    rows(w, eleven);
    // Button 1 is No.
    m_seam.answer = [](QMessageBox& box) { return box.buttons().value(1); };  // No
    w.onActExplorer();
    ASSERT_EQ(m_seam.boxes.size(), 1);
    // Texts appear as their id followed by the unfilled placeholders, so boxes are checked by text
    // id.
    EXPECT_EQ(m_seam.boxes[0].title, "1049|%1|%2");
    EXPECT_EQ(m_seam.boxes[0].text, "1050|%1|%2");
    EXPECT_EQ(m_seam.boxes[0].buttons, QStringList({"1069|%1|%2", "1070|%1|%2"}));
    // No means neither a window nor an analytics click.
    EXPECT_TRUE(m_shell.shown.isEmpty());
    EXPECT_TRUE(m_clicks.isEmpty());
    m_seam.answer = nullptr;  // Yes
    w.onActExplorer();
    // One window per folder: eleven folders give eleven.
    EXPECT_EQ(m_shell.shown.size(), 11);
    EXPECT_EQ(m_clicks, QStringList({"Locate"}));

    // Ten rows must pass without a question. In the two-folder case, the first file of each folder
    // is shown, in order of first appearance: a/1 and then b/3. Folders that differ only in case
    // count as two.
    const struct {
        const char* name;
        QStringList rows;
        QStringList shown;
    } cases[] = {
        {"ten rows, no question", eleven.mid(0, 10), {}},
        {"five rows in two folders", {"two/a/1.txt", "two/a/2.txt", "two/b/3.txt", "two/a/4.txt", "two/b/5.txt"},
         {url("two/a/1.txt"), url("two/b/3.txt")}},
        {"folders differing in case", {"case/Docs/x.txt", "case/docs/y.txt"},
         {url("case/Docs/x.txt"), url("case/docs/y.txt")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rows(w, c.rows);
        m_seam.boxes.clear();
        m_shell.shown.clear();
        w.onActExplorer();
        EXPECT_TRUE(m_seam.boxes.isEmpty());
        // An empty expectation checks only the count of shown locations.
        if (c.shown.isEmpty()) EXPECT_EQ(m_shell.shown.size(), c.rows.size());
        else EXPECT_EQ(m_shell.shown, c.shown);
    }
}

TEST_F(ActionsTest, ClipboardActionsFollowTheSelectionAndTheFocus) {
    CKRGUI& w = window();
    rows(w, {"clip/a.txt", "clip/b.txt"});
    // Cut puts the native paths on the clipboard, joined by newlines, together with the KDE
    // cut-selection format. The busy cursor must be gone again afterwards.
    w.onActCut();
    EXPECT_EQ(m_shell.clipboardText, native("clip/a.txt") + '\n' + native("clip/b.txt"));
    EXPECT_TRUE(m_shell.clipboardFormats.contains("application/x-kde-cutselection"));
    EXPECT_EQ(m_clicks, QStringList({"Cut"}));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // Copy with the text view focused does nothing at all; with the list focused it copies.
    m_shell.clipboardText.clear();
    m_clicks.clear();
    // Offscreen, hasFocus stays false unless the window is active, so it is activated before focus
    // is moved.
    QApplication::setActiveWindow(&w);
    w.viewer()->textView()->setFocus();
    ASSERT_TRUE(waitFor([&] { return !w.tree()->hasFocus(); }));
    w.onActCopy();
    EXPECT_TRUE(m_shell.clipboardText.isEmpty());
    EXPECT_TRUE(m_clicks.isEmpty());
    w.tree()->setFocus();
    ASSERT_TRUE(waitFor([&] { return w.tree()->hasFocus(); }));
    w.onActCopy();
    EXPECT_EQ(m_shell.clipboardText, native("clip/a.txt") + '\n' + native("clip/b.txt"));
    EXPECT_EQ(m_clicks, QStringList({"Copy"}));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // A cancelled folder chooser: nothing copied, no analytics. Nothing selected: only the analytics.
    m_clicks.clear();
    // An empty answer stands for a cancelled chooser.
    m_seam.folderAnswers = {""};
    w.onActCopyToFolder();
    EXPECT_TRUE(m_clicks.isEmpty());
    // The chooser was opened once, with caption 1051, before it was cancelled.
    EXPECT_EQ(m_seam.folderCaptions, QStringList({"1051|%1|%2"}));
    // With no selection, each action still records its click, but nothing is trashed and no
    // chooser opens.
    w.tree()->clearSelection();
    w.onActCut();
    w.onActDelete();
    w.onActMoveToFolder();
    EXPECT_EQ(m_clicks, QStringList({"Cut", "Delete", "Move To"}));
    EXPECT_TRUE(m_shell.trashed.isEmpty());
    EXPECT_EQ(m_seam.folderCaptions.size(), 1);  // no chooser without a selection
}

// Copy-to, move-to and delete on real files; the rows stay until the next search.
TEST_F(ActionsTest, FileOperationsHappenOnRealFiles) {
    // HOME and XDG_DATA_HOME point into a temporary home, so the real shell's trash lands in
    // .local/share/Trash under it.
    TempDir home;
    kr::test::ScopedEnv homeEnv("HOME", home.path().toUtf8());
    kr::test::ScopedEnv dataEnv("XDG_DATA_HOME", home.path().toUtf8() + "/.local/share");
    QDir().mkpath(home.file(".local/share"));
    // The real shell, so copy, move and delete act on disk.
    CShell real;
    setShell(&real);
    // Button 0 answers any confirmation box.
    m_seam.answer = [](QMessageBox& box) { return box.buttons().value(0); };
    CKRGUI& w = window();
    rows(w, {"real/one.txt", "real/two.txt"});
    const QString target = g_root->file("drive_C/target");
    // The two answers are used in order: the first for copy, the second for move.
    m_seam.folderAnswers = {target, g_root->file("drive_C/moved")};
    w.onActCopyToFolder();
    EXPECT_EQ(kr::test::readFile(target + "/one.txt"), "content of real/one.txt");
    EXPECT_TRUE(QFileInfo::exists(native("real/one.txt")));
    // Deselecting the first row leaves only two.txt for the move.
    w.tree()->topLevelItem(0)->setSelected(false);
    w.onActMoveToFolder();
    EXPECT_EQ(kr::test::readFile(g_root->file("drive_C/moved/two.txt")), "content of real/two.txt");
    EXPECT_FALSE(QFileInfo::exists(native("real/two.txt")));
    EXPECT_EQ(w.tree()->topLevelItemCount(), 2);
    EXPECT_EQ(w.tree()->topLevelItem(1)->text(1), native("real"));  // the row keeps its old folder

    // two.txt was moved away; it is written again with new content, so the trash check at the end
    // shows which file was deleted.
    kr::test::writeFile(native("real/two.txt"), "again");
    w.tree()->selectAll();
    w.onActDelete();
    EXPECT_FALSE(QFileInfo::exists(native("real/one.txt")));
    EXPECT_FALSE(QFileInfo::exists(native("real/two.txt")));
    EXPECT_TRUE(QFileInfo::exists(home.file(".local/share/Trash/files/one.txt")));
    EXPECT_EQ(kr::test::readFile(home.file(".local/share/Trash/files/two.txt")), "again");
    EXPECT_EQ(m_clicks, QStringList({"Copy To", "Move To", "Delete"}));
    // Put back before real goes out of scope, so the shell pointer never refers to a destroyed
    // object.
    setShell(&m_shell);
}

TEST_F(ActionsTest, RescanStartsAStoppedServiceOrSendsOnlyAfterTheCheck) {
    CKRGUI& w = window();
    // Each rescan call shows a box; this one carries text 1151.
    w.onActManulUpdate();  // stopped: started, nothing sent
    EXPECT_EQ(m_service.starts.load(), 1);
    EXPECT_TRUE(m_service.commands().isEmpty());
    ASSERT_EQ(m_seam.boxes.size(), 1);
    EXPECT_EQ(m_seam.boxes[0].text, "1151|%1|%2");
    m_service.running = true;
    // While the service reports a check in progress, a rescan sends nothing.
    m_status->status()->checkState = CMemeryShare::StateBusy;
    w.onActManulUpdate();
    EXPECT_TRUE(m_service.commands().isEmpty());
    m_status->status()->checkState = CMemeryShare::StateIdle;
    m_statuses.clear();
    w.onActManulUpdate();
    EXPECT_EQ(m_service.commands(), QList<int>({kr::kServiceReloadConfig}));
    EXPECT_EQ(m_statuses.value(0), "1053|%1|%2");
    // Three calls, three boxes, one each.
    EXPECT_EQ(m_seam.boxes.size(), 3);
    EXPECT_EQ(m_clicks, QStringList({"ManulUpdate", "ManulUpdate", "ManulUpdate"}));
}

// A status block that cannot be opened (its name is longer than the system allows) is never read: nothing is
// sent, as while a check runs, and the box still shows.
TEST_F(ActionsTest, RescanWithoutAStatusBlockSendsNothing) {
    // Set before window(), so the window tries to open this name. The block SetUp created under
    // the earlier name is a different block.
    m_block = "Global\\" + QString(300, u'x');
    CKRGUI& w = window();
    m_service.running = true;
    w.onActManulUpdate();
    EXPECT_TRUE(m_service.commands().isEmpty());
    EXPECT_EQ(m_service.starts.load(), 0);
    ASSERT_EQ(m_seam.boxes.size(), 1);
    EXPECT_EQ(m_seam.boxes[0].text, "1151|%1|%2");
}

TEST_F(ActionsTest, TheServiceSubmenuStartsAndStopsWithTheSpinnerTurning) {
    CKRGUI& w = window();
    // Both menus are looked up by their titles in the current texts.
    QMenu* service = menu(w, kr::gui::kTextMenuService);
    QMenu* index = menu(w, kr::gui::kTextMenuIndex);
    ASSERT_TRUE(service && index);
    // Opening the index menu refreshes the schedule submenu. It stays disabled while the service
    // is stopped.
    emit index->aboutToShow();
    EXPECT_FALSE(w.scheduleMenu()->isEnabled());
    emit service->aboutToShow();
    // Entry data 1 is checked while the service is stopped, and 0 once it runs.
    EXPECT_EQ(checked(service)->data().toInt(), 1);
    // Makes the double's start actually mark the service as running.
    m_service.startRuns = true;
    w.onActSrvCtl(entry(service, 0));
    EXPECT_TRUE(m_service.isRunning());
    EXPECT_EQ(m_clicks, QStringList({"StartService"}));
    emit index->aboutToShow();
    EXPECT_TRUE(w.scheduleMenu()->isEnabled());
    emit service->aboutToShow();
    EXPECT_EQ(checked(service)->data().toInt(), 0);
    // Choosing the state already in force starts nothing, so starts stays at 1.
    w.onActSrvCtl(entry(service, 0));  // the current state again: nothing
    EXPECT_EQ(m_service.starts.load(), 1);

    // No: the running mark comes back.
    entry(service, 1)->setChecked(true);
    m_seam.answer = [](QMessageBox& box) { return box.buttons().value(1); };
    w.onActSrvCtl(entry(service, 1));
    ASSERT_EQ(m_seam.boxes.size(), 1);
    EXPECT_EQ(m_seam.boxes[0].title, "1100|%1|%2");
    EXPECT_EQ(m_seam.boxes[0].text, "1150|%1|%2");
    EXPECT_EQ(checked(service)->data().toInt(), 0);
    EXPECT_EQ(m_service.stops.load(), 0);

    // Yes: stopped in the stop thread, which holds on until the spinner has been seen turning over the window.
    m_seam.answer = nullptr;
    std::atomic<bool> spinning{false};
    // Fires every 5 ms in the GUI thread while the stop runs. It looks for a spinner other than
    // the window's own that is turning while the window is disabled.
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        for (auto* s : w.findChildren<CWaitingSpinnerWidget*>())
            if (s != w.spinner() && s->isSpinning() && !w.isEnabled()) spinning = true;
    });
    probe.start(5);
    // Runs in the stop thread and waits at most 5000 rounds of 2 ms, that is 10 s, for the probe
    // to report.
    m_stopHook = [&] {
        for (int i = 0; i < 5000 && !spinning.load(); ++i) QThread::msleep(2);
    };
    w.onActSrvCtl(entry(service, 1));
    probe.stop();
    EXPECT_TRUE(spinning.load());
    EXPECT_EQ(m_service.stops.load(), 1);
    EXPECT_FALSE(m_service.isRunning());
    EXPECT_EQ(m_clicks.last(), "StopService");
    EXPECT_TRUE(m_statuses.contains("1164|%1|%2"));
    // The status bar ends cleared to a single space.
    EXPECT_EQ(m_statuses.last(), " ");
    EXPECT_TRUE(w.isEnabled());
    // Only the loading's own spinner remains, and the window is enabled again.
    EXPECT_EQ(w.findChildren<CWaitingSpinnerWidget*>().size(), 1);  // the loading's own only
}

TEST_F(ActionsTest, TheScheduleIsStoredAndSentOrTheServiceStarted) {
    // Stored before the window exists, so the menu starts with "4" checked.
    ASSERT_TRUE(kr::setSetting(kr::kSettingIndexUpdateSchedule, "4"));
    CKRGUI& w = window();
    QMenu* schedule = w.scheduleMenu();
    EXPECT_EQ(checked(schedule)->data().toString(), "4");
    // The entry already in force shows no box and records no click.
    w.onActScheduleUpdate(entry(schedule, 4));  // the entry in force: nothing
    EXPECT_TRUE(m_seam.boxes.isEmpty());
    EXPECT_TRUE(m_clicks.isEmpty());

    // "No automatic rescan" asks first; No puts the mark back on the stored entry.
    entry(schedule, 0)->setChecked(true);
    m_seam.answer = [](QMessageBox& box) { return box.buttons().value(1); };
    w.onActScheduleUpdate(entry(schedule, 0));
    ASSERT_EQ(m_seam.boxes.size(), 1);
    EXPECT_EQ(m_seam.boxes[0].text, "1152|%1|%2");
    EXPECT_EQ(checked(schedule)->data().toString(), "4");
    EXPECT_EQ(setting(kr::kSettingIndexUpdateSchedule), "4");
    m_seam.answer = nullptr;

    // Half an hour while running: stored and sent; while stopped: stored and the service started.
    m_service.running = true;
    w.onActScheduleUpdate(entry(schedule, 0.5));
    EXPECT_EQ(setting(kr::kSettingIndexUpdateSchedule), "0.5");
    EXPECT_EQ(m_service.commands(), QList<int>({kr::kServiceSetUpdateTime}));
    m_service.running = false;
    w.onActScheduleUpdate(entry(schedule, 2));
    EXPECT_EQ(setting(kr::kSettingIndexUpdateSchedule), "2");
    EXPECT_EQ(m_service.starts.load(), 1);
    EXPECT_EQ(m_clicks, QStringList({"ScheduleUpdate", "ScheduleUpdate"}));

    // A setting that cannot be stored (a folder stands where config.db was; the program's open connection still
    // reads the file): the marks show the stored entry again and nothing reaches the service.
    const QString config = kr::configDb()->path();
    ASSERT_TRUE(QFile::rename(config, config + ".aside"));
    ASSERT_TRUE(QDir().mkdir(config));
    m_service.running = true;
    entry(schedule, 1)->setChecked(true);
    w.onActScheduleUpdate(entry(schedule, 1));
    EXPECT_EQ(checked(schedule)->data().toString(), "2");
    // Still only the one command sent earlier.
    EXPECT_EQ(m_service.commands().size(), 1);
    ASSERT_TRUE(QDir().rmdir(config));
    ASSERT_TRUE(QFile::rename(config + ".aside", config));
    EXPECT_EQ(setting(kr::kSettingIndexUpdateSchedule), "2");
}

TEST_F(ActionsTest, ChangedFileTypesSetTheFlagAndReloadOrStartTheService) {
    // Reset before the window, so the flag checked after Cancel comes from this test.
    ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "0"));
    CKRGUI& w = window();
    // Cancel: nothing at all.
    w.onActIndexMgr();
    EXPECT_EQ(m_seam.dialogs, QStringList({"CExtMgrDlg"}));
    EXPECT_EQ(setting(kr::kSettingExtChanged), "0");
    EXPECT_TRUE(m_seam.boxes.isEmpty());

    // OK after removing a type: the flag, then the reload command (running) or a start (stopped), box 1054.
    m_seam.dialog = [](QDialog& d) {
        auto& mgr = static_cast<CExtMgrDlg&>(d);
        mgr.list()->setCurrentItem(mgr.list()->topLevelItem(0));
        QMetaObject::invokeMethod(&mgr, "onRemove");
        QMetaObject::invokeMethod(&mgr, "onOK");
        return 0;
    };
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "stopped");
        // Reset on each pass, so the "1" seen afterwards comes from this call.
        ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "0"));
        m_service.running = running;
        m_seam.boxes.clear();
        m_clicks.clear();
        const int starts = m_service.starts.load();
        // The count before the call; the box must be refilled one type shorter.
        const int types = w.typeBox()->count();
        w.onActIndexMgr();
        EXPECT_EQ(setting(kr::kSettingExtChanged), "1");
        if (running) EXPECT_EQ(m_service.commands(), QList<int>({kr::kServiceReloadConfig}));
        else EXPECT_EQ(m_service.starts.load(), starts + 1);
        ASSERT_EQ(m_seam.boxes.size(), 1);
        EXPECT_EQ(m_seam.boxes[0].text, "1054|%1|%2");
        EXPECT_EQ(w.typeBox()->count(), types - 1);  // refilled from the settings
        EXPECT_EQ(m_clicks, QStringList({"IndexMgr"}));
    }
}

TEST_F(ActionsTest, TheSearchTypeClearsTheResultsAndIsStored) {
    CKRGUI& w = window();
    rows(w, {"type/a.txt"});
    // A free-standing action with data 1 stands in for the chosen menu entry.
    QAction phrase;
    phrase.setCheckable(true);
    phrase.setData(1);
    w.onActSearchType(&phrase);
    EXPECT_TRUE(phrase.isChecked());
    EXPECT_EQ(w.matchType(), 1);
    EXPECT_EQ(setting(kr::kSettingMatchType), "1");
    // Choosing a type empties the results and resets the status bar to a single space.
    EXPECT_EQ(w.tree()->topLevelItemCount(), 0);
    EXPECT_EQ(w.statusBar()->currentMessage(), " ");
    phrase.setData(0);
    w.onActSearchType(&phrase);
    EXPECT_EQ(setting(kr::kSettingMatchType), "0");
}

TEST_F(ActionsTest, ALanguageSwitchRestartsByTheAbsolutePathAndARemovedFileDoesNothing) {
    TempDir folder;
    // Two language files, each with an Info name and its own text for 1069.
    kr::test::writeFile(folder.file("English.ini"), "[Info]\nName=English\n1069=Yes\n");
    kr::test::writeFile(folder.file("Deutsch.ini"), "[Info]\nName=Deutsch\n1069=Ja\n");
    CKRGUI& w = window();
    bool restarting = false;
    QObject::connect(&w, &CKRGUI::msgRestarting, [&] { restarting = true; });
    {
        // Scoped so the language ends before useEchoTexts puts the echo texts back.
        CLanguage language(nullptr, "English", folder.path());
        language.makeCurrent();
        const QString before = setting(kr::kSettingLanguage);
        // No file exists for this name: the entry stays checked, the setting is kept, and there is
        // no box or restart.
        QAction gone("Klingon");
        gone.setCheckable(true);
        gone.setChecked(true);
        w.onActLanguage(&gone);
        EXPECT_TRUE(gone.isChecked());
        EXPECT_EQ(setting(kr::kSettingLanguage), before);
        EXPECT_TRUE(m_seam.boxes.isEmpty());
        EXPECT_TRUE(m_seam.started.isEmpty());

        QAction german("Deutsch");
        german.setCheckable(true);
        w.onActLanguage(&german);
        EXPECT_EQ(setting(kr::kSettingLanguage), "Deutsch");
        ASSERT_EQ(m_seam.boxes.size(), 1);
        // The restart box's first button carries the current language's restart-now text.
        EXPECT_EQ(m_seam.boxes[0].buttons.value(0), kr::gui::langText(kr::gui::kTextRestartNow));
        ASSERT_EQ(m_seam.started.size(), 1);
        // The restart passes only the program's absolute path, and msgRestarting is emitted.
        EXPECT_EQ(m_seam.started[0], QStringList({QCoreApplication::applicationFilePath()}));
        EXPECT_TRUE(QFileInfo(m_seam.started[0][0]).isAbsolute());
        EXPECT_TRUE(restarting);
    }
    // Back to echo texts for the tests after this one.
    kr::test::useEchoTexts();
}

// The index folder action end to end: the dialog's choice, the move, IndexPath, the restart and the service.
TEST_F(ActionsTest, MovingTheIndexRestartsTheProgramAndStartsTheService) {
    // The index folder is named Koriva. After the move it lives under the chosen folder with the
    // same name.
    const QString from = g_root->file("moving/Koriva");
    QDir().mkpath(from);
    QFile::copy(g_root->file("idx/C.db"), from + "/C.db");
    ASSERT_TRUE(kr::setSetting(kr::kSettingIndexPath, from));
    CKRGUI& w = window();
    bool restarting = false;
    QObject::connect(&w, &CKRGUI::msgRestarting, [&] { restarting = true; });
    // The dialog's browse is answered with the new folder, and the dialog is then accepted.
    m_seam.dialog = [this](QDialog& d) {
        m_seam.folderAnswers = {g_root->file("moved-here")};
        QMetaObject::invokeMethod(&d, "onBrowse");
        return int(QDialog::Accepted);
    };
    w.onActIndexPath();
    // The move stops the service once, moves C.db, removes the old folder, stores the new
    // IndexPath, starts the service once and restarts, all without a box.
    EXPECT_EQ(setting(kr::kSettingIndexPath), g_root->file("moved-here/Koriva"));
    EXPECT_TRUE(QFileInfo::exists(g_root->file("moved-here/Koriva/C.db")));
    EXPECT_FALSE(QFileInfo::exists(from));
    EXPECT_EQ(m_service.stops.load(), 1);
    EXPECT_EQ(m_service.starts.load(), 1);
    EXPECT_TRUE(restarting);
    EXPECT_EQ(m_seam.started.size(), 1);
    EXPECT_TRUE(m_seam.boxes.isEmpty());

    // A service that ignores the stop: box 1199, the index stays, nothing restarts.
    restarting = false;
    m_seam.started.clear();
    m_service.running = true;
    m_service.ignoreStop = true;
    m_seam.dialog = [this](QDialog& d) {
        m_seam.folderAnswers = {g_root->file("elsewhere")};
        QMetaObject::invokeMethod(&d, "onBrowse");
        return int(QDialog::Accepted);
    };
    w.onActIndexPath();
    ASSERT_EQ(m_seam.boxes.size(), 1);
    // Box 1199 carries the new path, then the current one.
    EXPECT_EQ(m_seam.boxes[0].text,
              "1199|" + g_root->file("elsewhere/Koriva") + '|' + g_root->file("moved-here/Koriva"));
    EXPECT_EQ(setting(kr::kSettingIndexPath), g_root->file("moved-here/Koriva"));
    EXPECT_FALSE(restarting);
    EXPECT_TRUE(m_seam.started.isEmpty());
}

}  // namespace
