// The one main window of the search program: search bar (search box with history, scope box, type box, search
// button), result list and document text side by side, status bar, menus with the indexing indicator. It loads
// every drive's index under a busy spinner, wires the search core to the widgets, and implements ISearchCallBack,
// through which the search threads hand identifiers and status texts to it.
// It serves the searches a second instance hands over (CRpcServer, gui/instances/rpcserver.h).
//
// The window holds no search state of its own beyond what the Parts name: the query building (CQueryBuilder),
// the search core (CSearchMgr), the row feeder (inside CTreeWidget) and the indicator (CIndexIndicator) are plain
// classes it drives. Boxes, menus and program starts go through the seam of gui/window/uiseam.h.
//
// Threads: GUI thread, except the three ISearchCallBack operations (search and loading threads), which only hand
// data over (an append under the result list's lock, queued signals). The window never starts or stops a search
// while it holds that lock.
#pragma once

#include "gui/dialogs/indexmover.h"
#include "search/querybuilder.h"
#include "search/searchcallback.h"
#include "search/searchmgr.h"

#include <QMainWindow>
#include <QMap>
#include <functional>
#include <memory>

namespace platform {
class CFileLock;
}

class CFileViewer;
class CIndexIndicator;
class CMsgLoop;
class CRpcServer;
class CTreeWidget;
class CWaitingSpinnerWidget;
class IServiceControl;
class ISearchEnv;
class QAction;
class QSplitter;
class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QTimer;
class QTreeWidgetItem;
class QWidget;

class CKRGUI : public QMainWindow, public ISearchCallBack {
    Q_OBJECT
public:
    struct Options {
        IServiceControl* service = nullptr;  // not owned; null: the system's service controller
        QString statusBlockName;             // "" : the real status block (tests give their own)
        CSearchMgr::LoadTiming loadTiming;
        std::function<int(const QString&)> cpuUsage;  // indicator's processor measure; empty: the real one
        // A controller of its own for the thread that stops the service; empty: one over `service` when that is
        // given, else the system's.
        std::function<std::unique_ptr<IServiceControl>()> newService;
        CIndexMover::Timing moveTiming;  // the index move's wait for the service
    };

    CKRGUI();
    explicit CKRGUI(const Options& options);
    // Cancels the text extraction and waits for it, then destroys the search manager (which stops the loading
    // and waits for its threads).
    ~CKRGUI() override;

    // A search given on the command line or handed over by another instance: the text goes into the search box,
    // the first type and scope entries ending with type and scope are chosen (with the boxes' signals blocked,
    // so nothing clears the search it starts), and the search runs. False, without a search, when no entry fits.
    bool searchFromCommand(const QString& text, const QString& scope, const QString& type);
    // The first steps of searchFromCommand, without the search: the text goes into the search box and the entries
    // are chosen; false when no entry fits, and then the results, the text view and the title of the earlier
    // search are cleared. A search handed over while the indexes load is answered from it.
    bool selectCommandEntries(const QString& text, const QString& scope, const QString& type);

    bool indexLoaded() const { return m_indexLoaded; }
    const QString& title() const { return m_title; }
    const QString& statusText() const { return m_statusText; }
    const QString& lastTooltip() const { return m_lastTooltip; }
    int matchType() const { return m_matchType; }
    const CQueryBuilder& queryBuilder() const { return m_queryBuilder; }

    CTreeWidget* tree() const { return m_tree; }
    CFileViewer* viewer() const { return m_viewer; }
    QWidget* viewerPane() const { return m_viewerPane; }
    QComboBox* searchBox() const { return m_searchBox; }
    QComboBox* scopeBox() const { return m_scopeBox; }
    QComboBox* typeBox() const { return m_typeBox; }
    QPushButton* searchButton() const { return m_searchButton; }
    CSearchMgr* searchMgr() const { return m_searchMgr; }
    CRpcServer* rpcServer() const { return m_rpcServer; }
    QLabel* busyLabel() const { return m_busyLabel; }
    QLabel* idleLabel() const { return m_idleLabel; }
    QLabel* stopLabel() const { return m_stopLabel; }
    QMenu* scheduleMenu() const { return m_scheduleMenu; }
    CWaitingSpinnerWidget* spinner() const { return m_spinner; }

    // ISearchCallBack.
    void addResults(const QList<kr::DocId>& ids) override;
    void setStatus(const quint32& code) override;
    void setStatusbar(const QString& text) override;

