// The menu bar of the main window, its small slots and the indexing indicator; the slots of the file actions,
// the service control, the settings actions and the update check are the window's other parts.
#include "common/iservicecontrol.h"
#include "common/langtext.h"
#include "common/settings/configdb.h"
#include "gui/instances/updatecheck.h"
#include "gui/language/language.h"
#include "gui/viewer/fileviewer.h"
#include "gui/viewer/iviewer.h"
#include "gui/window/dpiscale.h"
#include "gui/window/indexindicator.h"
#include "gui/window/krgui.h"
#include "gui/window/uiseam.h"

#include <QAction>
#include <QActionGroup>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMovie>
#include <QTimer>

using namespace kr::gui;

namespace {

// Describes one menu entry: `text` and `tip` are language text numbers turned into strings by
// langText, and an empty `key` means the entry gets no shortcut.
struct ActionDef {
    int text;
    int tip;  // 0: none
    QKeySequence key;
};

// The action is parented to `parent`, so Qt deletes it with that object. The status tip is set
// only for a non-zero tip, and the shortcut only for a non-empty key.
QAction* makeAction(QObject* parent, const ActionDef& def) {
    auto* action = new QAction(langText(def.text), parent);
    if (def.tip) action->setStatusTip(langText(def.tip));
    if (!def.key.isEmpty()) action->setShortcut(def.key);
    return action;
}

// Builds a checkable entry that the group owns and keeps exclusive. The slots read `data` back to
// learn which entry was picked: onActSearchType and onActScheduleUpdate read it as a string,
// onActSrvCtl as an int.
QAction* groupAction(QActionGroup* group, int text, int tip, const QVariant& data) {
    QAction* action = makeAction(group, {text, tip, {}});
    action->setCheckable(true);
    action->setData(data);
    group->addAction(action);
    return action;
}

// The value starts as the fallback and is handed to getSetting, whose return value is ignored.
QString setting(const char* key, const QString& fallback) {
    QString value = fallback;
    kr::getSetting(QString::fromLatin1(key), value);
    return value;
}

}  // namespace

