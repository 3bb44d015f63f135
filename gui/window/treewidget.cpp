/*
 * Shows search results as rows of a five-column list, built on the GUI thread from document
 * identifiers that search threads queue through addPendingIds. A CRowFeeder holds the waiting
 * identifiers and calls back into the list through three hooks: makeItem builds a row,
 * topLevelItemCount counts rows and addTopLevelItems appends a block. The show tick calls the
 * feeder's show. The generation tick builds rows until the feeder stops generating. Scrolling
 * toward the end asks the feeder for one more block. Each file action, drag and double click works
 * on itemPath of a row.
 */
#include "gui/window/treewidget.h"

#include "common/langtext.h"
#include "common/sysutils.h"
#include "gui/shell/fileiconhelper.h"
#include "gui/shell/shell.h"
#include "gui/shell/shellcontextmenu.h"
#include "gui/shell/shellutils.h"
#include "gui/window/analytics.h"
#include "gui/window/columnwidths.h"
#include "platform/paths.h"
#include "search/searchmgr.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDrag>
#include <QFileInfo>
#include <QHeaderView>
#include <QMimeData>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QUrl>

using namespace kr::gui;

namespace {

// A result row: the Modified and Size columns sort by the time and the byte count behind their texts.
class CResultItem : public QTreeWidgetItem {
public:
    explicit CResultItem(const QStringList& texts) : QTreeWidgetItem(texts, 0) {}
    // The column comes from the owning list, or 0 when the item is not in one yet. Modified and
    // Size compare the numbers under kSortKeyRole; equal numbers, such as two files of the same
    // size, fall through to the base text comparison.
    bool operator<(const QTreeWidgetItem& other) const override {
        const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        if (column == CTreeWidget::kModifiedColumn || column == CTreeWidget::kSizeColumn) {
            const qint64 mine = data(column, CTreeWidget::kSortKeyRole).toLongLong();
            const qint64 theirs = other.data(column, CTreeWidget::kSortKeyRole).toLongLong();
            if (mine != theirs) return mine < theirs;
        }
        return QTreeWidgetItem::operator<(other);
    }
};

}  // namespace

CTreeWidget::CTreeWidget(QWidget* parent)
    : QTreeWidget(parent),
      m_scrollBar(verticalScrollBar()),
      m_showTimer(new QTimer(this)),
      m_genTimer(new QTimer(this)),
      m_feeder(CRowFeeder::Sink{[this](kr::DocId id) { return makeItem(id); }, [this] { return topLevelItemCount(); },
                                [this](const QList<QTreeWidgetItem*>& rows) { addTopLevelItems(rows); }}) {
    setIndentation(0);
    setUniformRowHeights(true);
    setRootIsDecorated(false);
    // The sort indicator is set to the name column, ascending, and sorting is then left off, so
    // blocks of rows are appended in arrival order.
    sortByColumn(0, Qt::AscendingOrder);
    setSortingEnabled(false);
    m_showTimer->setInterval(CRowFeeder::kShowIntervalMs);
    m_genTimer->setInterval(CRowFeeder::kGenIntervalMs);
    connect(m_showTimer, &QTimer::timeout, this, &CTreeWidget::onShow);
    connect(m_genTimer, &QTimer::timeout, this, qOverload<>(&CTreeWidget::onGenItems));
    m_showTimer->start();
    m_genTimer->start();
    // The connection is queued, so the slot runs from the event loop after the scroll bar has
    // finished its change; the rows it adds then alter the range outside the signal.
    connect(m_scrollBar, &QScrollBar::valueChanged, this, &CTreeWidget::onSliderChanged, Qt::QueuedConnection);
    connect(this, &QTreeWidget::itemDoubleClicked, this, &CTreeWidget::onItemDoubleClicked);
    // A section resized while a mouse button is down is the user dragging its edge; the header's own resizes (the
    // last section stretching with the list) are not.
    connect(header(), &QHeaderView::sectionResized, this, [this] {
        // m_fitting leaves out the widths fitColumns sets itself, so a fit during a window resize
        // made with the mouse down does not count as the user's.
        if (!m_fitting && QApplication::mouseButtons() != Qt::NoButton) m_userSizedColumns = true;
    });
}

