// Turns the document identifiers that the search threads deliver into rows of the result list, in bulk at
// first and then as the user scrolls, so a search with a million matches costs only the rows that are looked at.
//
// Policy: identifiers wait in arrival order. The first identifiers after clear() ask for the first block: up to
// kFirstBlock rows built and inserted at once, so a search shows its first rows as soon as they are known; the
// ticks go on with the rest. The generation tick (every kGenIntervalMs) builds rows until the list
// holds kFirstFill; past that, identifiers wait until the user scrolls into the last kScrollFraction of the range,
// which builds kScrollStep more at once and ends the ticks' generation until clear(). Built rows are inserted in
// blocks: at once when more than kInsertAbove wait (or the load was asked for by scrolling), else at the show
// tick (every kShowIntervalMs). An identifier without a row (its file is gone) is dropped for good. One scroll
// loads one block; only after a scroll load that added no row (so the range stays as it was) does the owner ask
// wantsMore() again, so identifiers still become rows while the end is in view.
//
// Plain class: the list is reached through three functions, so tests drive the policy without a window.
// Threads: addPendingIds from any thread (the search threads); everything else on the GUI thread. Locks, in
// order: scroll (try only), generation (try only), identifiers, built rows; the identifier lock is never held
// while rows are built, and nothing is called out while it is held.
#pragma once

#include "common/db/crc64.h"

#include <QList>
#include <functional>
#include <mutex>

class QTreeWidgetItem;

class CRowFeeder {
public:
    static constexpr int kFirstFill = 6000;
    static constexpr int kScrollStep = 1000;
    static constexpr int kInsertAbove = 199;
    static constexpr int kFirstBlock = 100;  // a screenful and more
    static constexpr int kGenIntervalMs = 511;
    static constexpr int kShowIntervalMs = 815;
    static constexpr double kScrollFraction = 0.2;

    struct Sink {
        std::function<QTreeWidgetItem*(kr::DocId)> makeRow;  // a new row, or null when the file is gone
        std::function<int()> rowCount;                        // rows in the list
        std::function<void(const QList<QTreeWidgetItem*>&)> insertRows;  // appends; the list takes them over
    };

    explicit CRowFeeder(Sink sink);
    ~CRowFeeder();  // deletes the rows built and not inserted
    CRowFeeder(const CRowFeeder&) = delete;
    CRowFeeder& operator=(const CRowFeeder&) = delete;

    // Appends a batch of identifiers. Any thread. True for the first non-empty batch after clear(): the owner then
    // has firstBlock() run on the GUI thread.
    bool addPendingIds(const QList<kr::DocId>& ids);
    // Builds up to kFirstBlock rows of the waiting identifiers and inserts them at once, when the list is still
    // empty and no rows wait; the ticks keep generating. Returns the number of rows built.
    int firstBlock();
    // Discards the waiting identifiers and rows; the ticks generate again.
    void clear();

    // The generation tick (n = -1) or a scroll load (n = kScrollStep). Nothing when no identifier waits or a
    // generation runs already. Returns the number of rows built.
    int genItems(int n = -1);
    // The show tick: inserts the rows built and waiting. Nothing when another insertion runs.
    void show();
    // Whether a scroll position asks for more: identifiers wait and less than kScrollFraction of the range lies
    // below the view (a range of 0 never asks).
    bool wantsMore(int value, int maximum) const;
    // A scroll position: when it wants more and no scroll load runs, genItems(kScrollStep) and show(). Returns
    // whether it loaded.
    bool onScroll(int value, int maximum);

    // False after a scroll load until clear(): the owner stops its generation tick.
    bool generating() const;
    int pendingIdCount() const;
    int pendingRowCount() const;

private:
    Sink m_sink;
    std::mutex m_sliderLock;  // held during a scroll load; try-locked only
    std::mutex m_genLock;     // held while rows are built; try-locked only
    mutable std::mutex m_idsLock;    // guards m_pendingIds
    QList<kr::DocId> m_pendingIds;
    bool m_firstDue = true;  // guarded by m_idsLock: no identifier arrived since clear()
    mutable std::mutex m_itemsLock;  // guards m_pendingItems, m_generating
    QList<QTreeWidgetItem*> m_pendingItems;
    bool m_generating = true;
};