// Menus appear in the order they are added: File, Edit, View (added by initViewMenu), Options,
// Help. m_service must already be set, because the service marks and the indicator ask it whether
// the service runs.
void CKRGUI::initMenus() {
    // File
    QAction* newSearch = makeAction(this, {kTextNewSearch, kTextNewSearchTip, QKeySequence::New});
    QAction* exit = makeAction(this, {kTextExit, kTextExitTip, QKeySequence::Quit});
    connect(newSearch, &QAction::triggered, this, &CKRGUI::onActNewSearch);
    connect(exit, &QAction::triggered, this, &CKRGUI::onActExit);
    QMenu* file = menuBar()->addMenu(langText(kTextMenuFile));
    file->addAction(newSearch);
    file->addSeparator();
    file->addAction(exit);

    // Edit
    QAction* cut = makeAction(this, {kTextCut, kTextCutTip, QKeySequence::Cut});
    QAction* copy = makeAction(this, {kTextCopy, kTextCopyTip, QKeySequence::Copy});
    // onActCopy also returns unless the result tree has the focus, so copying in the text view or
    // the search box stays with those widgets.
    copy->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    QAction* del = makeAction(this, {kTextDelete, kTextDeleteTip, QKeySequence::Delete});
    QAction* explorer = makeAction(this, {kTextOpenFolder, kTextOpenFolderTip, QKeySequence(QStringLiteral("Ctrl+E"))});
    QAction* copyTo = makeAction(this, {kTextCopyToFolder, kTextCopyToFolderTip, QKeySequence(QStringLiteral("Ctrl+T"))});
    QAction* moveTo = makeAction(this, {kTextMoveToFolder, kTextMoveToFolderTip, QKeySequence(QStringLiteral("Ctrl+M"))});
    connect(cut, &QAction::triggered, this, &CKRGUI::onActCut);
    connect(copy, &QAction::triggered, this, &CKRGUI::onActCopy);
    connect(del, &QAction::triggered, this, &CKRGUI::onActDelete);
    connect(explorer, &QAction::triggered, this, &CKRGUI::onActExplorer);
    connect(copyTo, &QAction::triggered, this, &CKRGUI::onActCopyToFolder);
    connect(moveTo, &QAction::triggered, this, &CKRGUI::onActMoveToFolder);
    QMenu* edit = menuBar()->addMenu(langText(kTextMenuEdit));
    edit->addActions({cut, copy, del});
    edit->addSeparator();
    edit->addActions({explorer, copyTo, moveTo});

    // Called here so that View lands between Edit and Options.
    initViewMenu();

    // Options: search type
    auto* searchType = new QActionGroup(this);
    searchType->setExclusive(true);
    // Data 0 is prefix search and 1 is phrase search. onActSearchType turns this value into
    // m_matchType and stores it as the match type setting.
    QAction* prefix = groupAction(searchType, kTextSearchPrefix, kTextSearchPrefixTip, 0);
    QAction* phrase = groupAction(searchType, kTextSearchPhrase, kTextSearchPhraseTip, 1);
    (setting(kr::kSettingMatchType, QStringLiteral("0")) == QLatin1String("0") ? prefix : phrase)->setChecked(true);
    connect(searchType, &QActionGroup::triggered, this, &CKRGUI::onActSearchType);

    // Options: language
    auto* languageMenu = new QMenu(langText(kTextMenuLanguage), this);
    languageMenu->menuAction()->setStatusTip(langText(kTextMenuLanguageTip));
    auto* languages = new QActionGroup(this);
    languages->setExclusive(true);
    // Without a current language object the submenu stays empty. The entries carry no data,
    // because onActLanguage takes the language name from the entry's text.
    if (CLanguage* language = CLanguage::current()) {
        const QString current = language->name();
        for (const QString& name : language->names()) {
            auto* action = new QAction(name, languages);
            action->setCheckable(true);
            action->setChecked(name == current);
            languageMenu->addAction(action);
        }
    }
    connect(languages, &QActionGroup::triggered, this, &CKRGUI::onActLanguage);

    // Options: index submenu
    auto* indexMenu = new QMenu(langText(kTextMenuIndex), this);
    indexMenu->menuAction()->setStatusTip(langText(kTextMenuIndexTip));
    // The schedule submenu is enabled anew each time the index menu opens, and only while the
    // service runs, since the service can start or stop outside this window.
    connect(indexMenu, &QMenu::aboutToShow, this, &CKRGUI::onMenuIndexMgrShow);
    QAction* fileTypes = makeAction(indexMenu, {kTextFileTypes, kTextFileTypesTip, {}});
    QAction* indexPath = makeAction(indexMenu, {kTextIndexFolder, kTextIndexFolderTip, {}});
    connect(fileTypes, &QAction::triggered, this, &CKRGUI::onActIndexMgr);
    connect(indexPath, &QAction::triggered, this, &CKRGUI::onActIndexPath);
    indexMenu->addActions({fileTypes, indexPath});

    // Parented to indexMenu, so Qt deletes it together with that menu.
    m_scheduleMenu = new QMenu(langText(kTextMenuSchedule), indexMenu);
    m_scheduleMenu->menuAction()->setStatusTip(langText(kTextMenuScheduleTip));
    auto* schedule = new QActionGroup(this);
    schedule->setExclusive(true);
    // Data is the interval in hours: 0, 0.5, 1, 2, 4. The array order is the index that `checked`
    // uses below.
    QAction* scheduleActions[] = {
        groupAction(schedule, kTextScheduleNone, kTextScheduleNoneTip, 0),
        groupAction(schedule, kTextScheduleHalfHour, kTextScheduleHalfHourTip, 0.5),
        groupAction(schedule, kTextScheduleHour, kTextScheduleHourTip, 1),
        groupAction(schedule, kTextScheduleTwoHours, kTextScheduleTwoHoursTip, 2),
        groupAction(schedule, kTextScheduleFourHours, kTextScheduleFourHoursTip, 4),
    };
    for (QAction* action : scheduleActions) m_scheduleMenu->addAction(action);
    // The stored interval picks the entry to mark. If nothing is stored, the fallback "0" marks
    // None.
    const QString hours = setting(kr::kSettingIndexUpdateSchedule, QString::number(0));
    int checked = 0;
    // Exact text match: only the stored string "0.5" selects the half-hour entry.
    if (hours == QString::number(0.5)) {
        checked = 1;
    } else {
        // Any other text goes through toInt. For example, "2" gives 2 and checked = 3, which marks
        // the two-hour entry. A stored "3" or non-numeric text gives 0 and marks None.
        switch (hours.toInt()) {
        case 1: checked = 2; break;
        case 2: checked = 3; break;
        case 4: checked = 4; break;
        default: checked = 0; break;
        }
    }
    scheduleActions[checked]->setChecked(true);
    connect(schedule, &QActionGroup::triggered, this, &CKRGUI::onActScheduleUpdate);
    indexMenu->addSeparator();
    QAction* rescan = makeAction(indexMenu, {kTextRescanNow, kTextRescanNowTip, QKeySequence(QStringLiteral("Alt+U"))});
    connect(rescan, &QAction::triggered, this, &CKRGUI::onActManulUpdate);
    indexMenu->addAction(rescan);
    // The index submenu reads: file types, index folder, separator, rescan, schedule submenu,
    // separator, service submenu.
    indexMenu->addMenu(m_scheduleMenu);
    indexMenu->addSeparator();

    auto* serviceMenu = new QMenu(langText(kTextMenuService), this);
    serviceMenu->menuAction()->setStatusTip(langText(kTextMenuServiceTip));
    // Like the schedule submenu, the running/stopped marks are reset from the service state every
    // time this submenu opens.
    connect(serviceMenu, &QMenu::aboutToShow, this, &CKRGUI::onMenuIdxServShow);
    auto* service = new QActionGroup(this);
    service->setExclusive(true);
    // Data 0 means running and 1 means stopped. onMenuIdxServShow, resetServiceMarks and
    // onActSrvCtl compare against `isRunning() ? 0 : 1`.
    QAction* running = groupAction(service, kTextServiceRunning, kTextServiceRunningTip, 0);
    QAction* stopped = groupAction(service, kTextServiceStopped, kTextServiceStoppedTip, 1);
    serviceMenu->addActions({running, stopped});
    (m_service->isRunning() ? running : stopped)->setChecked(true);
    connect(service, &QActionGroup::triggered, this, &CKRGUI::onActSrvCtl);
    indexMenu->addMenu(serviceMenu);

    QMenu* options = menuBar()->addMenu(langText(kTextMenuOptions));
    options->addActions({prefix, phrase});
    options->addSeparator();
    options->addMenu(indexMenu);
    options->addSeparator();
    options->addMenu(languageMenu);

    // Help
    QAction* update = makeAction(this, {kTextCheckUpdate, kTextCheckUpdateTip, QKeySequence(QStringLiteral("Ctrl+U"))});
    QAction* cmdHelp = makeAction(this, {kTextCmdHelp, kTextCmdHelpTip, QKeySequence::HelpContents});
    QAction* forum = makeAction(this, {kTextForum, kTextForumTip, QKeySequence(QStringLiteral("Alt+S"))});
    QAction* about = makeAction(this, {kTextAbout, kTextAboutTip, QKeySequence::WhatsThis});
    // qOverload<> selects the onActUpdate overload without arguments, which runs the check with
    // silent = false.
    connect(update, &QAction::triggered, this, qOverload<>(&CKRGUI::onActUpdate));
    connect(cmdHelp, &QAction::triggered, this, &CKRGUI::onActCmdHelp);
    connect(forum, &QAction::triggered, this, &CKRGUI::onActHelp);
    connect(about, &QAction::triggered, this, &CKRGUI::onActAbout);
    // Without an update server there is nothing to check and no forum to open.
    const bool updateServer = CUpdateCheck::configured().hasHost();
    update->setEnabled(updateServer);
    forum->setEnabled(updateServer);
    QMenu* help = menuBar()->addMenu(langText(kTextMenuHelp));
    help->addActions({update, cmdHelp, forum, about});

    // Runs last, so the indicator's corner widget is added after the menu bar is complete.
    initIndicator();
}