void CTreeWidget::fitColumns() {
    // The widths are fitted only with exactly five columns and a laid-out viewport. Once the user
    // has sized a column they are left alone, since clearResults does not reset the flag.
    if (m_userSizedColumns || columnCount() != 5 || viewport()->width() <= 0) return;
    QStringList titles;
    for (int i = 0; i < 5; ++i) titles.append(headerItem()->text(i));
    // The view's icon size is used when set, else the style's small icon size.
    const int icon = iconSize().isValid() ? iconSize().width() : style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    // The width with the vertical scroll bar shown, as it is once the rows fill the list.
    const int scrollBar = m_scrollBar->isVisible() ? 0 : style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    const QList<int> widths = kr::gui::resultColumnWidths(fontMetrics(), header()->fontMetrics(), titles, icon,
                                                          viewport()->width() - scrollBar);
    // The flag stays raised around the five setColumnWidth calls so the sectionResized handler
    // ignores them.
    m_fitting = true;
    for (int i = 0; i < 5; ++i) setColumnWidth(i, widths.at(i));
    m_fitting = false;
}

void CTreeWidget::resizeEvent(QResizeEvent* event) {
    // The base handler runs first so the viewport width read by fitColumns is already the new one.
    QTreeWidget::resizeEvent(event);
    fitColumns();
}

CTreeWidget::~CTreeWidget() = default;

void CTreeWidget::setSearchMgr(CSearchMgr* mgr) {
    // The manager pointer is copied into the lambda. A null manager makes every lookup fail, so
    // makeItem then returns null for every identifier.
    m_lookup = [mgr](kr::DocId id, QString& path) { return mgr && mgr->pathOfDocId(id, path); };
}

void CTreeWidget::setPathLookup(std::function<bool(kr::DocId, QString&)> lookup) { m_lookup = std::move(lookup); }

void CTreeWidget::addPendingIds(const QList<kr::DocId>& ids) {
    // The first rows of a search show at once; the ticks bring the rest.
    if (m_feeder.addPendingIds(ids))
        QMetaObject::invokeMethod(this, [this] { m_feeder.firstBlock(); }, Qt::QueuedConnection);
}

void CTreeWidget::clearResults() {
    m_feeder.clear();
    // The drag list is cleared before clear() deletes the items it points to.
    m_dragItems.clear();
    clear();
    setSortingEnabled(false);
    // The generation tick is restarted because syncGenTimer stops it once the previous search
    // finished generating.
    m_genTimer->start(CRowFeeder::kGenIntervalMs);
    kr::emptyWorkingSet();
}

void CTreeWidget::onShow() { m_feeder.show(); }

void CTreeWidget::onGenItems(int n) {
    // An n of -1 is the timer tick, which does nothing when the feeder has nothing to generate.
    if (n == -1 && !m_feeder.generating()) return;
    const int built = m_feeder.genItems(n);
    syncGenTimer();
    // A positive request that built no row, because all its files were gone, asks lookAgain so the
    // scroll position is judged again.
    if (n > 0 && built == 0) lookAgain();
}

void CTreeWidget::syncGenTimer() {
    // The timer is only stopped here; clearResults starts it again.
    if (!m_feeder.generating()) m_genTimer->stop();
}

void CTreeWidget::onSliderChanged(int value) {
    if (!m_feeder.wantsMore(value, m_scrollBar->maximum())) return;
    const bool sorting = isSortingEnabled();
    // Sorting is off while the feeder appends, so the block goes in at the end. Turning sorting
    // back on re-sorts the list once.
    setSortingEnabled(false);
    // The row count is taken before the load, so a load that added no row can be told apart.
    const int rows = topLevelItemCount();
    const bool loaded = m_feeder.onScroll(value, m_scrollBar->maximum());
    if (sorting) setSortingEnabled(true);
    syncGenTimer();
    if (loaded && topLevelItemCount() == rows) lookAgain();
}

void CTreeWidget::lookAgain() {
    // One scroll loads one block. Only a load that added no row (its files were gone) leaves the range as it was,
    // and then no scroll comes to ask again: the position is judged once more, so waiting identifiers still become
    // rows while the end is in view.
    QMetaObject::invokeMethod(
        this, [this] { if (!m_feeder.generating()) onSliderChanged(m_scrollBar->value()); }, Qt::QueuedConnection);
}

