/*
 * The main search window: it builds a search bar of query, scope and type boxes, the result tree
 * and a viewer pane that stays hidden, then runs the index loading on the search manager's thread
 * behind a modal spinner and shows the viewer once that thread finishes. The search and loading
 * threads report through the ISearchCallBack methods, which emit queued signals, so their status
 * reaches the widgets on the GUI thread. onSearch turns the boxes into a request through
 * m_queryBuilder, discards everything of the earlier search before starting a new one, and mirrors
 * the builder's history into the query box. A click on a row shows its document unless the same
 * document, query and match type are already shown. A close event starts a timer that ends the
 * process five seconds later if it still runs.
 */
#include "gui/window/krgui.h"

#include "common/langtext.h"
#include "common/log.h"
#include "common/servicecontrol.h"
#include "common/settings/configdb.h"
#include "common/sysutils.h"
#include "gui/dialogs/indexmover.h"
#include "gui/instances/rpcserver.h"
#include "gui/shell/fileiconhelper.h"
#include "gui/shell/waitingspinnerwidget.h"
#include "gui/viewer/fileviewer.h"
#include "gui/viewer/textviewer.h"
#include "gui/window/analytics.h"
#include "gui/window/dpiscale.h"
#include "gui/window/indexindicator.h"
#include "gui/window/startup.h"
#include "gui/window/treewidget.h"
#include "gui/window/uiseam.h"
#include "platform/appfolders.h"
#include "platform/drivetable.h"
#include "platform/process.h"
#include "search/configsearchenv.h"
#include "search/msgloop.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <cstdlib>
#include <omp.h>

using namespace kr::gui;

namespace {

// How long after a close event the process may still run before onCloseTimeout ends it.
constexpr int kCloseTimeoutMs = 5000;
// Longest wait for the service's installer run with -i before the installation is checked again.
constexpr int kInstallTimeoutMs = 60000;
// Percent of the window's width that the result list takes beside the text view: room for the five columns with
// names and folders a person can read, and readable lines in the view.
constexpr int kListShare = 70;
// Row height of the drop-down lists of the boxes that styleBox sets up.
const char kBoxStyle[] = "QComboBox QAbstractItemView::item{height:20px;}";

// Gives every box of the search bar the same scaled height and a drop-down of at most 15 rows; the
// styled delegate lets the style sheet's item height apply to those rows.
void styleBox(QComboBox* box) {
    box->setFixedHeight(scaled(22));
    box->setMaxVisibleItems(15);
    box->setItemDelegate(new QStyledItemDelegate(box));
    box->setStyleSheet(QString::fromLatin1(kBoxStyle));
}

// The caller owns the returned box, which has a single OK button in the accept role.
QMessageBox* informationBox(QWidget* parent, int title, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Information, langText(title), text, QMessageBox::NoButton, parent);
    box->addButton(langText(kTextOk), QMessageBox::AcceptRole);
    return box;
}

void inform(QWidget* parent, int title, const QString& text) {
    std::unique_ptr<QMessageBox> box(informationBox(parent, title, text));
    // The box is run through the UI seam and deleted when inform returns.
    uiSeam().execBox(*box);
}

}  // namespace

// Half the processors plus one, or 0 for two or fewer: 8 processors give 5 threads, 3 give 2, 2
// give 0.
int CKRGUI::openMpTeamSize(int processors) { return processors > 2 ? processors / 2 + 1 : 0; }

CKRGUI::CKRGUI() : CKRGUI(Options{}) {}