void CKRGUI::initViewMenu() {
    // zoom(1) enlarges, zoom(-1) shrinks and zoom(0) resets; the slots below pass exactly these
    // values.
    QAction* zoomIn = makeAction(this, {kTextZoomIn, kTextZoomInTip, QKeySequence(Qt::CTRL | Qt::Key_Up)});
    QAction* zoomOut = makeAction(this, {kTextZoomOut, kTextZoomOutTip, QKeySequence(Qt::CTRL | Qt::Key_Down)});
    QAction* zoomReset = makeAction(this, {kTextZoomReset, kTextZoomResetTip, QKeySequence(QStringLiteral("Ctrl+O"))});
    QAction* wrap = makeAction(this, {kTextWrapLines, 0, {}});
    wrap->setCheckable(true);
    connect(zoomIn, &QAction::triggered, this, &CKRGUI::onActZoomIn);
    connect(zoomOut, &QAction::triggered, this, &CKRGUI::onActZoomOut);
    connect(zoomReset, &QAction::triggered, this, &CKRGUI::onActZoomReset);
    QMenu* view = menuBar()->addMenu(langText(kTextMenuView));
    view->addActions({zoomIn, zoomOut, zoomReset});
    view->addSeparator();
    view->addAction(wrap);
    // Marked before the toggled connection exists, so the initial state neither writes the setting
    // nor calls onActWrap. A missing setting defaults to "1", which turns wrapping on.
    wrap->setChecked(setting(kr::kSettingWrapMode, QStringLiteral("1")).toUInt() == 1);
    connect(wrap, &QAction::toggled, this, &CKRGUI::onActWrap);
}

