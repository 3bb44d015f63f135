// The window's actions on files, on the indexing service and on the settings: the Edit menu's file actions on
// the selected rows (through the shell utilities), the service submenu, rescan and schedule, and the language,
// search type, file types and index folder entries of the Options menu.
#include "common/documents/memeryshare.h"
#include "common/iservicecontrol.h"
#include "common/langtext.h"
#include "common/servicecontrol.h"
#include "common/settings/configdb.h"
#include "gui/dialogs/extmgrdlg.h"
#include "gui/dialogs/indexmover.h"
#include "gui/dialogs/indexpathdlg.h"
#include "gui/dialogs/stopservie.h"
#include "gui/instances/rpcserver.h"
#include "gui/language/language.h"
#include "gui/shell/shellcontextmenu.h"
#include "gui/shell/shellutils.h"
#include "gui/shell/waitingspinnerwidget.h"
#include "gui/viewer/fileviewer.h"
#include "gui/window/analytics.h"
#include "gui/window/krgui.h"
#include "gui/window/treewidget.h"
#include "gui/window/uiseam.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QEventLoop>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QThread>
#include <atomic>
#include <memory>

using namespace kr::gui;

namespace {

// A controller that forwards to the window's own (a test double that any thread may use).
class CServiceForward : public IServiceControl {
public:
    explicit CServiceForward(IServiceControl* target) : m_target(target) {}
    bool isInstalled() override { return m_target->isInstalled(); }
    bool isRunning() override { return m_target->isRunning(); }
    bool start() override { return m_target->start(); }
    bool stop() override { return m_target->stop(); }
    bool sendCommand(int command) override { return m_target->sendCommand(command); }

private:
    IServiceControl* m_target;
};

// A question box without parent: Yes (text 1069) and No (text 1070), No the default and the escape button.
bool askYesNo(QMessageBox::Icon icon, int title, const QString& text) {
    QMessageBox box(icon, langText(title), text, QMessageBox::NoButton, nullptr);
    QPushButton* yes = box.addButton(langText(kTextOk), QMessageBox::YesRole);
    QPushButton* no = box.addButton(langText(kTextCancel), QMessageBox::NoRole);
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    return uiSeam().execBox(box) == yes;
}

void showBox(QMessageBox::Icon icon, int title, const QString& text) {
    QMessageBox box(icon, langText(title), text, QMessageBox::NoButton, nullptr);
    box.addButton(langText(kTextOk), QMessageBox::AcceptRole);
    uiSeam().execBox(box);
}

class CWaitCursor {
public:
    CWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~CWaitCursor() { QApplication::restoreOverrideCursor(); }
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
};

}  // namespace

// ---- file actions ------------------------------------------------------------------------------------------------

QStringList CKRGUI::selectedPaths(QStringList* folders) const {
    QStringList paths;
    for (const QTreeWidgetItem* item : m_tree->selectedItems()) {
        paths.append(CTreeWidget::itemPath(item));
        if (folders) folders->append(item->text(1));
    }
    return paths;
}

void CKRGUI::onActCut() {
    {
        CWaitCursor cursor;
        const QStringList paths = selectedPaths();
        if (!paths.isEmpty()) CopyFilesToClipboard(paths, kClipboardCut);
    }
    sendClick(QStringLiteral("Cut"));
}

void CKRGUI::onActCopy() {
    // Copy belongs to whichever widget has the focus: the text view and the search box copy their own text.
    CWaitCursor cursor;
    if (!m_tree->hasFocus()) return;
    const QStringList paths = selectedPaths();
    if (paths.isEmpty()) return;
    CopyFilesToClipboard(paths, kClipboardCopy);
    sendClick(QStringLiteral("Copy"));
}

void CKRGUI::onActDelete() {
    const QStringList paths = selectedPaths();
    if (!paths.isEmpty()) ShellFileOperation(kShellDelete, paths, QString());
    sendClick(QStringLiteral("Delete"));
}

void CKRGUI::onActExplorer() {
    QStringList folders;
    const QStringList paths = selectedPaths(&folders);
    if (!CShellContextMenu::askManyFiles(paths.size(), nullptr)) return;
    // One file manager window per folder (exact comparison), showing the first selected file of that folder.
    QStringList opened;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        if (opened.contains(folders[i])) continue;
        opened.append(folders[i]);
        ExplorerSelect(paths[i]);
    }
    sendClick(QStringLiteral("Locate"));
}

void CKRGUI::onActCopyToFolder() { copySelectionTo(kTextCopyToCaption, kShellCopy, QStringLiteral("Copy To")); }

void CKRGUI::onActMoveToFolder() { copySelectionTo(kTextMoveToCaption, kShellMove, QStringLiteral("Move To")); }

