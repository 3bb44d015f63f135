// Shell utilities on real files in temporary trees (HOME and XDG_DATA_HOME point there, so the trash is the
// test's own): sizes, copy, move, delete to the trash, the processor-use sampler and the system's name.
#include "gui/shell/shellutils.h"

#include "common/langtext.h"
#include "gui/shell/shell.h"
#include "gui/widgetapp.h"
#include "platform/process.h"
#include "support/testutil.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// The progress window is painted by Qt's raster engine, which hands work to Qt's own thread pool through
// Qt's locks; they are not instrumented in this build, so races are looked for in instrumented code only.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace {

using kr::test::readFile;
using kr::test::writeFile;

// The real shell with boxes answered by the test and faults injected on demand.
class TestShell : public CShell {
public:
    bool answer = true;
    QStringList asked, told;
    QStringList untrashable;  // paths moveToTrash refuses
    QStringList unremovable;  // paths remove refuses
    bool crossDevice = false;  // every rename reports another file system

    bool ask(const QString& text) override {
        asked << text;
        return answer;
    }
    void tell(const QString& text) override { told << text; }
    bool moveToTrash(const QString& path) override {
        return !untrashable.contains(path) && CShell::moveToTrash(path);
    }
    bool remove(const QString& path) override { return !unremovable.contains(path) && CShell::remove(path); }
    platform::RenameResult rename(const QString& from, const QString& to) override {
        return crossDevice ? platform::RenameResult::CrossDevice : CShell::rename(from, to);
    }
};

class ShellUtils : public ::testing::Test {
protected:
    void SetUp() override {
        kr::test::widgetApp();
        ASSERT_TRUE(QDir().mkpath(file("home/.local/share")));  // the trash goes where the home's volume is
        setShell(&m_shell);
    }
    void TearDown() override { setShell(nullptr); }

    QString file(const QString& name) const { return m_dir.file(name); }

    // A file with its content and a modification time well in the past.
    QString makeFile(const QString& name, const QByteArray& content) {
        const QString path = file(name);
        EXPECT_TRUE(writeFile(path, content));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadWrite));
        EXPECT_TRUE(f.setFileTime(kPast, QFileDevice::FileModificationTime));
        return path;
    }

    static inline const QDateTime kPast = QDateTime::fromSecsSinceEpoch(981173045);  // 2001-02-03

    kr::test::TempDir m_dir;
    kr::test::ScopedEnv m_home{"HOME", m_dir.path().toUtf8() + "/home"};
    kr::test::ScopedEnv m_data{"XDG_DATA_HOME", m_dir.path().toUtf8() + "/home/.local/share"};
    TestShell m_shell;
};

