// KRIHelper's manager thread and the body of its main, in this process on a temporary machine: the team size for
// the processor count, a run whose main thread keeps its event loop going while the manager works, and a manager
// thread that cannot start.
#include "helpers/netdrive/indexmgr.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

#include <omp.h>

#include "common/documents/memeryshare.h"
#include "common/settings/configdb.h"
#include "helpers/netdrive/krihelper.h"
#include "helpers/netdrive/netdriveenumer.h"
#include "platform/drivetable.h"
#include "service/indexer.h"
#include "service/parallelworkqueue.h"
#include "service/teamloop.h"
#include "support/serviceprocess.h"
#include "support/testutil.h"

namespace {

using namespace std::chrono_literals;

TEST(NetDriveIndexMgrTeamTest, TheManagerSetsTheTeamSizeForTheProcessors) {
    const struct {
        int processors, team;
    } rows[] = {{1, 0}, {2, 0}, {3, 2}, {4, 3}, {8, 5}, {9, 5}, {64, 33}};
    for (const auto& r : rows) EXPECT_EQ(processTeamSizeFor(r.processors), r.team) << r.processors;
    CParallelWorkQueue::setDefaultTeamSize(0);
    const int before = CParallelWorkQueue::defaultTeamSize();
    CIndexMgr manager;
    const int processors = omp_get_num_procs();
    EXPECT_EQ(CParallelWorkQueue::defaultTeamSize(), processors > 2 ? processors / 2 + 1 : before);
    if (processors > 2) {
        EXPECT_EQ(omp_get_max_threads(), processors / 2 + 1);
    }
    CParallelWorkQueue::setDefaultTeamSize(0);
}

class NetDriveIndexMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        kr::test::startServiceTestProcess("helpers_netdrive_indexmgr_test");
        for (const char* d : {"z", "index"}) QDir().mkpath(m_dir.file(QString::fromLatin1(d)));
        platform::CDriveTable::setInstance({{QChar('Z'), m_dir.file("z"), platform::DriveType::Remote, "cifs", true}});
        ASSERT_TRUE(kr::setSetting(kr::kSettingIndexPath, m_dir.file("index")));
        kr::setExtStat(".txt", kr::ExtNew);
        m_blockName = QStringLiteral("Global\\KR_SMT_NDIHELPER_mgr_%1").arg(QCoreApplication::applicationPid());
        kr::test::clearCapturedLog();
    }
    void TearDown() override { platform::CDriveTable::setInstance({}); }

    kr::test::TempDir m_dir;
    QString m_blockName;
};

// The manager's thread does not go on until a timer of the main thread has fired: a main that waited in sleeps or a
// join would never let it, and the run would not end.
TEST_F(NetDriveIndexMgrTest, MainRunsItsEventLoopWhileTheManagerWorks) {
    ASSERT_TRUE(kr::test::writeFile(m_dir.file("z/docs/a.txt"), "a document on the network drive"));
    CMemeryShare block(CMemeryShare::CountsBlock, m_blockName);
    std::atomic<bool> timerFired{false}, waited{false};
    QTimer::singleShot(0, [&] { timerFired = true; });
    CIndexMgr manager;
    manager.setIndexerSetup([&](CIndexer& indexer) {
        indexer.setHelperImages({});
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!timerFired && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        waited = timerFired.load();
    });
    manager.setEnumerSetup([&](CNetDriveEnumer& enumer) { enumer.setCountsBlockName(m_blockName); });
    EXPECT_EQ(runNetDriveHelper(manager), 0);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(manager.isFinished());
    QMap<QString, int> counts;
    ASSERT_TRUE(block.readExtCounts(counts));
    EXPECT_EQ(counts, (QMap<QString, int>{{"txt", 1}}));
    const QStringList lines = kr::test::capturedLog();
    EXPECT_TRUE(lines.contains("NetDrive enum end."));
}

class UnstartableMgr : public CIndexMgr {
public:
    bool launch() override { return false; }
};

TEST_F(NetDriveIndexMgrTest, AManagerThatCannotStartIsLoggedAndNothingIsWaitedFor) {
    UnstartableMgr manager;
    EXPECT_EQ(runNetDriveHelper(manager), 0);
    EXPECT_TRUE(kr::test::capturedLog().contains("NetDrive index manager cannot start."));
    EXPECT_FALSE(manager.isRunning());
}

}  // namespace