CKRGUI::CKRGUI(const Options& options) : QMainWindow(nullptr), m_options(options) {
    // The instance event of the window program: a second window is allowed.
    const bool another = kr::isAnotherInstanceRunning();
    // Tells the index deletion of the command line that this window has the indexes open.
    m_windowMark = kr::gui::takeWindowMark();
    // A team of 0 leaves OpenMP's own thread count alone; otherwise the runtime may also adjust
    // the count dynamically.
    if (const int team = openMpTeamSize(platform::onlineProcessorCount())) {
        omp_set_num_threads(team);
        omp_set_dynamic(1);
    }
    // The search environment built in initUi takes the configuration database by reference, so it
    // is opened here unless it already is.
    if (!kr::configDb()) kr::openConfigDb();
    // Copies left by an index move that never ended; not while another window runs, which may be moving.
    if (!another) CIndexMover::removeInterruptedCopies();
    // A service given in the options is used as it is; otherwise the window owns one in
    // m_ownService, and m_service points at whichever is in use.
    m_service = options.service;
    if (!m_service) {
        m_ownService = std::make_unique<CServiceControl>();
        m_service = m_ownService.get();
    }
    // Order matters: initUi creates the boxes and the search manager, which initIndexService
    // fills, connects to and starts.
    initUi();
    initIndexService();
    // Serves searches handed over by a second instance; waits for its turn while another window serves.
    m_rpcServer = new CRpcServer(this);
    (void)m_rpcServer->start();
    // Has no parent, so the destructor deletes it.
    m_closeTimer = new QTimer;
    m_closeTimer->setSingleShot(true);
}

// Teardown runs in this order: the server first, then the close timer, the text extraction, and
// the search manager last.
CKRGUI::~CKRGUI() {
    delete m_rpcServer;  // no hand-over reaches a window that is going
    m_rpcServer = nullptr;
    delete m_closeTimer;
    // The extraction's worker is cancelled and waited for while the viewer it fills still exists.
    m_viewer->textView()->stopExtraction();
    delete m_searchMgr;  // stops the loading, waits for every search thread, closes the databases
    m_searchMgr = nullptr;
    m_tree->setPathLookup({});
}

// 1024 by 680 at 96 dpi, scaled, and bounded by the free area less 16 by 40: at scale 1 a free
// area of 1280 by 680 leaves 1264 by 640, so the window opens at 1024 by 640.
QSize CKRGUI::startSize() {
    QSize size(scaled(1024), scaled(680));
    // Within the screen's free area (without panels), with room for the frame and the title bar.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize free = screen->availableGeometry().size() - QSize(scaled(16), scaled(40));
        // A screen too small for the margins gives an invalid size and keeps the default.
        if (free.isValid()) size = size.boundedTo(free);
    }
    return size;
}

