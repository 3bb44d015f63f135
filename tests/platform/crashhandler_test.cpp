// The crash handler: a crashing program leaves a non-empty report of its own and still dies by its signal.
#include "platform/crashhandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "platform/process.h"
#include "support/testutil.h"

using namespace platform;

namespace {

TEST(CrashHandler, CrashingProgramLeavesReportAndDiesBySignal) {
    // Each row names the crash crashchild is asked for, the signal it must die by, and the name
    // the report must print beside that number.
    const struct { const char* how; int signal; const char* name; } rows[] = {
        {"segv", SIGSEGV, "SIGSEGV"}, {"abort", SIGABRT, "SIGABRT"}, {"bus", SIGBUS, "SIGBUS"},
        {"fpe", SIGFPE, "SIGFPE"},    {"ill", SIGILL, "SIGILL"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.how);
        const ProcessId pid = spawnProcess(kr::test::binPath("crashchild"), {r.how});
        ASSERT_GT(pid, 0);
        // The timeout bounds a hung child so the loop cannot block forever.
        const ProcessExit e = waitForProcess(pid, 120000);
        ASSERT_TRUE(e.finished);
        EXPECT_FALSE(e.exited);
        EXPECT_EQ(e.signal, r.signal);

        // The report is expected next to the program, named after the program and the pid of the
        // crashed process.
        const QString report = kr::test::binPath(QStringLiteral("crashchild-%1.crash").arg(pid));
        const QByteArray text = kr::test::readFile(report);
        // Removed before the checks, so a failing expectation leaves no file behind.
        QFile::remove(report);
        EXPECT_TRUE(text.startsWith("crashchild crashed\n")) << text.constData();
        EXPECT_TRUE(text.contains(QByteArray("signal: ") + QByteArray::number(r.signal) + " (" + r.name + ")"));
        EXPECT_TRUE(text.contains("address: 0x"));
        EXPECT_TRUE(text.contains("backtrace:\n"));
        // The frames themselves: at least the program's own main and the C library's start.
        EXPECT_GT(text.mid(text.indexOf("backtrace:\n")).count('\n'), 2);
    }
}

// A program whose folder it may not write to puts its report into the application data folder.
TEST(CrashHandler, ReportGoesToDataFolderWhenProgramFolderIsReadOnly) {
    kr::test::TempDir programDir, dataDir;
    const QString program = programDir.file("crashchild");
    ASSERT_TRUE(QFile::copy(kr::test::binPath("crashchild"), program));
    // The program folder is read-only, while the data folder is writable by anyone, including the
    // user the program may run as below.
    ASSERT_EQ(chmod(programDir.path().toUtf8().constData(), 0555), 0);
    ASSERT_EQ(chmod(dataDir.path().toUtf8().constData(), 0777), 0);
    kr::test::ScopedEnv appDir("KR_APP_DIR", dataDir.path().toUtf8());
    // Root may write anywhere: the program then runs as an ordinary user.
    const ProcessId pid = getuid() == 0
        ? spawnProcess(kr::test::binPath("runas"), {"65534", program, "segv"})
        : spawnProcess(program, {"segv"});
    ASSERT_GT(pid, 0);
    const ProcessExit e = waitForProcess(pid, 120000);
    ASSERT_TRUE(e.finished);
    EXPECT_EQ(e.signal, SIGSEGV);
    const QByteArray text = kr::test::readFile(dataDir.file(QStringLiteral("crashchild-%1.crash").arg(pid)));
    EXPECT_TRUE(text.contains("signal: 11 (SIGSEGV)")) << text.constData();
    // The program folder still holds only the copied program, so no report was written there.
    EXPECT_EQ(QDir(programDir.path()).entryList(QDir::Files), QStringList{"crashchild"});
    // Restores write permission so the temporary folder and its files can be removed.
    chmod(programDir.path().toUtf8().constData(), 0755);
}

TEST(CrashHandler, ReportFilesNeverReplaceExistingFiles) {
    kr::test::TempDir dir;
    const QByteArray prefix = dir.file("prog-42").toUtf8();
    // An existing report under the plain name must be kept.
    ASSERT_TRUE(kr::test::writeFile(dir.file("prog-42.crash"), "earlier report"));
    char name[512];
    const int fd = createCrashReportFile(prefix.constData(), name, sizeof(name));
    ASSERT_GE(fd, 0);
    close(fd);
    // The first free name gets "-1" appended, and name receives its full path.
    EXPECT_EQ(QString::fromUtf8(name), dir.file("prog-42-1.crash"));
    EXPECT_EQ(kr::test::readFile(dir.file("prog-42.crash")), QByteArray("earlier report"));
    // Without a buffer the call still creates a file, the next in turn: "-2".
    const int fd2 = createCrashReportFile(prefix.constData());
    ASSERT_GE(fd2, 0);
    close(fd2);
    EXPECT_TRUE(QFile::exists(dir.file("prog-42-2.crash")));
    // A folder that does not exist gives -1 instead of a descriptor.
    EXPECT_EQ(createCrashReportFile(dir.file("no/such/folder/prog").toUtf8().constData()), -1);
}

}  // namespace