    // The OpenMP team of the window's parallel loops: processors / 2 + 1 above two processors, else 0 (the
    // runtime's default stays).
    static int openMpTeamSize(int processors);
    // The window's first size: 1024 x 680 at 96 dpi, scaled, within the primary screen's free area.
    static QSize startSize();

signals:
    void msgLoadIndexInish();
    void msgCheckUpdate(bool silent);
    void msgSetStatus(quint32 code);
    void msgSetStatusbar(const QString& text);
    // The window was asked to close (main's wait for the loading ends on it).
    void msgClosed();
    // The program is about to quit for a restart (a new instance has been started).
    void msgRestarting();

public slots:
    void onSearch();
    void onReloadExts();
    void onLoadIndexFinish();
    void onAutoSyncIndexStat();
    void onCloseTimeout();
    bool onAskForStartSrv();
    void onSetStatus(quint32 code);
    void onShowMsgBox(qint32 id);
    void onSetStatusbar(const QString& text);
    void onStatusbarChange(const QString& text);
    void onComBoxChange(int index);
    void onTextEdited(const QString& text);
    void onItemClicked(QTreeWidgetItem* item, int column);
    void onCrrentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    // Service and index menus; their work comes with the service control of the window.
    void onMenuIdxServShow();
    void onMenuIndexMgrShow();
    void onActNewSearch();
    void onActExit();
    // File actions on the selected rows.
    void onActCut();
    void onActCopy();
    void onActExplorer();
    void onActDelete();
    void onActMoveToFolder();
    void onActCopyToFolder();
    void initViewMenu();
    void onActWrap(bool on);
    void onActZoomIn();
    void onActZoomOut();
    void onActZoomReset();
    // Settings actions.
    void onActOption();
    void onActIndexMgr();
    void onActIndexPath();
    void onActManulUpdate();
    void onActSrvCtl(QAction* action);
    void onActLanguage(QAction* action);
    void onActSearchType(QAction* action);
    void onActScheduleUpdate(QAction* action);
    // Update check and about box.
    void onActHelp();
    void onActAbout();
    static void onActCmdHelp();
    void onActUpdate(bool silent);
    void onActUpdate() { onActUpdate(false); }

protected:
    bool event(QEvent* e) override;

private:
    void initUi();
    bool initIndexService();
    void initMenus();
    void initIndicator();
    void clearResults();
    // Stops the search and forgets its rows, its status text and the document shown (the view is emptied).
    void discardResults();
    void showTooltip(const QPoint& globalPos);
    void applyIndicator();
    // Starts this program anew (its own executable by absolute path, detached) and quits this one. The hand-over
    // server is closed first, so the new instance can take its name.
    void restartProgram();
    std::unique_ptr<IServiceControl> newServiceControl();
    void resetServiceMarks(QAction* action, bool running);
    // Copy-to and move-to: the chooser's caption text, the shell operation, the analytics label.
    void copySelectionTo(int caption, int operation, const QString& label);
    // The paths and the folder texts of the selected rows, in selection order.
    QStringList selectedPaths(QStringList* folders = nullptr) const;

    bool m_indexLoaded = false;
    QTimer* m_closeTimer = nullptr;
    CMsgLoop* m_msgLoop = nullptr;
    CSearchMgr* m_searchMgr = nullptr;
    CRpcServer* m_rpcServer = nullptr;  // the search hand-over from a second instance (child)
    QComboBox* m_typeBox = nullptr;
    QComboBox* m_scopeBox = nullptr;
    QComboBox* m_searchBox = nullptr;
    QPushButton* m_searchButton = nullptr;
    QLabel* m_busyLabel = nullptr;
    QLabel* m_idleLabel = nullptr;
    QLabel* m_stopLabel = nullptr;
    CTreeWidget* m_tree = nullptr;
    CFileViewer* m_viewer = nullptr;
    QWidget* m_viewerPane = nullptr;
    QSplitter* m_splitter = nullptr;
    QMenu* m_scheduleMenu = nullptr;
    int m_matchType = 0;
    QString m_statusText;
    QString m_title;
    QMap<qint32, bool> m_suppressedBoxes;

    qint64 m_shownDocId = 0;
    QString m_shownQuery;
    int m_shownMatchType = 0;
    QString m_lastTooltip;

    std::unique_ptr<platform::CFileLock> m_windowMark;  // held while the window lives (see takeWindowMark)
    Options m_options;
    std::unique_ptr<IServiceControl> m_ownService;  // when the window made its own
    IServiceControl* m_service = nullptr;
    std::unique_ptr<ISearchEnv> m_env;
    std::unique_ptr<CIndexIndicator> m_indicator;
    CQueryBuilder m_queryBuilder;
    CWaitingSpinnerWidget* m_spinner = nullptr;
};