void CKRGUI::copySelectionTo(int caption, int operation, const QString& label) {
    const QStringList paths = selectedPaths();
    if (!paths.isEmpty()) {
        const QString folder = uiSeam().chooseFolder(this, langText(caption), QStringLiteral("/"));
        if (folder.isEmpty()) return;  // cancelled: no analytics either
        ShellFileOperation(operation, paths, folder);
    }
    sendClick(label);
}

// ---- service control -----------------------------------------------------------------------------------------------

std::unique_ptr<IServiceControl> CKRGUI::newServiceControl() {
    if (m_options.newService) return m_options.newService();
    if (m_options.service) return std::make_unique<CServiceForward>(m_options.service);
    return std::make_unique<CServiceControl>();
}

void CKRGUI::onActManulUpdate() {
    const CMemeryShare block(CMemeryShare::StatusBlock, m_options.statusBlockName.isEmpty()
                                                            ? QStringLiteral("Global\\KR_SMT_INDEX")
                                                            : m_options.statusBlockName);
    if (!m_service->isRunning()) {
        m_service->start();
    } else if (SmtIndexBlock* status = block.status()) {
        // A rescan is asked for only once the consistency pass has finished; without a view nothing is sent.
        if (std::atomic_ref<quint8>(status->checkState).load(std::memory_order_relaxed) ==
            CMemeryShare::StateIdle) {
            statusBar()->showMessage(langText(kTextReloadSending));
            m_service->sendCommand(kr::kServiceReloadConfig);
            statusBar()->showMessage(QStringLiteral(" "));
        }
    }
    onShowMsgBox(kTextRescanStarted);
    sendClick(QStringLiteral("ManulUpdate"));
}

void CKRGUI::onMenuIdxServShow() {
    auto* menu = qobject_cast<QMenu*>(sender());
    if (!menu) return;
    const int current = m_service->isRunning() ? 0 : 1;
    for (QAction* action : menu->actions()) action->setChecked(action->data().toInt() == current);
}

void CKRGUI::onMenuIndexMgrShow() { m_scheduleMenu->setEnabled(m_service->isRunning()); }

void CKRGUI::resetServiceMarks(QAction* action, bool running) {
    if (!action->actionGroup()) return;
    for (QAction* a : action->actionGroup()->actions()) a->setChecked(a->data().toInt() == (running ? 0 : 1));
}

