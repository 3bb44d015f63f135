/*
 * Keeps two queues, the identifiers waiting under m_idsLock and the rows built but not yet
 * inserted under m_itemsLock, and moves entries from the first to the second and then into the
 * sink's list. firstBlock() and genItems() build rows only while holding m_genLock by try, so a
 * call that overlaps a running build returns 0 instead of waiting. Rows are built with no lock on
 * the identifiers, so the search threads can go on appending meanwhile. clear() empties both
 * queues and re-arms the first-block flag and the generation tick.
 */
#include "gui/window/rowfeeder.h"

#include <QTreeWidgetItem>
#include <algorithm>

CRowFeeder::CRowFeeder(Sink sink) : m_sink(std::move(sink)) {}

// Only rows that never reached insertRows are deleted here; inserted rows belong to the list.
CRowFeeder::~CRowFeeder() { qDeleteAll(m_pendingItems); }

bool CRowFeeder::addPendingIds(const QList<kr::DocId>& ids) {
    std::lock_guard lock(m_idsLock);
    m_pendingIds += ids;
    // An empty batch does not use up the first-block request, so the flag stays set until real
    // identifiers arrive.
    const bool first = m_firstDue && !ids.isEmpty();
    if (first) m_firstDue = false;
    return first;
}

int CRowFeeder::firstBlock() {
    std::unique_lock gen(m_genLock, std::try_to_lock);
    // Returns 0 when a build runs or when rows are already shown or waiting, so a late
    // firstBlock() after the ticks have started does nothing.
    if (!gen.owns_lock() || m_sink.rowCount() > 0 || pendingRowCount() > 0) return 0;
    QList<kr::DocId> taken;
    {
        std::lock_guard lock(m_idsLock);
        // With 250 identifiers waiting, the first 100 are taken and 150 stay for the ticks.
        taken = m_pendingIds.first(std::min<qsizetype>(kFirstBlock, m_pendingIds.size()));
        m_pendingIds.remove(0, taken.size());
    }
    QList<QTreeWidgetItem*> made;
    for (kr::DocId id : std::as_const(taken))
        if (QTreeWidgetItem* row = m_sink.makeRow(id)) made.append(row);
    // Inserted directly, bypassing m_pendingItems and the kInsertAbove threshold.
    if (!made.isEmpty()) m_sink.insertRows(made);
    return int(made.size());
}

void CRowFeeder::clear() {
    QList<QTreeWidgetItem*> rows;
    {
        // Identifiers before built rows: the same lock order as genItems, so the two cannot
        // deadlock.
        std::lock_guard ids(m_idsLock);
        std::lock_guard items(m_itemsLock);
        m_pendingIds.clear();
        m_firstDue = true;
        rows.swap(m_pendingItems);
        m_generating = true;
    }
    // Deleted outside the locks; the swap has already detached them from the feeder.
    qDeleteAll(rows);
}

int CRowFeeder::genItems(int n) {
    {
        std::lock_guard lock(m_idsLock);
        if (m_pendingIds.isEmpty()) return 0;
    }
    std::unique_lock gen(m_genLock, std::try_to_lock);
    if (!gen.owns_lock()) return 0;

    int built = 0;
    const int rows = m_sink.rowCount();
    // A tick at 5900 rows builds min(max(100, -1), waiting) = 100; a tick at 6000 builds nothing;
    // a scroll at 8000 rows builds min(max(-2000, 1000), waiting) = 1000.
    if (rows < kFirstFill || n != -1) {
        QList<kr::DocId> taken;
        {
            std::lock_guard lock(m_idsLock);
            // The whole queue is taken so makeRow runs without the identifier lock.
            taken.swap(m_pendingIds);
        }
        const qsizetype limit = std::min<qsizetype>(std::max(kFirstFill - rows, n), taken.size());
        QList<QTreeWidgetItem*> made;
        for (qsizetype i = 0; i < limit; ++i)
            if (QTreeWidgetItem* row = m_sink.makeRow(taken.at(i))) made.append(row);
        built = int(made.size());
        if (limit < taken.size()) {
            std::lock_guard lock(m_idsLock);
            m_pendingIds += taken.mid(limit);  // behind any that arrived meanwhile
        }
        QList<QTreeWidgetItem*> insert;
        {
            std::lock_guard lock(m_itemsLock);
            m_pendingItems += made;
            // A scroll load inserts at once; a tick inserts only when more than 199 rows wait and
            // otherwise leaves them for show().
            if (m_pendingItems.size() > kInsertAbove || n > 0) insert.swap(m_pendingItems);
        }
        if (!insert.isEmpty()) m_sink.insertRows(insert);
    }
    // A scroll load that returned early, because no identifier waited or a build was running,
    // leaves m_generating as it was.
    if (n > 0) {
        std::lock_guard lock(m_itemsLock);
        m_generating = false;
    }
    return built;
}

void CRowFeeder::show() {
    QList<QTreeWidgetItem*> insert;
    {
        std::unique_lock lock(m_itemsLock, std::try_to_lock);
        // Try only: when clear() or genItems holds the lock, the rows wait for the next show tick.
        if (!lock.owns_lock() || m_pendingItems.isEmpty()) return;
        insert.swap(m_pendingItems);
    }
    m_sink.insertRows(insert);
}

bool CRowFeeder::wantsMore(int value, int maximum) const {
    if (maximum <= 0) return false;
    {
        std::lock_guard lock(m_idsLock);
        if (m_pendingIds.isEmpty()) return false;
    }
    // With maximum 1000, value 850 gives 150/1000 = 0.15 < 0.2, which asks for more; value 800
    // gives exactly 0.2, which does not.
    return double(maximum - value) / double(maximum) < kScrollFraction;
}

bool CRowFeeder::onScroll(int value, int maximum) {
    if (!wantsMore(value, maximum)) return false;
    // A second scroll signal during a load returns false instead of blocking.
    std::unique_lock slider(m_sliderLock, std::try_to_lock);
    if (!slider.owns_lock()) return false;
    // The count is not checked: onScroll returns true even when genItems built nothing.
    genItems(kScrollStep);
    show();
    return true;
}

bool CRowFeeder::generating() const {
    std::lock_guard lock(m_itemsLock);
    return m_generating;
}

int CRowFeeder::pendingIdCount() const {
    std::lock_guard lock(m_idsLock);
    return int(m_pendingIds.size());
}

int CRowFeeder::pendingRowCount() const {
    std::lock_guard lock(m_itemsLock);
    return int(m_pendingItems.size());
}
