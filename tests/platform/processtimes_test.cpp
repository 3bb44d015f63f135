// Processor time of a process by id, and the number of processors.
#include "platform/processtimes.h"

#include "support/testutil.h"

#include <QFile>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(ProcessTimes, ReadsTheTimeOfAProcess) {
    EXPECT_GE(platform::onlineProcessorCount(), 1);
    std::uint64_t before = 0;
    ASSERT_TRUE(platform::processCpuTime(getpid(), &before));
    volatile unsigned long spin = 0;
    std::uint64_t after = before;
    for (int round = 0; round < 1000 && after == before; ++round) {
        for (int i = 0; i < 1000000; ++i) spin = spin + 1;
        ASSERT_TRUE(platform::processCpuTime(getpid(), &after));
    }
    EXPECT_GT(after, before);  // it grows, in 100-nanosecond units of the kernel's ticks
    EXPECT_EQ((after - before) % 100000, 0u);

    std::uint64_t untouched = 7;
    EXPECT_FALSE(platform::processCpuTime(0, &untouched));
    EXPECT_FALSE(platform::processCpuTime(-1, &untouched));
    EXPECT_FALSE(platform::processCpuTime(0x7ffffff0, &untouched));  // no such process
    EXPECT_EQ(untouched, 7u);
}

TEST(ProcessTimes, CommandNamesWithBlanksAndParenthesesDoNotShiftTheFields) {
    // The kernel's record puts the name in parentheses; a name holding ") (" must not be taken for its end.
    kr::test::TempDir dir;
    const QString program = dir.file("a) (b c");
    ASSERT_TRUE(QFile::copy(kr::test::binPath("krbusy"), program));
    const platform::ProcessId pid = platform::spawnProcess(program, {});
    ASSERT_GT(pid, 0);
    std::uint64_t t = 0;
    for (int i = 0; i < 600 && t == 0; ++i) {  // wait until the busy child has used a tick
        usleep(10000);
        ASSERT_TRUE(platform::processCpuTime(pid, &t));
    }
    EXPECT_GT(t, 0u);
    EXPECT_LT(t, 600ULL * 10000000ULL);  // a plausible time, not a neighbouring field
    ::kill(pid_t(pid), SIGKILL);
    platform::waitForProcess(pid, 60000);
}

}  // namespace