TEST(FormatFileSize, Table) {
    const struct { quint64 size; const char* text; } rows[] = {
        {0, "1.00 KB"},
        {1, "1.00 KB"},
        {1023, "1.00 KB"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"},
        {1073741824, "1.00 GB"},
        {5ULL << 30, "5.00 GB"},
        {1ULL << 40, "1.00 TB"},
        {1ULL << 50, "1024.00 TB"},
        {~0ULL, "16777216.00 TB"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        EXPECT_EQ(FormatFileSize(r.size), QString(r.text));
    }
}

TEST_F(ShellUtils, UnknownOperationOrOnlyMissingPathsTouchNothing) {
    const QString a = makeFile("src/a.txt", "a");
    const QString dest = file("dest");
    for (int op : {0, 4, -1, 22}) EXPECT_EQ(ShellFileOperation(op, {a}, dest), 0) << op;
    for (int op : {kShellMove, kShellCopy, kShellDelete})
        EXPECT_EQ(ShellFileOperation(op, {file("src/missing.txt"), ""}, dest), 0) << op;
    EXPECT_EQ(ShellFileOperation(kShellCopy, {}, dest), 0);
    EXPECT_FALSE(QFileInfo::exists(dest));
    EXPECT_EQ(readFile(a), "a");
    EXPECT_TRUE(m_shell.asked.isEmpty());
    EXPECT_TRUE(m_shell.told.isEmpty());
}

TEST_F(ShellUtils, CopyOntoTakenNamesKeepsTheOriginalAndTheTimes) {
    const QString src = makeFile("src/Report.final.docx", "new");
    const QString hidden = makeFile("src/.profile", "p");
    makeFile("dest/Report.final.docx", "old");
    makeFile("dest/.profile", "old");
    const QString dest = file("dest");

    EXPECT_EQ(ShellFileOperation(kShellCopy, {src, hidden, file("src/gone.txt")}, dest), 2);
    EXPECT_EQ(ShellFileOperation(kShellCopy, {src}, dest), 1);
    EXPECT_EQ(readFile(file("dest/Report.final.docx")), "old");
    EXPECT_EQ(readFile(file("dest/Report.final (2).docx")), "new");
    EXPECT_EQ(readFile(file("dest/Report.final (3).docx")), "new");
    EXPECT_EQ(readFile(file("dest/.profile (2)")), "p");
    EXPECT_EQ(QFileInfo(file("dest/Report.final (2).docx")).lastModified(), kPast);
    EXPECT_EQ(readFile(src), "new");  // the source stays
    // Copying into the file's own folder gives a second file beside it.
    EXPECT_EQ(ShellFileOperation(kShellCopy, {src}, file("src")), 1);
    EXPECT_EQ(readFile(file("src/Report.final (2).docx")), "new");
    EXPECT_TRUE(m_shell.told.isEmpty());
}

TEST_F(ShellUtils, CopiesAndMovesFolders) {
    makeFile("src/tree/a.txt", "a");
    makeFile("src/tree/sub/b.txt", "b");
    ASSERT_TRUE(QFile::link(file("src/tree/a.txt"), file("src/tree/link")));
    EXPECT_EQ(ShellFileOperation(kShellCopy, {file("src/tree")}, file("dest")), 1);
    EXPECT_EQ(readFile(file("dest/tree/sub/b.txt")), "b");
    EXPECT_EQ(QFileInfo(file("dest/tree/sub/b.txt")).lastModified(), kPast);
    EXPECT_TRUE(QFileInfo(file("dest/tree/link")).isSymLink());
    // A folder cannot go into itself; the failure is named in one box and nothing changes.
    EXPECT_EQ(ShellFileOperation(kShellCopy, {file("src/tree")}, file("src/tree/sub")), 0);
    EXPECT_EQ(ShellFileOperation(kShellMove, {file("src/tree")}, file("src/tree/sub")), 0);
    ASSERT_EQ(m_shell.told.size(), 2);
    EXPECT_EQ(m_shell.told[0], kr::gui::langText(kr::gui::kTextFileOpFailed, {"\n" + file("src/tree")}));
    EXPECT_FALSE(QFileInfo::exists(file("src/tree/sub/tree")));
    // A move across file systems is a copy, then the removal of the source.
    m_shell.crossDevice = true;
    EXPECT_EQ(ShellFileOperation(kShellMove, {file("src/tree")}, file("dest")), 1);
    EXPECT_FALSE(QFileInfo::exists(file("src/tree")));
    EXPECT_EQ(readFile(file("dest/tree (2)/sub/b.txt")), "b");
}

TEST_F(ShellUtils, MovesManyPathsWithBlanksAndOtherScripts) {
    QStringList paths;
    for (int i = 0; i < 300; ++i)
        paths << makeFile(QStringLiteral("src/Bericht Nr %1 – Übersicht 報告.txt").arg(i), QByteArray::number(i));
    const QString dest = file("dest/new folder/ünter");
    EXPECT_EQ(ShellFileOperation(kShellMove, paths, dest), 300);
    EXPECT_TRUE(QDir(file("src")).isEmpty());
    for (int i : {0, 150, 299}) {
        const QString moved = QDir(dest).filePath(QStringLiteral("Bericht Nr %1 – Übersicht 報告.txt").arg(i));
        EXPECT_EQ(readFile(moved), QByteArray::number(i));
        EXPECT_EQ(QFileInfo(moved).lastModified(), kPast);
    }
    // Moving them back where a file of the same name now stands renames the newcomer.
    makeFile("src/Bericht Nr 7 – Übersicht 報告.txt", "other");
    EXPECT_EQ(ShellFileOperation(kShellMove, {QDir(dest).filePath("Bericht Nr 7 – Übersicht 報告.txt")}, file("src")), 1);
    EXPECT_EQ(readFile(file("src/Bericht Nr 7 – Übersicht 報告.txt")), "other");
    EXPECT_EQ(readFile(file("src/Bericht Nr 7 – Übersicht 報告 (2).txt")), "7");
}

TEST_F(ShellUtils, MoveAcrossFileSystemsIsCopyThenRemove) {
    m_shell.crossDevice = true;
    const QString a = makeFile("src/a.txt", "a");
    const QString b = makeFile("src/b.txt", "b");
    m_shell.unremovable << b;
    EXPECT_EQ(ShellFileOperation(kShellMove, {a, b}, file("dest")), 0);  // b failed
    EXPECT_FALSE(QFileInfo::exists(a));
    EXPECT_EQ(readFile(file("dest/a.txt")), "a");
    EXPECT_EQ(QFileInfo(file("dest/a.txt")).lastModified(), kPast);
    // A source that could not be removed stays whole, and its copy is taken back: no file is doubled.
    EXPECT_EQ(readFile(b), "b");
    EXPECT_FALSE(QFileInfo::exists(file("dest/b.txt")));
    ASSERT_EQ(m_shell.told.size(), 1);
    EXPECT_EQ(m_shell.told[0], kr::gui::langText(kr::gui::kTextFileOpFailed, {"\n" + b}));
}

TEST_F(ShellUtils, DeleteAsksThenMovesToTheTrash) {
    const QString a = makeFile("files/a.txt", "a");
    const QString b = makeFile("files/b c.txt", "b");
    m_shell.answer = false;
    EXPECT_EQ(ShellFileOperation(kShellDelete, {a, b}, QString()), 0);
    EXPECT_TRUE(QFileInfo::exists(a) && QFileInfo::exists(b));
    ASSERT_EQ(m_shell.asked.size(), 1);
    EXPECT_EQ(m_shell.asked[0], kr::gui::langText(kr::gui::kTextAskTrash, {"2"}));

    m_shell.answer = true;
    EXPECT_EQ(ShellFileOperation(kShellDelete, {a, b}, QString()), 2);
    EXPECT_FALSE(QFileInfo::exists(a) || QFileInfo::exists(b));
    const QString trash = file("home/.local/share/Trash");
    EXPECT_EQ(readFile(trash + "/files/b c.txt"), "b");
    const QByteArray info = readFile(trash + "/info/b c.txt.trashinfo");
    EXPECT_TRUE(info.contains("[Trash Info]")) << info.constData();
    EXPECT_TRUE(info.contains("Path=")) << info.constData();
    EXPECT_TRUE(m_shell.told.isEmpty());
}

TEST_F(ShellUtils, AFileThatCannotGoToTheTrashStays) {
    const QString a = makeFile("files/a.txt", "a");
    const QString b = makeFile("files/b.txt", "b");
    m_shell.untrashable << a;
    EXPECT_EQ(ShellFileOperation(kShellDelete, {a, b}, QString()), 0);
    EXPECT_EQ(readFile(a), "a");
    EXPECT_FALSE(QFileInfo::exists(b));
    ASSERT_EQ(m_shell.told.size(), 1);
    EXPECT_EQ(m_shell.told[0], kr::gui::langText(kr::gui::kTextTrashFailed, {"\n" + a}));
}

// A shell whose processes, clock and processor count the test scripts.
class ScriptedProcesses : public CShell {
public:
    qint64 pid = 42;
    std::uint64_t total = 0;
    qint64 now = 0;
    qint64 findProcess(const QString&) override { return pid; }
    bool processCpuTime(qint64, std::uint64_t* t) override {
        *t = total;
        return true;
    }
    int processorCount() override { return 4; }
    qint64 monotonicMs() override { return now; }
};

TEST(ProcessCpuUsage, SamplesAgainstThePreviousCallOfTheName) {
    ScriptedProcesses sh;
    setShell(&sh);
    constexpr std::uint64_t kSecond = 10000000;  // 100-nanosecond units
    const struct { const char* step; qint64 pid; std::uint64_t total; qint64 now; int usage; } rows[] = {
        {"first call keeps a sample", 42, 0, 1000, 0},
        {"one processor of four for 1 s", 42, kSecond, 2000, 2500},
        {"no time elapsed: 0, fresh sample", 42, 2 * kSecond, 2000, 0},
        {"total went down (another process): 0, fresh sample", 42, kSecond, 3000, 0},
        {"all four processors", 42, 5 * kSecond, 4000, 10000},
        {"no such process: 0, sample kept", -1, 99 * kSecond, 4500, 0},
        {"compared with the sample before the miss", 42, 5 * kSecond + kSecond / 2, 5000, 1250},
        {"more than the machine reads as all of it", 42, 11 * kSecond, 6000, 10000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.step);
        sh.pid = r.pid;
        sh.total = r.total;
        sh.now = r.now;
        EXPECT_EQ(GetProcessCpuUsage("Scripted.exe"), r.usage);
    }
    setShell(nullptr);
}

TEST(ProcessCpuUsage, MeasuresARealBusyProcess) {
    // A copy of the busy tool under a name of its own, so that no other test's process shares it.
    kr::test::TempDir dir;
    const QString name = QStringLiteral("krbusy%1").arg(QCoreApplication::applicationPid());
    const QString program = dir.file(name);
    ASSERT_TRUE(QFile::copy(kr::test::binPath("krbusy"), program));
    const platform::ProcessId pid = platform::spawnProcess(program, {});
    ASSERT_GT(pid, 0);

    EXPECT_EQ(openProcessByNameExact(name + ".exe"), pid);
    EXPECT_EQ(openProcessByNameExact(name.toUpper() + ".exe"), kNoProcess);  // names compare exactly
    EXPECT_EQ(GetProcessCpuUsage(name.toUpper() + ".exe"), 0);
    EXPECT_EQ(GetProcessCpuUsage("krbusy-not-running.exe"), 0);
    EXPECT_EQ(GetProcessCpuUsage(name + ".exe"), 0);  // the first call only samples
    int usage = 0;
    for (int i = 0; i < 50 && usage == 0; ++i) {  // the kernel counts in ticks: wait until one has passed
        QThread::msleep(100);
        usage = GetProcessCpuUsage(name + ".exe");
    }
    EXPECT_GT(usage, 0);
    EXPECT_LE(usage, 10000);

    ::kill(pid_t(pid), SIGKILL);
    platform::waitForProcess(pid, 60000);
    EXPECT_EQ(openProcessByNameExact(name + ".exe"), kNoProcess);
}

class OsRelease : public CShell {
public:
    QByteArray text;
    QByteArray osRelease() override { return text; }
};

TEST(ProductName, PrettyNameOrUnknown) {
    OsRelease sh;
    setShell(&sh);
    const struct { const char* file; const char* name; } rows[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" OS\"\n", "Say \"hi\" OS"},
        {"PRETTY_NAME=Gentoo\n", "Unknown"},         // 6 characters
        {"PRETTY_NAME=Gentoo1\n", "Gentoo1"},        // 7 characters
        {"PRETTY_NAME=\"\"\n", "Unknown"},
        {"NAME=Something Long\n", "Unknown"},        // no pretty name
        {"", "Unknown"},                             // no file
        {"PRETTY_NAME=\"Fedora Linux 39\"\r\n", "Fedora Linux 39"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        sh.text = r.file;
        EXPECT_EQ(GetWindowsProductName(), QString::fromUtf8(r.name));
    }
    setShell(nullptr);
    EXPECT_GE(GetWindowsProductName().size(), 7);  // this machine's own
}

}  // namespace