void CKRGUI::initUi() {
    resize(startSize());
    // Version 1.2 and the edition text; onSearch shows the query in front of this title.
    m_title = QStringLiteral("Koriva Searcher %1.%2 %3").arg(1).arg(2).arg(langText(kTextEdition));
    setWindowTitle(m_title);
    initMenus();

    m_searchBox = new QComboBox(this);
    styleBox(m_searchBox);
    m_searchBox->setEditable(true);
    // The box holds no more entries than the builder's history.
    m_searchBox->setMaxCount(CQueryBuilder::kMaxHistory);
    m_searchBox->setInsertPolicy(QComboBox::NoInsert);  // the history is the query building's, mirrored here
    m_searchBox->lineEdit()->setPlaceholderText(langText(kTextSearchHint));
    m_scopeBox = new QComboBox(this);
    styleBox(m_scopeBox);
    m_scopeBox->setFixedWidth(scaled(65));
    m_typeBox = new QComboBox(this);
    styleBox(m_typeBox);
    m_typeBox->setFixedWidth(scaled(100));
    m_searchButton = new QPushButton(QIcon(QStringLiteral(":/ICO/Resources/find_48.png")), langText(kTextSearchButton), this);
    m_searchButton->setFixedHeight(scaled(22));
    m_searchButton->setFixedWidth(scaled(100));

    auto* bar = new QHBoxLayout;
    bar->addWidget(m_searchBox);
    bar->addWidget(m_scopeBox);
    bar->addWidget(m_typeBox);
    bar->addSpacing(scaled(10));
    bar->addWidget(m_searchButton);
    bar->setSpacing(scaled(5));
    bar->setContentsMargins(0, 0, 0, 0);

    m_tree = new CTreeWidget;
    m_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_tree->setHeaderLabels({langText(kTextColumnName), langText(kTextColumnFolder), langText(kTextColumnType),
                             langText(kTextColumnModified), langText(kTextColumnSize)});
    // Column 4 is the size column; its title is aligned right.
    m_tree->headerItem()->setTextAlignment(4, Qt::AlignRight | Qt::AlignVCenter);
    // The column widths follow the fonts and the list's width (CTreeWidget::fitColumns).

    auto* left = new QWidget;
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setSpacing(0);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->addLayout(bar);
    leftLayout->addWidget(m_tree);

    m_viewerPane = new QWidget;
    auto* paneLayout = new QVBoxLayout(m_viewerPane);
    paneLayout->setSpacing(0);
    paneLayout->setContentsMargins(0, 0, 0, 0);
    m_viewer = new CFileViewer(m_viewerPane);
    paneLayout->addWidget(m_viewer);
    // Stays hidden until onLoadIndexFinish shows it.
    m_viewerPane->hide();

    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setContentsMargins(2, 0, 2, 0);
    m_splitter->addWidget(left);
    m_splitter->addWidget(m_viewerPane);
    // Stretch factors 70 and 30, so the list keeps its share when the window is resized.
    m_splitter->setStretchFactor(0, kListShare);
    m_splitter->setStretchFactor(1, 100 - kListShare);
    setCentralWidget(m_splitter);

    statusBar()->showMessage(langText(kTextStatusStart));

    m_msgLoop = new CMsgLoop(this, this);
    // The loading asks its question without waiting for the answer (which is not used): a blocking call into
    // the GUI thread could wait for ever while the window's destructor waits for the loading.
    auto ask = [this] {
        QMetaObject::invokeMethod(this, &CKRGUI::onAskForStartSrv, Qt::QueuedConnection);
        // Returns false at once; whether the service is started is decided later, on the GUI
        // thread, by onAskForStartSrv.
        return false;
    };
    m_env = std::make_unique<CConfigSearchEnv>(*kr::configDb(), *m_service, ask);
    // Runs on its own thread, started by initIndexService, and reports back through the message
    // loop and this window.
    m_searchMgr = new CSearchMgr(m_msgLoop, m_env.get(), m_options.statusBlockName);
    m_searchMgr->setLoadTiming(m_options.loadTiming);
    m_tree->setSearchMgr(m_searchMgr);

    // Queued, so the search starts, or a box change is handled, after the event that caused it has
    // returned.
    connect(m_msgLoop, &CMsgLoop::msgShowMsgBox, this, &CKRGUI::onShowMsgBox, Qt::QueuedConnection);
    connect(m_searchButton, &QPushButton::clicked, this, &CKRGUI::onSearch, Qt::QueuedConnection);
    connect(statusBar(), &QStatusBar::messageChanged, this, &CKRGUI::onStatusbarChange);
    connect(m_searchBox->lineEdit(), &QLineEdit::textChanged, this, &CKRGUI::onTextEdited);
    // Queued, so the reset to the first type inside onComBoxChange comes back as a separate call
    // instead of re-entering it.
    connect(m_typeBox, &QComboBox::currentIndexChanged, this, &CKRGUI::onComBoxChange, Qt::QueuedConnection);
    connect(m_scopeBox, &QComboBox::currentIndexChanged, this, &CKRGUI::onComBoxChange, Qt::QueuedConnection);
    connect(m_tree, &QTreeWidget::itemClicked, this, &CKRGUI::onItemClicked);
    connect(m_tree, &QTreeWidget::currentItemChanged, this, &CKRGUI::onCrrentItemChanged);
    // setStatus and setStatusbar emit these from worker threads; the queued connection runs the
    // handlers on the GUI thread.
    connect(this, &CKRGUI::msgSetStatus, this, &CKRGUI::onSetStatus, Qt::QueuedConnection);
    connect(this, &CKRGUI::msgSetStatusbar, this, &CKRGUI::onSetStatusbar, Qt::QueuedConnection);
    // Both Enter keys start a search; without auto-repeat, a held key starts only one.
    for (Qt::Key key : {Qt::Key_Enter, Qt::Key_Return}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setAutoRepeat(false);
        connect(shortcut, &QShortcut::activated, this, &CKRGUI::onSearch, Qt::QueuedConnection);
    }
    connect(this, &CKRGUI::msgCheckUpdate, this, qOverload<bool>(&CKRGUI::onActUpdate), Qt::QueuedConnection);
}

