// Processes: starting and reaping children, finding and killing the current user's processes by image name, and
// reading their processor time.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include "support/testutil.h"

using namespace platform;

namespace {

constexpr int kWaitMs = 60000;
constexpr uid_t kNobody = 65534;

// Real uid of a process as /proc reports it; -1 when it is gone.
long realUid(ProcessId pid) {
    const QByteArray status = kr::test::readFile(QStringLiteral("/proc/%1/status").arg(pid));
    const int at = status.indexOf("\nUid:");
    if (at < 0) return -1;
    return status.mid(at + 5).trimmed().split('\t').value(0).toLong();
}

// Waits (up to a generous limit) until `pid` runs as `uid`.
bool awaitUid(ProcessId pid, uid_t uid) {
    for (int i = 0; i < kWaitMs / 10; ++i) {
        if (realUid(pid) == long(uid)) return true;
        usleep(10000);
    }
    return false;
}

struct Reaper {
    QList<ProcessId> pids;
    ~Reaper() {
        for (ProcessId p : pids) {
            kill(pid_t(p), SIGKILL);
            waitForProcess(p, kWaitMs);
        }
    }
};

TEST(Process, MapsImageNames) {
    const struct { const char* in; const char* out; } rows[] = {
        {"KRDHelper2.exe", "KRDHelper2"}, {"KRIHelper", "KRIHelper"}, {"a.exe.exe", "a.exe"}, {"A.EXE", "A.EXE"}, {"", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(linuxImageName(r.in), QString(r.out));
    }
}

TEST(Process, SpawnsAndReportsHowChildrenEnd) {
    EXPECT_EQ(spawnProcess("relative/program", {}), -1);
    EXPECT_EQ(spawnProcess("/nonexistent/program", {}), -1);

    const ProcessId crash = spawnProcess(kr::test::binPath("privtool"), {});  // no argument: exit code 2
    ASSERT_GT(crash, 0);
    ProcessExit e = waitForProcess(crash, kWaitMs);
    EXPECT_TRUE(e.finished && e.exited);
    EXPECT_EQ(e.code, 2);

    const ProcessId sleeper = spawnProcess(kr::test::binPath("krsleeper"), {});
    ASSERT_GT(sleeper, 0);
    e = waitForProcess(sleeper, 0);
    EXPECT_FALSE(e.finished);
    kill(pid_t(sleeper), SIGTERM);
    e = waitForProcess(sleeper, kWaitMs);
    EXPECT_TRUE(e.finished);
    EXPECT_FALSE(e.exited);
    EXPECT_EQ(e.signal, SIGTERM);

    // A process that would sleep for ever ends itself when told to.
    const ProcessId limited = spawnProcess(kr::test::binPath("krsleeper"), {"--exit-after", "100", "7"});
    ASSERT_GT(limited, 0);
    e = waitForProcess(limited, kWaitMs);
    EXPECT_TRUE(e.finished && e.exited);
    EXPECT_EQ(e.code, 7);
}

// Kill by name ends exactly the current user's processes of exactly that name: not a program whose name merely
// starts the same, and not a process of another user.
TEST(Process, KillsOnlyOwnProcessesOfExactlyThatName) {
    // Copies under names of their own, so that tests running in parallel never share a name.
    kr::test::TempDir dir;
    const QString name = QStringLiteral("krvictim%1").arg(getpid());
    const QString exact = dir.file(name), similar = dir.file(name + "x");
    ASSERT_TRUE(QFile::copy(kr::test::binPath("krsleeper"), exact));
    ASSERT_TRUE(QFile::copy(kr::test::binPath("krsleeper"), similar));
    Reaper reaper;
    const ProcessId a = spawnProcess(exact, {});
    const ProcessId b = spawnProcess(exact, {});
    const ProcessId other = spawnProcess(similar, {});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_GT(other, 0);
    reaper.pids << other;
    ProcessId foreign = -1;
    if (getuid() == 0) {
        foreign = spawnProcess(exact, {"--uid", QString::number(kNobody)});
        ASSERT_GT(foreign, 0);
        reaper.pids << foreign;
        ASSERT_TRUE(awaitUid(foreign, kNobody));
    }

    const QList<ProcessId> found = findProcessesByName(name + ".exe");
    EXPECT_TRUE(found.contains(a) && found.contains(b));
    EXPECT_FALSE(found.contains(other));
    EXPECT_FALSE(found.contains(foreign));

    EXPECT_EQ(killProcessesByName(name + ".exe"), 2);
    for (ProcessId p : {a, b}) {
        const ProcessExit e = waitForProcess(p, kWaitMs);
        EXPECT_TRUE(e.finished);
        EXPECT_EQ(e.signal, SIGKILL);
    }
    EXPECT_FALSE(waitForProcess(other, 0).finished);
    if (foreign > 0) {
        EXPECT_FALSE(waitForProcess(foreign, 0).finished);
    }
    EXPECT_TRUE(findProcessesByName(name).isEmpty());
    EXPECT_EQ(killProcessesByName(name), 0);
}

TEST(Process, KillsOnlyItsOwnChildrenWhenAsked) {
    kr::test::TempDir dir;
    const QString name = QStringLiteral("krchild%1").arg(getpid());
    const QString exact = dir.file(name);
    ASSERT_TRUE(QFile::copy(kr::test::binPath("krsleeper"), exact));
    Reaper reaper;
    const ProcessId child = spawnProcess(exact, {});
    // The same program started by another process (a shell of ours): not our child.
    const ProcessId shell = spawnProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("\"$0\" & wait"), exact});
    ASSERT_GT(child, 0);
    ASSERT_GT(shell, 0);
    reaper.pids << shell;
    for (int i = 0; i < 500 && findProcessesByName(name).size() < 2; ++i) usleep(10000);
    ASSERT_EQ(findProcessesByName(name).size(), 2);

