// The result list of the window: one row per found file with five columns (name, folder, type, modified, size).
// The search threads hand identifiers to addPendingIds; a CRowFeeder turns them into rows on the GUI thread (see
// gui/window/rowfeeder.h for the policy). A row exists only for a file that exists; it shows native paths: column 1 is
// the native folder and a row's path is always rowPath(folder, name), the one rule every user of a row (file
// actions, the context menu, copied paths, the status bar, drags, double clicks) takes.
//
// Column 0 carries the document identifier under kDocIdRole; Modified and Size carry their time and byte count
// under kSortKeyRole, by which they sort. The context menu is the file manager's menu
// (CShellContextMenu) with two entries of the list's own: locate (22587) and copy paths (22588).
// GUI thread only, except addPendingIds.
#pragma once

#include "common/db/crc64.h"
#include "gui/window/rowfeeder.h"

#include <QPoint>
#include <QTreeWidget>
#include <functional>

class CSearchMgr;
class QTimer;

class CTreeWidget : public QTreeWidget {
    Q_OBJECT
public:
    static constexpr int kDocIdRole = Qt::UserRole + 1;
    // The Modified and Size columns sort by the number under this role (milliseconds since 1970, bytes), not by
    // their shown texts.
    static constexpr int kSortKeyRole = Qt::UserRole + 2;
    static constexpr int kModifiedColumn = 3;
    static constexpr int kSizeColumn = 4;
    static constexpr int kLocateId = 22587;
    static constexpr int kCopyPathsId = 22588;

    explicit CTreeWidget(QWidget* parent = nullptr);
    ~CTreeWidget() override;

    // The manager whose loaded tables give the paths of identifiers (pathOfDocId). Set once after construction.
    void setSearchMgr(CSearchMgr* mgr);
    // Replaces the look-up of a document's Windows-form path (tests and benchmarks).
    void setPathLookup(std::function<bool(kr::DocId, QString&)> lookup);

    // A batch of identifiers of the current search. Any thread; only appends under the feeder's lock.
    void addPendingIds(const QList<kr::DocId>& ids);
    // Before a new search: discards waiting identifiers and rows, empties the list, switches sorting off,
    // restarts the generation tick and trims the process's memory.
    void clearResults();
    // A new row for a document, or null when its path is unknown, its file is gone or it names a folder.
    QTreeWidgetItem* makeItem(kr::DocId docid);

    // The native path of a row / of a folder and file name: folder + "/" + name (no doubled slash at "/").
    static QString itemPath(const QTreeWidgetItem* item);
    static QString rowPath(const QString& folder, const QString& name);
    // Native paths of the selected rows, in the order of the selection.
    QStringList selectedPaths() const;

    CRowFeeder& feeder() { return m_feeder; }
    QTimer* genTimer() const { return m_genTimer; }
    QTimer* showTimer() const { return m_showTimer; }

public slots:
    void onShow();
    void onGenItems(int n);
    void onGenItems() { onGenItems(-1); }
    void onSliderChanged(int value);
    void onItemDoubleClicked(QTreeWidgetItem* item, int column);
    // Shows the context menu of the selected rows at a global position and carries out what was chosen.
    void showContextMenu(const QPoint& globalPos);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void lookAgain();
    void syncGenTimer();
    // Column widths from the fonts and the list's width (see gui/window/columnwidths.h), until the user sizes a column.
    void fitColumns();

    std::function<bool(kr::DocId, QString&)> m_lookup;
    QScrollBar* m_scrollBar;
    QTimer* m_showTimer;
    QTimer* m_genTimer;
    CRowFeeder m_feeder;
    QPoint m_pressPos;
    QList<QTreeWidgetItem*> m_dragItems;
    bool m_fitting = false;           // fitColumns is setting the widths
    bool m_userSizedColumns = false;  // the user dragged a column's edge: the widths are theirs
};