// Reads the match type, fills the scope box with all drives and each readable fixed or remote
// drive, fills the type box, installs the service if needed, then starts the loading. It returns
// false without starting anything when the service cannot be installed.
bool CKRGUI::initIndexService() {
    // Starts from "0", which remains unless getSetting replaces it.
    QString matchType = QStringLiteral("0");
    kr::getSetting(QString::fromLatin1(kr::kSettingMatchType), matchType);
    m_matchType = matchType.toInt();
    m_queryBuilder.setMatchType(m_matchType);

    QFileIconProvider icons;
    // Scope entries carry a leading space (" *", " C:"), which selectCommandEntries allows for by
    // matching the end of the text.
    m_scopeBox->addItem(icons.icon(QFileIconProvider::Computer), QStringLiteral(" *"));
    m_scopeBox->setItemData(0, langText(kTextAllDrivesTip), Qt::ToolTipRole);
    for (const platform::DriveInfo& drive : platform::CDriveTable::instance().drives()) {
        if (drive.type != platform::DriveType::Fixed && drive.type != platform::DriveType::Remote) continue;
        const QFileInfo root(drive.root);
        if (!drive.readable || !root.isDir() || !root.isReadable()) continue;
        const QString name = QString(drive.letter) + u':';
        m_scopeBox->addItem(icons.icon(root), u' ' + name);
        m_scopeBox->setItemData(m_scopeBox->count() - 1, langText(kTextDriveTip, {name}), Qt::ToolTipRole);
    }
    onReloadExts();

    if (!m_service->isInstalled()) {
        const QString program = platform::exeDir() + QStringLiteral("/KRService");
        uiSeam().runAndWait(program, {QStringLiteral("-i")}, kInstallTimeoutMs);
    }
    // Checked again after the installer has run or timed out; failing that, no spinner is created
    // and the loading never starts.
    if (!m_service->isInstalled()) {
        inform(nullptr, kTextErrorTitle, langText(kTextServiceNotInstalled));
        return false;
    }
    m_spinner = new CWaitingSpinnerWidget(Qt::ApplicationModal, this, false, true);
    m_spinner->applyProgramStyle();
    // Connected before start, so a loading that finishes quickly still stops the spinner and shows
    // the viewer.
    connect(m_searchMgr, &QThread::finished, m_spinner, &CWaitingSpinnerWidget::stop);
    connect(m_searchMgr, &QThread::finished, this, &CKRGUI::onLoadIndexFinish);
    m_spinner->start();
    m_searchMgr->start(QThread::InheritPriority);
    // Queued, so the update check runs once the start-up has returned to the event loop.
    emit msgCheckUpdate(true);
    return true;
}

// Rebuilds the type box: " *.*" first, then " *" plus each extension from the configuration
// database, and the manage-types entry last, where onComBoxChange looks for it.
void CKRGUI::onReloadExts() {
    const QSignalBlocker blocker(m_typeBox);  // refilling is no choice of the user's
    m_typeBox->clear();
    m_typeBox->addItem(extIcon(QStringLiteral("*")), QStringLiteral(" *.*"));
    m_typeBox->setItemData(0, langText(kTextAllTypesTip), Qt::ToolTipRole);
    QStringList exts;
    if (CConfigDB* config = kr::configDb()) {
        config->reload();
        try {
            config->getExtList(exts, false, false);
        } catch (const CppSQLite3Exception&) {
            exts.clear();
        }
    }
    for (const QString& ext : std::as_const(exts)) {
        m_typeBox->addItem(extIcon(ext), QStringLiteral(" *") + ext);
        m_typeBox->setItemData(m_typeBox->count() - 1, QStringLiteral("%1(%2)").arg(ext, extTypeName(ext)),
                               Qt::ToolTipRole);
    }
    m_typeBox->addItem(langText(kTextManageTypes));
    m_typeBox->setItemData(m_typeBox->count() - 1, langText(kTextManageTypesTip), Qt::ToolTipRole);
    // Signals are still blocked, so choosing the first entry clears no results.
    m_typeBox->setCurrentIndex(0);
}