    EXPECT_EQ(killChildProcessesByName(name), 1);
    const ProcessExit e = waitForProcess(child, kWaitMs);
    EXPECT_TRUE(e.finished);
    EXPECT_EQ(e.signal, SIGKILL);
    EXPECT_EQ(findProcessesByName(name).size(), 1);
    EXPECT_EQ(killChildProcessesByName(name), 0);
    EXPECT_EQ(killProcessesByName(name), 1);
    EXPECT_TRUE(waitForProcess(shell, kWaitMs).finished);
}

TEST(Process, FindsItself) {
    const QString self = QFileInfo(QFile::symLinkTarget("/proc/self/exe")).fileName();
    EXPECT_TRUE(findProcessesByName(self).contains(ProcessId(getpid())));
    EXPECT_TRUE(findProcessesByName("").isEmpty());
}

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

TEST(ProcessEnvironment, ReadsOneVariableOfAnotherProcessExactly) {
    QProcess child;
    QProcessEnvironment env;
    env.insert("KR_ENV_PROBE", "/run/a b=c");
    env.insert("KR_ENV_PROBE_LONGER", "other");
    env.insert("KR_ENV_EMPTY", "");
    child.setProcessEnvironment(env);
    child.start(kr::test::binPath("krsleeper"), {"--ready"});
    // Started is not enough: until the child's main() runs, its environment may still be the one before its exec.
    ASSERT_TRUE(child.waitForStarted());
    while (!child.canReadLine()) ASSERT_TRUE(child.waitForReadyRead(-1)) << "the child ended before it was ready";
    const ProcessId pid = child.processId();
    struct Row {
        const char* name;
        const char* expected;
    };
    const Row rows[] = {
        {"KR_ENV_PROBE", "/run/a b=c"}, {"KR_ENV_PROBE_LONGER", "other"}, {"KR_ENV_EMPTY", ""}, {"KR_ENV", ""},
        {"HOME", ""},  // not handed on
    };
    for (const Row& row : rows) {
        QByteArray value("untouched");
        EXPECT_TRUE(processEnvironmentValue(pid, row.name, &value)) << row.name;
        EXPECT_EQ(value.toStdString(), row.expected) << row.name;
    }
    child.kill();
    child.waitForFinished();
    QByteArray value("untouched");
    EXPECT_FALSE(processEnvironmentValue(pid, "KR_ENV_PROBE", &value));  // gone
    EXPECT_FALSE(processEnvironmentValue(0, "KR_ENV_PROBE", &value));
    EXPECT_FALSE(processEnvironmentValue(ProcessId(getpid()), "", &value));
    EXPECT_EQ(value.toStdString(), "untouched");
}

}  // namespace
