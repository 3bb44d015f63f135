// The config lock: exact counts from two processes working under it, and a holder killed inside the lock does
// not block the others.
#include "common/settings/configlock.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/filelock.h"
#include "support/peer.h"
#include "support/testutil.h"

using kr::test::CPeer;

namespace {

class ConfigLockTest : public ::testing::Test {
protected:
    void SetUp() override { qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8()); }
    kr::test::TempDir m_runtime;
};

TEST_F(ConfigLockTest, TwoProcessesAndThreadsCountExactly) {
    const QString counter = m_runtime.file("counter");
    ASSERT_TRUE(kr::test::writeFile(counter, "0"));
    CPeer a("kr_services_peer", {"lock-inc", counter, "1000"});
    CPeer b("kr_services_peer", {"lock-inc", counter, "1000"});
    // Two threads of this process join in, so the lock must exclude threads as well as processes.
    auto work = [&] {
        for (int i = 0; i < 200; ++i) {
            kr::CConfigLockGuard guard;
            const int value = kr::test::readFile(counter).toInt();
            kr::test::writeFile(counter, QByteArray::number(value + 1));
        }
    };
    std::thread t1(work), t2(work);
    EXPECT_EQ(a.finish(false), 0);
    EXPECT_EQ(b.finish(false), 0);
    t1.join();
    t2.join();
    EXPECT_EQ(kr::test::readFile(counter).toInt(), 2400);
}

TEST_F(ConfigLockTest, KilledHolderReleasesTheLock) {
    CPeer holder("kr_services_peer", {"hold-lock"});
    ASSERT_EQ(holder.readLine(), "locked");
    platform::CFileLock probe;
    ASSERT_TRUE(probe.openNamed("Global\\KRS-ConfigMutex"));
    EXPECT_FALSE(probe.lockExclusive(false));
    holder.kill();
    EXPECT_TRUE(probe.lockExclusive(false));
    probe.close();
    EXPECT_TRUE(kr::waitConfigLock());
    kr::releaseConfigLock();
    kr::releaseConfigLock();  // a second release does nothing
    EXPECT_TRUE(kr::waitConfigLock());
    kr::releaseConfigLock();
}

TEST_F(ConfigLockTest, TimedTakeGivesUpWhileTheLockIsHeldElsewhere) {
    {
        CPeer holder("kr_services_peer", {"hold-lock"});
        ASSERT_EQ(holder.readLine(), "locked");
        EXPECT_FALSE(kr::waitConfigLockFor(50));  // another process holds it
        holder.kill();
        EXPECT_TRUE(kr::waitConfigLockFor(60000));
    }
    bool taken = true;
    std::thread other([&] { taken = kr::waitConfigLockFor(50); });  // this process's holder is another thread
    other.join();
    EXPECT_FALSE(taken);
    kr::releaseConfigLock();
    other = std::thread([&] {
        taken = kr::waitConfigLockFor(60000);
        kr::releaseConfigLock();
    });
    other.join();
    EXPECT_TRUE(taken);
}

}  // namespace
