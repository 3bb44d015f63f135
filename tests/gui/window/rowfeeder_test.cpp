// The row feeder's policy, driven without a window: first fill, insertion blocks, scroll loads, identifiers
// without files, and the look again after a load too short to move the view.
#include "gui/window/rowfeeder.h"

#include <gtest/gtest.h>

#include <QTreeWidgetItem>
#include <QSet>

namespace {

class FeederTest : public ::testing::Test {
protected:
    FeederTest()
        : m_feeder(CRowFeeder::Sink{
              [this](kr::DocId id) -> QTreeWidgetItem* {
                  ++m_made;
                  if (m_missing.contains(id)) return nullptr;
                  auto* row = new QTreeWidgetItem;
                  row->setData(0, Qt::UserRole + 1, QVariant::fromValue<qint64>(id));
                  return row;
              },
              [this] { return int(m_rows.size()); },
              [this](const QList<QTreeWidgetItem*>& rows) {
                  m_inserts.append(int(rows.size()));
                  m_rows += rows;
              }}) {}
    ~FeederTest() override { qDeleteAll(m_rows); }

    static QList<kr::DocId> ids(qint64 from, qint64 count) {
        QList<kr::DocId> out;
        for (qint64 i = 0; i < count; ++i) out.append(from + i);
        return out;
    }

