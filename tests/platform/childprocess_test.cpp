// A held child program on real processes: how it ends, terminating it from another thread while a wait runs,
// hidden standard streams, and that repeated runs leave neither zombies nor descriptors behind.
#include "platform/childprocess.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QDir>
#include <QFile>
#include <csignal>
#include <thread>

#include "support/testutil.h"

using namespace platform;

namespace {

int openDescriptors() {
    return int(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

// True when this process has no child at all, running or ended and not reaped.
bool noChildren() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

TEST(ChildProcess, ReportsHowTheProgramEndedAndKeepsNothing) {
    CChildProcess child;
    EXPECT_FALSE(child.start("relative/program", {}, false));
    EXPECT_FALSE(child.start("/nonexistent/program", {}, false));
    EXPECT_FALSE(child.isHeld());
    EXPECT_FALSE(child.wait(0).finished);

    ASSERT_TRUE(child.start(kr::test::binPath("privtool"), {}, true));  // no argument: exit code 2
    const ProcessExit e = child.wait(-1);
    EXPECT_TRUE(e.finished && e.exited);
    EXPECT_EQ(e.code, 2);
    EXPECT_TRUE(child.wait(0).finished);  // the ending is kept until released
    EXPECT_FALSE(child.terminate());      // reaped: nothing is signalled
    EXPECT_TRUE(child.isHeld());
    child.release();
    EXPECT_FALSE(child.isHeld());
    EXPECT_EQ(child.pid(), -1);
}

TEST(ChildProcess, TerminateEndsAWaitInAnotherThread) {
    CChildProcess child;
    ASSERT_TRUE(child.start(kr::test::binPath("krsleeper"), {}, true));
    EXPECT_FALSE(child.wait(50).finished);
    ProcessExit seen;
    std::thread waiter([&] { seen = child.wait(-1); });
    EXPECT_TRUE(child.terminate());
    waiter.join();
    EXPECT_TRUE(seen.finished);
    EXPECT_EQ(seen.signal, SIGKILL);

    // A release while a wait runs ends the wait too (it then reports nothing held).
    ASSERT_TRUE(child.start(kr::test::binPath("krsleeper"), {}, true));
    std::thread waiter2([&] { seen = child.wait(-1); });
    child.release();
    waiter2.join();
    EXPECT_FALSE(child.isHeld());
    EXPECT_TRUE(noChildren());
}

TEST(ChildProcess, HiddenProgramsGetNullStreams) {
    kr::test::TempDir dir;
    const QString mark = dir.file("streams");
    kr::test::ScopedEnv env("KR_STUB_MARK", mark.toUtf8());
    CChildProcess child;
    ASSERT_TRUE(child.start(kr::test::binPath("krihelperstub"), {}, true));
    ASSERT_TRUE(child.wait(-1).finished);
    EXPECT_EQ(kr::test::readFile(mark), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(ChildProcess, TwentyRunsLeaveNoZombieAndNoDescriptor) {
    const int before = openDescriptors();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        CChildProcess child;
        ASSERT_TRUE(child.start(kr::test::binPath(i % 2 ? "krsleeper" : "privtool"), {}, true));
        if (i % 4 == 1) continue;  // still running when let go: killed and reaped by the destructor
        if (i % 2) child.terminate();
        EXPECT_TRUE(child.wait(-1).finished);
        if (i % 3 == 0) child.release();
    }
    EXPECT_TRUE(noChildren());
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