// ---- ISearchCallBack (search and loading threads) -----------------------------------------------------------

void CKRGUI::addResults(const QList<kr::DocId>& ids) { m_tree->addPendingIds(ids); }

// Runs on a search or loading thread; the signal is queued to onSetStatus.
void CKRGUI::setStatus(const quint32& code) { emit msgSetStatus(code); }

void CKRGUI::setStatusbar(const QString& text) { emit msgSetStatusbar(text); }

// ---- searching --------------------------------------------------------------------------------------------

void CKRGUI::onSearch() {
    m_searchButton->setFocus(Qt::MouseFocusReason);
    // The builder gets the query text, the chosen type and scope, and whether the list already has
    // rows.
    const CQueryBuilder::Request r = m_queryBuilder.prepare(m_searchBox->lineEdit()->text(), m_typeBox->currentText(),
                                                            m_scopeBox->currentText(), m_tree->topLevelItemCount() > 0);
    if (r.outcome == CQueryBuilder::Outcome::TooShort) {
        inform(this, kTextMessageTitle, langText(kTextQueryTooShort, {QString::number(CQueryBuilder::kMinLength)}));
        return;
    }
    // Cleaned queries still go on; the user is only told that characters were removed.
    if (r.charsRemoved) inform(this, kTextMessageTitle, langText(kTextQueryCleaned));
    m_searchBox->lineEdit()->setText(r.shownText);
    setWindowTitle(QStringLiteral("%1 - %2").arg(r.shownText, m_title));
    // Any outcome other than Start ends here, after the box and the title show the builder's text.
    if (r.outcome != CQueryBuilder::Outcome::Start) return;

    // Nothing of an earlier search may become a row of this one: its reports end with stopAll, then the list
    // forgets what it holds, then the new search starts.
    discardResults();
    m_searchMgr->search(r.ftsQuery, r.scope, r.ext);

    // The box shows the query building's history; its own insertion is off.
    const QString shown = m_searchBox->lineEdit()->text();
    {
        const QSignalBlocker boxBlocker(m_searchBox);
        const QSignalBlocker editBlocker(m_searchBox->lineEdit());
        m_searchBox->clear();
        m_searchBox->addItems(m_queryBuilder.history());
        // No history entry is selected; the line edit gets the saved text back.
        m_searchBox->setCurrentIndex(-1);
        m_searchBox->lineEdit()->setText(shown);
    }
    sendClick(QStringLiteral("Go"));
}

// Blocks the boxes' signals, so setting the entries and onSearch's own edits clear nothing;
// returns false when the type or scope is not in the boxes.
bool CKRGUI::searchFromCommand(const QString& text, const QString& scope, const QString& type) {
    const QSignalBlocker editBlocker(m_searchBox->lineEdit());
    const QSignalBlocker typeBlocker(m_typeBox);
    const QSignalBlocker scopeBlocker(m_scopeBox);
    if (!selectCommandEntries(text, scope, type)) return false;
    onSearch();
    sendClick(QStringLiteral("Cmd"));
    return true;
}