    CRowFeeder m_feeder;
    QList<QTreeWidgetItem*> m_rows;
    QList<int> m_inserts;
    QSet<kr::DocId> m_missing;
    int m_made = 0;
};

TEST_F(FeederTest, MoreThan199RowsAreInsertedAtOnceFewerWaitForTheShowTick) {
    m_feeder.addPendingIds(ids(1, 250));
    EXPECT_EQ(m_feeder.genItems(), 250);
    EXPECT_EQ(m_inserts, QList<int>({250}));

    m_feeder.addPendingIds(ids(1000, 150));
    m_feeder.genItems();
    EXPECT_EQ(m_rows.size(), 250);
    EXPECT_EQ(m_feeder.pendingRowCount(), 150);
    m_feeder.show();
    EXPECT_EQ(m_rows.size(), 400);
    EXPECT_EQ(m_feeder.pendingRowCount(), 0);
}

// The first batch after a clear asks for the first block, which is inserted at once; the tick then builds the rest
// of the first fill, and the next batches ask no more until the next clear.
TEST_F(FeederTest, TheFirstBatchShowsAFirstBlockAtOnceAndTheTicksBringTheRest) {
    EXPECT_FALSE(m_feeder.addPendingIds({}));
    EXPECT_TRUE(m_feeder.addPendingIds(ids(1, 1001)));
    EXPECT_FALSE(m_feeder.addPendingIds(ids(2000, 1001)));
    EXPECT_EQ(m_feeder.firstBlock(), CRowFeeder::kFirstBlock);
    EXPECT_EQ(m_inserts, QList<int>({CRowFeeder::kFirstBlock}));
    EXPECT_EQ(m_rows.first()->data(0, Qt::UserRole + 1).toLongLong(), 1);
    EXPECT_EQ(m_feeder.firstBlock(), 0);  // the list has rows: only the ticks build now
    EXPECT_TRUE(m_feeder.generating());
    EXPECT_EQ(m_feeder.genItems(), 2002 - CRowFeeder::kFirstBlock);
    EXPECT_EQ(m_rows.size(), 2002);
    EXPECT_EQ(m_rows.at(1001)->data(0, Qt::UserRole + 1).toLongLong(), 2000);  // arrival order kept

    m_feeder.clear();
    qDeleteAll(m_rows);
    m_rows.clear();
    m_missing = {1, 3};
    EXPECT_TRUE(m_feeder.addPendingIds(ids(1, 5)));
    EXPECT_EQ(m_feeder.firstBlock(), 3);  // files that are gone give no row
    EXPECT_EQ(m_feeder.pendingIdCount(), 0);
}

TEST_F(FeederTest, TwentyThousandIdsGiveSixThousandRowsThenAThousandPerScroll) {
    m_feeder.addPendingIds(ids(1, 20000));
    m_feeder.genItems();
    m_feeder.genItems();  // past 6000 rows the tick builds nothing
    EXPECT_EQ(m_rows.size(), 6000);
    EXPECT_EQ(m_feeder.pendingIdCount(), 14000);
    EXPECT_TRUE(m_feeder.generating());

    EXPECT_FALSE(m_feeder.onScroll(100, 1000));  // far from the end
    EXPECT_TRUE(m_feeder.onScroll(801, 1000));   // less than a fifth below the view
    EXPECT_EQ(m_rows.size(), 7000);
    EXPECT_FALSE(m_feeder.generating());  // the tick builds nothing more until clear()
    m_feeder.genItems();
    EXPECT_EQ(m_rows.size(), 7000);
    EXPECT_FALSE(m_feeder.onScroll(0, 0));  // a range of 0 never asks

    // Arrival order is kept: the rows are the first 7000 identifiers.
    EXPECT_EQ(m_rows.at(6999)->data(0, Qt::UserRole + 1).toLongLong(), 7000);
    m_feeder.clear();
    EXPECT_TRUE(m_feeder.generating());
    EXPECT_EQ(m_feeder.pendingIdCount(), 0);
}

TEST_F(FeederTest, AScrollLoadBuildsAtLeastAThousand) {
    for (int i = 0; i < 5500; ++i) m_rows.append(new QTreeWidgetItem);
    m_feeder.addPendingIds(ids(1, 3000));
    m_feeder.genItems(CRowFeeder::kScrollStep);
    EXPECT_EQ(m_rows.size(), 6500);  // the larger of 500 and 1000
}

TEST_F(FeederTest, IdsWithoutAFileGiveNoRowAndAreNotRetried) {
    m_missing = {2, 4};
    m_feeder.addPendingIds(ids(1, 5));
    m_feeder.genItems();
    m_feeder.show();
    EXPECT_EQ(m_rows.size(), 3);
    EXPECT_EQ(m_feeder.pendingIdCount(), 0);
    m_feeder.genItems();
    EXPECT_EQ(m_made, 5);
}

// A scroll load whose identifiers mostly have no file leaves the view in its last fifth: looking again after the
// load (and on a range change) keeps loading until rows fill the view or the identifiers run out.
TEST_F(FeederTest, AShortScrollLoadIsFollowedByMoreWhileTheEndIsInView) {
    m_feeder.addPendingIds(ids(1, 6000));
    m_feeder.genItems();
    m_feeder.addPendingIds(ids(100000, 3000));
    for (qint64 i = 100000; i < 102990; ++i) m_missing.insert(i);  // only the last 10 of the batch exist
    ASSERT_TRUE(m_feeder.onScroll(950, 1000));
    EXPECT_EQ(m_rows.size(), 6000);  // the first load found no file
    int loads = 0;
    while (m_feeder.wantsMore(950, 1000) && loads < 10) {
        m_feeder.onScroll(950, 1000);
        ++loads;
    }
    EXPECT_EQ(m_rows.size(), 6010);
    EXPECT_EQ(m_feeder.pendingIdCount(), 0);
}

TEST_F(FeederTest, IdsArriveFromOtherThreadsWhileRowsAreBuilt) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int b = 0; b < 20; ++b) m_feeder.addPendingIds(ids(t * 100000 + b * 50, 50));
        });
    for (int i = 0; i < 50; ++i) m_feeder.genItems();
    for (auto& thread : threads) thread.join();
    while (m_feeder.pendingIdCount() > 0) m_feeder.genItems();
    m_feeder.show();
    EXPECT_EQ(m_rows.size(), 4000);
}

}  // namespace