QString CTreeWidget::rowPath(const QString& folder, const QString& name) {
    // For example, folder "/" and name "a.txt" give "/a.txt", and folder "/home/u" gives
    // "/home/u/a.txt".
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

QString CTreeWidget::itemPath(const QTreeWidgetItem* item) {
    // Column 1 holds the folder and column 0 the name; a null item gives an empty string.
    return item ? rowPath(item->text(1), item->text(0)) : QString();
}

QStringList CTreeWidget::selectedPaths() const {
    QStringList paths;
    for (const QTreeWidgetItem* item : selectedItems()) paths.append(itemPath(item));
    return paths;
}

QTreeWidgetItem* CTreeWidget::makeItem(kr::DocId docid) {
    QString path;
    // Each failure returns null. A missing lookup, an unknown identifier or an empty path all give
    // no row.
    if (!m_lookup || !m_lookup(docid, path) || path.isEmpty()) return nullptr;
    const QString native = platform::toNativePath(path);
    if (native.isEmpty()) return nullptr;
    const QFileInfo info(native);
    // Vanished files and folders get no row.
    if (!info.exists() || info.isDir()) return nullptr;
    QString folder = info.absolutePath();
    // The texts are in column order: name, folder, type, local modified time and formatted size.
    // The type name and icon come from the stored path, not the native one.
    const QStringList texts{info.fileName(), folder, CFileIconHelper::instance().typeName(path),
                            info.lastModified().toLocalTime().toString(QStringLiteral("yyyy/MM/dd  hh:mm:ss")),
                            FormatFileSize(quint64(info.size()))};
    auto* item = new CResultItem(texts);
    item->setIcon(0, CFileIconHelper::instance().icon(path));
    item->setData(0, kDocIdRole, QVariant::fromValue<qint64>(docid));
    // The raw milliseconds and bytes are stored so sorting does not depend on the shown texts; for
    // example, 900 bytes compares below 2048 bytes whatever FormatFileSize prints.
    item->setData(kModifiedColumn, kSortKeyRole, QVariant::fromValue<qint64>(info.lastModified().toMSecsSinceEpoch()));
    item->setData(kSizeColumn, kSortKeyRole, QVariant::fromValue<qint64>(info.size()));
    // The size column is right-aligned.
    item->setTextAlignment(4, Qt::AlignRight | Qt::AlignVCenter);
    return item;
}

void CTreeWidget::onItemDoubleClicked(QTreeWidgetItem* item, int) {
    if (item) shell().openUrl(QUrl::fromLocalFile(itemPath(item)));
}

void CTreeWidget::contextMenuEvent(QContextMenuEvent* event) { showContextMenu(event->globalPos()); }

void CTreeWidget::showContextMenu(const QPoint& globalPos) {
    const QStringList paths = selectedPaths();
    // Without a selection no menu is shown.
    if (paths.isEmpty()) return;
    CShellContextMenu menu;
    const int id = menu.showMenu(paths, this, globalPos,
                                 {{kLocateId, langText(kTextLocate)}, {kCopyPathsId, langText(kTextCopyPaths)}});
    if (id == kLocateId) {
        // A false answer from askManyFiles, given the number of paths, cancels the whole locate.
        if (!CShellContextMenu::askManyFiles(paths.size(), this)) return;
        for (const QString& path : paths) ExplorerSelect(path);
        sendClick(QStringLiteral("Locate"));
    } else if (id == kCopyPathsId) {
        QString text;
        // Each path is followed by a newline, the last one included.
        for (const QString& path : paths) text += path + u'\n';
        auto* data = new QMimeData;
        data->setText(text);
        shell().setClipboard(data);
        sendClick(QStringLiteral("Copy Path"));
    }
}

void CTreeWidget::mousePressEvent(QMouseEvent* event) {
    // The base handler runs first, so the saved selection already includes the change made by this
    // press.
    QTreeWidget::mousePressEvent(event);
    if (event->button() == Qt::LeftButton) {
        m_pressPos = event->position().toPoint();
        m_dragItems = selectedItems();
    }
}

void CTreeWidget::mouseReleaseEvent(QMouseEvent* event) {
    QTreeWidget::mouseReleaseEvent(event);
    // Releasing the left button ends any drag that has not started yet.
    if (event->button() == Qt::LeftButton) m_dragItems.clear();
}

void CTreeWidget::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton) || m_dragItems.isEmpty()) return;
    // A drag starts only after the pointer has moved at least the platform's drag distance
    // (Manhattan length) from the press.
    if ((event->position().toPoint() - m_pressPos).manhattanLength() < QApplication::startDragDistance()) return;
    QList<QUrl> urls;
    for (QTreeWidgetItem* item : std::as_const(m_dragItems)) {
        // The rows held at the press are selected again, because moving over the list may have
        // changed the selection.
        item->setSelected(true);
        urls.append(QUrl::fromLocalFile(itemPath(item)));
    }
    // The list is cleared so one press starts at most one drag.
    m_dragItems.clear();
    auto* mime = new QMimeData;
    mime->setUrls(urls);
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    // exec runs its own loop until the drop or cancel; copy, move and link are all offered.
    drag->exec(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction);
}
