// The kept read connections of a drive: reuse, the bound on kept ones, the wait for a cancelled search's
// connection, closing, and a failing open; on a real encrypted index.
#include "search/searchconnections.h"

#include "common/db/cppsqlite3db.h"
#include "common/db/dbkey.h"
#include "support/indexgen.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <QFile>
#include <atomic>
#include <thread>

namespace {

class SearchConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        kr::test::CIndexWriter w(m_dir.file("C.db"));
        w.add({"C:\\a.txt", "txt", "one two three"});
    }

    // A set whose opener counts its opens and fails while m_failOpen is set.
    CSearchConnections make() {
        return CSearchConnections([this] {
            ++m_opens;
            if (m_failOpen) throw CppSQLite3Exception(14, "unable to open database file");
            auto db = std::make_unique<CppSQLite3DB>();
            db->open(QFile::encodeName(m_dir.file("C.db")), true, kr::indexDatabaseKey());
            db->setJournalMode(CppSQLite3DB::kPresetIndex);
            return db;
        });
    }

    static qint64 count(CppSQLite3DB& db) {
        return db.execQuery("SELECT count(*) FROM files;").int64Value(0);
    }

    kr::test::TempDir m_dir;
    std::atomic<int> m_opens{0};
    std::atomic<bool> m_failOpen{false};
};

TEST_F(SearchConnectionsTest, AConnectionGivenBackServesTheNextUseAndOnlyKKeptStay) {
    CSearchConnections set = make();
    std::unique_ptr<CppSQLite3DB> first = set.take(0);
    CppSQLite3DB* const address = first.get();
    EXPECT_EQ(count(*first), 1);
    set.give(std::move(first));
    std::unique_ptr<CppSQLite3DB> again = set.take(0);
    EXPECT_EQ(again.get(), address);
    EXPECT_EQ(m_opens.load(), 1);

    // Two in use at once (a cancelled search and a new one): both come back, one is kept.
    std::unique_ptr<CppSQLite3DB> second = set.take(0);
    EXPECT_EQ(m_opens.load(), 2);
    EXPECT_EQ(set.inUseCount(), 2);
    set.give(std::move(again));
    set.give(std::move(second));
    EXPECT_EQ(set.keptCount(), CSearchConnections::kKept);
    EXPECT_EQ(set.inUseCount(), 0);
}

TEST_F(SearchConnectionsTest, AKeptConnectionSeesLaterCommits) {
    CSearchConnections set = make();
    std::unique_ptr<CppSQLite3DB> db = set.take(0);
    EXPECT_EQ(count(*db), 1);
    set.give(std::move(db));
    {
        CppSQLite3DB writer;
        writer.open(QFile::encodeName(m_dir.file("C.db")), false, kr::indexDatabaseKey());
        writer.setJournalMode(CppSQLite3DB::kPresetIndex);
        writer.execDML("INSERT INTO files(crc, mtime, path) VALUES (2, 1700000000, 'C:\\b.txt');");
    }
    db = set.take(0);
    EXPECT_EQ(count(*db), 2);
    EXPECT_EQ(m_opens.load(), 1);
    set.give(std::move(db));
}

TEST_F(SearchConnectionsTest, TakeWaitsForTheConnectionInUseWithinItsBound) {
    CSearchConnections set = make();
    std::unique_ptr<CppSQLite3DB> running = set.take(0);
    CppSQLite3DB* const address = running.get();
    // The cancelled search ends a moment later and gives its connection back: the new one gets it.
    std::thread ending([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        set.give(std::move(running));
    });
    std::unique_ptr<CppSQLite3DB> next = set.take(60000);
    ending.join();
    EXPECT_EQ(next.get(), address);
    EXPECT_EQ(m_opens.load(), 1);
    set.give(std::move(next));

    // One that does not end within the bound: the new search opens a connection of its own.
    std::unique_ptr<CppSQLite3DB> stuck = set.take(0);
    std::unique_ptr<CppSQLite3DB> own = set.take(1);
    EXPECT_NE(own.get(), stuck.get());
    EXPECT_EQ(m_opens.load(), 2);
    set.give(std::move(stuck));
    set.give(std::move(own));
}

TEST_F(SearchConnectionsTest, ClosedSetKeepsNothingUntilReopened) {
    CSearchConnections set = make();
    std::unique_ptr<CppSQLite3DB> db = set.take(0);
    set.give(std::move(db));
    db = set.take(0);
    set.close();
    EXPECT_EQ(set.keptCount(), 0);
    set.give(std::move(db));  // a search that ends after the close
    EXPECT_EQ(set.keptCount(), 0);
    set.reopen();
    set.give(set.take(0));
    EXPECT_EQ(set.keptCount(), 1);
}

TEST_F(SearchConnectionsTest, AFailingOpenThrowsAndLeavesNothingInUse) {
    CSearchConnections set = make();
    m_failOpen = true;
    EXPECT_THROW(set.take(0), CppSQLite3Exception);
    EXPECT_EQ(set.inUseCount(), 0);
    set.give(nullptr);
    EXPECT_EQ(set.inUseCount(), 0);
    m_failOpen = false;
    set.give(set.take(0));
    EXPECT_EQ(set.keptCount(), 1);
}

}  // namespace