void CKRGUI::onActSrvCtl(QAction* action) {
    const int wanted = action->data().toInt();
    const bool running = m_service->isRunning();
    if (wanted == 0 && !running) {
        m_service->start();
        sendClick(QStringLiteral("StartService"));
        return;
    }
    if (wanted != 1 || !running) return;  // the entry of the current state again
    if (!askYesNo(QMessageBox::Warning, kTextWarningTitle, langText(kTextAskStopService))) {
        resetServiceMarks(action, true);
        return;
    }
    sendClick(QStringLiteral("StopService"));
    CStopServie stopper(newServiceControl());
    auto* spinner = new CWaitingSpinnerWidget(this);
    spinner->applyProgramStyle();
    spinner->start();
    statusBar()->showMessage(langText(kTextStoppingService));
    // The window keeps painting while the thread stops the service; the spinner keeps the user's input out.
    QEventLoop loop;
    connect(&stopper, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    stopper.start(QThread::HighPriority);
    if (!stopper.isFinished()) loop.exec();
    stopper.wait();
    spinner->stop();
    statusBar()->showMessage(QStringLiteral(" "));
    delete spinner;
}

void CKRGUI::onActScheduleUpdate(QAction* action) {
    QString current = QStringLiteral("0");
    kr::getSetting(QString::fromLatin1(kr::kSettingIndexUpdateSchedule), current);
    const QString picked = action->data().toString();
    if (picked == current) return;
    auto restoreMarks = [&] {
        if (!action->actionGroup()) return;
        for (QAction* a : action->actionGroup()->actions()) a->setChecked(a->data().toString() == current);
    };
    // Only switching the automatic rescan off asks first.
    if (picked == QLatin1String("0") && !askYesNo(QMessageBox::Warning, kTextWarningTitle, langText(kTextAskNoSchedule))) {
        restoreMarks();
        return;
    }
    if (!kr::setSetting(QString::fromLatin1(kr::kSettingIndexUpdateSchedule), picked)) {
        // The service would keep its schedule while the menu showed another: show the stored one.
        restoreMarks();
        return;
    }
    if (m_service->isRunning()) m_service->sendCommand(kr::kServiceSetUpdateTime);
    else m_service->start();  // it reads the schedule when it starts
    sendClick(QStringLiteral("ScheduleUpdate"));
}

// ---- settings actions -------------------------------------------------------------------------------------------

void CKRGUI::restartProgram() {
    // The new instance serves hand-overs at once; this one's end then removes nothing of the new one's.
    m_rpcServer->close();
    uiSeam().startDetached(QCoreApplication::applicationFilePath(), {});
    emit msgRestarting();
    QCoreApplication::quit();
}

void CKRGUI::onActLanguage(QAction* action) {
    const QString name = action->text();
    CLanguage* language = CLanguage::current();
    if (!language || !language->load(name)) return;
    kr::setSetting(QString::fromLatin1(kr::kSettingLanguage), name);
    action->setChecked(true);
    QMessageBox box(QMessageBox::Information, langText(kTextMessageTitle), langText(kTextLanguageChanged, {name}),
                    QMessageBox::NoButton, nullptr);
    QPushButton* yes = box.addButton(langText(kTextRestartNow), QMessageBox::YesRole);
    box.addButton(langText(kTextRestartLater), QMessageBox::NoRole);
    if (uiSeam().execBox(box) == yes) restartProgram();
}

void CKRGUI::onActSearchType(QAction* action) {
    action->setChecked(true);
    const QString type = action->data().toString();
    m_matchType = static_cast<int>(type.toUInt());
    m_queryBuilder.setMatchType(m_matchType);
    kr::setSetting(QString::fromLatin1(kr::kSettingMatchType), type);
    // Every result goes, also from an empty list: the user searches again with the new type. stopAll ends the
    // reports of the running search before the list forgets its rows.
    discardResults();
    statusBar()->showMessage(QStringLiteral(" "));
}

void CKRGUI::onActIndexMgr() {
    bool changed = false;
    {
        CExtMgrDlg dialog(this, &changed);
        uiSeam().execDialog(dialog);
    }
    if (!changed) return;
    kr::setSetting(QString::fromLatin1(kr::kSettingExtChanged), QStringLiteral("1"));
    if (m_service->isRunning()) {
        statusBar()->showMessage(langText(kTextReloadSending));
        m_service->sendCommand(kr::kServiceReloadConfig);
        statusBar()->showMessage(QStringLiteral(" "));
    } else {
        m_service->start();  // it reads the settings when it starts
    }
    showBox(QMessageBox::Warning, kTextMessageTitle, langText(kTextTypesChanged));
    onReloadExts();
    sendClick(QStringLiteral("IndexMgr"));
}

void CKRGUI::onActIndexPath() {
    QString folder;
    {
        CIndexPathDlg dialog;
        if (uiSeam().execDialog(dialog) != QDialog::Accepted) return;
        folder = dialog.path();
    }
    constexpr int kMoveProgressSteps = 1000;
    const QString current = CIndexMover::currentFolder();
    // The move runs on a thread of its own under a progress dialog with Cancel; the window's connections are
    // closed on the window's thread.
    CIndexMover mover(*m_service, [this] {
        bool closed = false;
        QMetaObject::invokeMethod(
            this,
            [this, &closed] {
                m_searchMgr->stopAll();
                closed = m_searchMgr->closeAll();
            },
            Qt::BlockingQueuedConnection);
        return closed;
    });
    mover.setTiming(m_options.moveTiming);
    QProgressDialog progress(langText(kTextMovingIndex), langText(kTextCancel), 0, kMoveProgressSteps, this);
    progress.setWindowTitle(langText(kTextIndexFolder));
    progress.setWindowModality(Qt::WindowModal);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.setMinimumDuration(0);
    progress.setValue(0);
    mover.setProgress([&progress](qint64 copied, qint64 total) {
        QMetaObject::invokeMethod(
            &progress,
            [&progress, copied, total] {
                progress.setValue(total > 0 ? int(copied * kMoveProgressSteps / total) : 0);
                progress.setLabelText(QStringLiteral("%1\n%2 / %3").arg(langText(kTextMovingIndex),
                                                                       FormatFileSize(quint64(copied)),
                                                                       FormatFileSize(quint64(total))));
            },
            Qt::QueuedConnection);
    });
    connect(&progress, &QProgressDialog::canceled, &progress, [&mover] { mover.cancel(); });
    CIndexMover::Result result = CIndexMover::Result::Failed;
    QEventLoop loop;
    std::unique_ptr<QThread> worker(QThread::create([&] { result = mover.move(folder); }));
    connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit);
    worker->start();
    loop.exec();
    worker->wait();
    progress.close();
    if (result == CIndexMover::Result::Unchanged) return;
    if (result != CIndexMover::Result::Moved) {
        if (result != CIndexMover::Result::Cancelled)
            showBox(QMessageBox::Warning, kTextErrorTitle, langText(kTextIndexMoveFailed, {folder, current}));
        if (!mover.databasesClosed()) {
            m_service->start();  // in case it ended after the wait; the window goes on as it was
            return;
        }
    }
    // The databases are closed: a new instance loads them from the folder now in force, and the service opens
    // them there.
    m_service->start();
    restartProgram();
}