// Matches by the end of the entry text: type ".txt" finds " *.txt" and scope "C:" finds " C:"; the
// scope is looked up only once the type is found.
bool CKRGUI::selectCommandEntries(const QString& text, const QString& scope, const QString& type) {
    const QSignalBlocker editBlocker(m_searchBox->lineEdit());
    const QSignalBlocker typeBlocker(m_typeBox);
    const QSignalBlocker scopeBlocker(m_scopeBox);
    m_searchBox->lineEdit()->setText(text);
    const int i = m_typeBox->findText(type, Qt::MatchEndsWith);
    const int j = i < 0 ? -1 : m_scopeBox->findText(scope, Qt::MatchEndsWith);
    if (j < 0) {
        // The box shows a text that was not searched: nothing of the earlier search may stand under it.
        discardResults();
        // The title and the status bar lose the earlier query too.
        setWindowTitle(m_title);
        statusBar()->showMessage(QStringLiteral(" "));
        return false;
    }
    m_typeBox->setCurrentIndex(i);
    m_scopeBox->setCurrentIndex(j);
    return true;
}

// Stops the searches first, so no report of theirs reaches the list after it is cleared; the saved
// status text goes too, so onStatusbarChange cannot bring it back.
void CKRGUI::discardResults() {
    m_searchMgr->stopAll();
    m_viewer->clear();
    // The view is empty: a click on any row shows its document again, the one shown last too.
    m_shownDocId = 0;
    m_shownQuery.clear();
    m_shownMatchType = 0;
    m_tree->clearResults();
    m_statusText.clear();
}

void CKRGUI::clearResults() {
    // An empty list has nothing to discard and its status stays.
    if (m_tree->topLevelItemCount() == 0) return;
    discardResults();
    statusBar()->showMessage(QStringLiteral(" "));
}

void CKRGUI::onTextEdited(const QString&) { clearResults(); }

void CKRGUI::onComBoxChange(int index) {
    // Index -1 comes from a box that was emptied.
    if (index < 0) return;
    // The last type entry opens the index manager instead of filtering; the box goes back to "
    // *.*" first.
    if (sender() == m_typeBox && index == m_typeBox->count() - 1) {
        m_typeBox->setCurrentIndex(0);
        onActIndexMgr();
        return;
    }
    clearResults();
}

// ---- status ------------------------------------------------------------------------------------------------

void CKRGUI::onSetStatus(quint32 code) {
    // Only code 0 acts: the tree shows its pending rows, sorting is turned on, and the current
    // message is kept for onStatusbarChange.
    if (code != 0) return;
    m_tree->onShow();
    m_tree->setSortingEnabled(true);
    m_statusText = statusBar()->currentMessage();
}

void CKRGUI::onSetStatusbar(const QString& text) { statusBar()->showMessage(text); }

void CKRGUI::onStatusbarChange(const QString& text) {
    // When the bar is cleared, for instance after a status tip, the text kept by onSetStatus is
    // shown again.
    if (text.isEmpty() && !m_statusText.isEmpty()) statusBar()->showMessage(m_statusText);
}

// The message id is both the text shown and the settings key: id 57 reads setting "57", and a
// nonzero value suppresses the box from then on, cached in m_suppressedBoxes.
void CKRGUI::onShowMsgBox(qint32 id) {
    if (m_suppressedBoxes.contains(id)) return;
    const QString key = QString::number(id);
    QString value;
    if (kr::getSetting(key, value) && value.toInt() != 0) {
        m_suppressedBoxes.insert(id, true);
        return;
    }
    QMessageBox box(QMessageBox::Warning, langText(kTextWarningTitle), langText(id), QMessageBox::NoButton, this);
    // The box takes ownership of the check box.
    auto* dontShow = new QCheckBox(langText(kTextDontShowAgain));
    box.setCheckBox(dontShow);
    box.addButton(langText(kTextOk), QMessageBox::AcceptRole);
    uiSeam().execBox(box);
    if (dontShow->isChecked()) {
        m_suppressedBoxes.insert(id, true);
        kr::setSetting(key, QStringLiteral("1"));
    }
}

// ---- result list and text view -----------------------------------------------------------------------------