void CKRGUI::initIndicator() {
    auto* movie = new QMovie(QStringLiteral(":/ICO/Resources/busy.gif"));  // runs for the process's life
    // Every frame is kept in memory, so the looping animation is not decoded from the resource
    // again on each pass.
    movie->setCacheMode(QMovie::CacheAll);
    movie->start();
    const int side = scaled(16);
    // Each label has a transparent background, so the menu bar shows through. A label gets a
    // pixmap only when an icon path is given; the busy label shows the movie instead.
    auto makeLabel = [side](const QString& icon, int tip) {
        auto* label = new QLabel;
        label->setStyleSheet(QStringLiteral("background-color:transparent"));
        if (!icon.isEmpty()) label->setPixmap(QIcon(icon).pixmap(side, side, QIcon::Normal, QIcon::Off));
        label->setToolTip(langText(tip));
        return label;
    };
    m_stopLabel = makeLabel(QStringLiteral(":/ICO/Resources/stop_32.png"), kTextIndicatorStopped);
    // At start only the idle image is visible; applyIndicator switches the images later.
    m_stopLabel->hide();
    m_idleLabel = makeLabel(QStringLiteral(":/ICO/Resources/finish.ico"), kTextIndicatorIdle);
    m_busyLabel = makeLabel(QString(), kTextIndicatorBusy);
    m_busyLabel->setMovie(movie);
    m_busyLabel->hide();
    m_busyLabel->setContentsMargins(0, scaled(3), 0, 0);

    auto* layout = new QVBoxLayout;
    // The three labels share one place in the menu bar's top-right corner, and applyIndicator
    // keeps exactly one of them visible.
    for (QLabel* label : {m_idleLabel, m_busyLabel, m_stopLabel}) layout->addWidget(label, 0, Qt::AlignCenter);
    layout->setContentsMargins(0, scaled(2), scaled(5), 0);
    auto* corner = new QWidget;
    corner->setLayout(layout);
    menuBar()->setCornerWidget(corner, Qt::TopRightCorner);

    // Empty status block names and empty processor measures in the options mean the real ones, as
    // the header's Options describe.
    m_indicator = std::make_unique<CIndexIndicator>(m_service, m_options.statusBlockName, m_options.cpuUsage);
    // The timer is parented to the window, so it stops when the window is destroyed. Every kTickMs
    // milliseconds it polls the indicator.
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &CKRGUI::onAutoSyncIndexStat);
    timer->start(CIndexIndicator::kTickMs);
}

void CKRGUI::onAutoSyncIndexStat() {
    // The labels are updated only on ticks where tick() returns true.
    if (m_indicator->tick()) applyIndicator();
}

void CKRGUI::applyIndicator() {
    const CIndexIndicator::Image image = m_indicator->image();
    // Each of the three image values shows its own label and hides the other two.
    m_idleLabel->setVisible(image == CIndexIndicator::Image::Idle);
    m_busyLabel->setVisible(image == CIndexIndicator::Image::Busy);
    m_stopLabel->setVisible(image == CIndexIndicator::Image::Stopped);
}

// ---- small slots -------------------------------------------------------------------------------------------------

void CKRGUI::onActNewSearch() {
    // Another window: this program again, by its absolute path, detached.
    uiSeam().startDetached(QCoreApplication::applicationFilePath(), {});
}

// Goes through the window's normal close, the same as closing it from the title bar.
void CKRGUI::onActExit() { close(); }

// Zoom acts on the viewer inside the file viewer pane.
void CKRGUI::onActZoomIn() { m_viewer->viewer()->zoom(1); }
void CKRGUI::onActZoomOut() { m_viewer->viewer()->zoom(-1); }
void CKRGUI::onActZoomReset() { m_viewer->viewer()->zoom(0); }

void CKRGUI::onActWrap(bool on) {
    // Stores "1" or "0", which initViewMenu reads back on the next start.
    kr::setSetting(QString::fromLatin1(kr::kSettingWrapMode), on ? QStringLiteral("1") : QStringLiteral("0"));
    m_viewer->viewer()->setWrapMode(on ? 1 : 0);
}

namespace {

// The program as a command line names it: the path it runs from (the installed program lies outside the search
// path), quoted when it holds a blank.
QString programCommand() {
    const QString path = QCoreApplication::applicationFilePath();
    // Quoted so a path with a blank stays one word on a command line. For example, C:/Program
    // Files/App/app.exe becomes "C:/Program Files/App/app.exe".
    return path.contains(u' ') ? QStringLiteral("\"%1\"").arg(path) : path;
}

}  // namespace

// The slot is static, so the box has no parent window. Each switch line pairs a switch with its
// language text. The examples line has three %1 markers, and arg fills all of them with the
// program command.
void CKRGUI::onActCmdHelp() {
    QString message = langText(kTextCmdUsage) + QStringLiteral("\n\t") + langText(kTextCmdSyntax) +
                      QStringLiteral("\n\n") + QStringLiteral("\t/? ") + langText(kTextCmdHelpSwitch) +
                      QStringLiteral("\n") + QStringLiteral("\t/s ") + langText(kTextCmdSearchSwitch) +
                      QStringLiteral("\n") + QStringLiteral("\t/d ") + langText(kTextCmdDriveSwitch) +
                      QStringLiteral("\n") + QStringLiteral("\t/e ") + langText(kTextCmdTypeSwitch) +
                      QStringLiteral("\n\n") + langText(kTextCmdExamples) + QStringLiteral("\n") +
                      QStringLiteral("\t1 %1 /s girls\n\t2 %1 /s girls /d D:\n\t3 %1 /s girls /d D: /e docx\n")
                          .arg(programCommand());
    QMessageBox box(QMessageBox::NoIcon, langText(kTextCmdHelpTitle), message, QMessageBox::NoButton, nullptr);
    box.addButton(langText(kTextOk), QMessageBox::AcceptRole);
    uiSeam().execBox(box);
}

void CKRGUI::onActOption() {}  // declared for the slot list; no entry reaches it