void CKRGUI::onItemClicked(QTreeWidgetItem* item, int) {
    if (!item) return;
    // The document id of the row, stored in column 0 under kDocIdRole.
    const qint64 docid = item->data(0, CTreeWidget::kDocIdRole).toLongLong();
    const QString& query = m_queryBuilder.query();
    // Nothing to do when the view already shows this document for the same query and match type;
    // discardResults resets these, so after a new search any click shows its document.
    if (docid == m_shownDocId && query == m_shownQuery && m_matchType == m_shownMatchType) return;
    m_shownDocId = docid;
    m_shownQuery = query;
    m_shownMatchType = m_matchType;
    QString path;
    // The shown state was updated before the lookup, so a document whose path is not found is not
    // looked up again on the next click until the query, the match type or the row changes.
    if (m_searchMgr->pathOfDocId(docid, path)) m_viewer->showFile(m_matchType == 0, query, path);
}

void CKRGUI::onCrrentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem*) {
    if (current) statusBar()->showMessage(CTreeWidget::itemPath(current));
}

// The snippet of the row under the pointer, or an empty tooltip when there is none; the HTML is
// parsed by a QTextDocument and written out again before it is shown and kept in m_lastTooltip.
void CKRGUI::showTooltip(const QPoint& globalPos) {
    QString html;
    const QTreeWidgetItem* item = m_tree->itemAt(m_tree->viewport()->mapFromGlobal(globalPos));
    if (item) m_searchMgr->snippet(item->data(0, CTreeWidget::kDocIdRole).toLongLong(), m_queryBuilder.ftsQuery(), html);
    QTextDocument doc;
    doc.setHtml(html);
    m_lastTooltip = doc.toHtml();
    QToolTip::showText(globalPos, m_lastTooltip);
}

// ---- loading and service -------------------------------------------------------------------------------------

bool CKRGUI::onAskForStartSrv() {
    // Reached through a queued call from the loading thread; the return value is not read there,
    // and only OK starts the service.
    QMessageBox box(QMessageBox::Warning, langText(kTextWarningTitle), langText(kTextAskStartService),
                    QMessageBox::NoButton, nullptr);
    box.setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    QPushButton* yes = box.addButton(langText(kTextOk), QMessageBox::YesRole);
    box.addButton(langText(kTextCancel), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    if (uiSeam().execBox(box) != yes) return false;
    m_service->start();
    return true;
}

void CKRGUI::onLoadIndexFinish() {
    emit msgLoadIndexInish();
    // Set after the signal is emitted, and the viewer pane is shown here.
    m_indexLoaded = true;
    m_viewerPane->show();
    // The splitter lays the shown pane out by its size hint once the show is handled; after that the list takes
    // its share of the width.
    QMetaObject::invokeMethod(this, [this] {
        const QList<int> sizes = m_splitter->sizes();
        const int width = sizes.value(0) + sizes.value(1);
        // A total width of 1000 gives the list 700 and the viewer 300.
        if (width > 0) m_splitter->setSizes({width * kListShare / 100, width - width * kListShare / 100});
    }, Qt::QueuedConnection);
}

// ---- events and closing --------------------------------------------------------------------------------------

bool CKRGUI::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        // A tooltip over a row of the list shows that row's snippet and is consumed; any other
        // tooltip goes to QMainWindow.
        auto* help = static_cast<QHelpEvent*>(e);
        const QPoint pos = m_tree->viewport()->mapFromGlobal(help->globalPos());
        if (m_tree->viewport()->rect().contains(pos) && m_tree->itemAt(pos)) {
            showTooltip(help->globalPos());
            return true;
        }
    } else if (e->type() == QEvent::Close) {
        // UniqueConnection, so repeated close events add no further connections; each one restarts
        // the timer.
        connect(m_closeTimer, &QTimer::timeout, this, &CKRGUI::onCloseTimeout, Qt::UniqueConnection);
        m_closeTimer->start(kCloseTimeoutMs);
        emit msgClosed();
    }
    // Close events are passed on too, so the window still closes normally.
    return QMainWindow::event(e);
}

void CKRGUI::onCloseTimeout() {
    // The log is flushed first because std::_Exit ends the process without running destructors or
    // exit handlers.
    kr::flushProcessLog();
    std::_Exit(0);
}
