// The shared system utilities: numeric and text helpers against their edge cases, the single-instance guard across
// real processes, kill by name, and the component set-up steps that only log on Linux.
#include "common/sysutils.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QStringList>
#include <QTimeZone>
#include <string>

#include "common/logsink.h"
#include "platform/drivetable.h"
#include "platform/process.h"
#include "support/testutil.h"

using namespace kr;
using platform::ProcessExit;
using platform::ProcessId;

namespace {

constexpr int kWaitMs = 60000;

TEST(SysUtils, FileTimeTicks) {
    const QDateTime epoch(QDate(1601, 1, 1), QTime(0, 0), Qt::UTC);
    // Ticks count 100-nanosecond units from the epoch row: one millisecond is 10000 ticks and an
    // earlier time goes negative. The +01:00 row is converted to UTC first, so it gives the
    // Unix-epoch count. An invalid QDateTime yields 0. The sub-millisecond row adds 999 ms, which
    // is 9990000 ticks, to the Qt milliseconds since 1970 times 10000 plus the Unix-epoch offset.
    const struct { const char* name; QDateTime time; std::int64_t ticks; } rows[] = {
        {"epoch", epoch, 0},
        {"one millisecond", epoch.addMSecs(1), 10000},
        {"one millisecond before", epoch.addMSecs(-1), -10000},
        {"unix epoch", QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC), 116444736000000000LL},
        {"unix epoch at +01:00", QDateTime(QDate(1970, 1, 1), QTime(1, 0), QTimeZone(3600)), 116444736000000000LL},
        {"sub-millisecond dropped", QDateTime(QDate(2020, 2, 29), QTime(12, 0, 0, 999), Qt::UTC),
         (QDateTime(QDate(2020, 2, 29), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch() + 999) * 10000 +
             116444736000000000LL},
        {"invalid", QDateTime(), 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // SCOPED_TRACE adds the row name to any failure, so a failing row can be found without
        // stopping the loop.
        EXPECT_EQ(toFileTimeTicks(r.time), r.ticks);
    }
}

TEST(SysUtils, TempNames) {
    // The suffix must equal "tmp" or "temp" in any case, so "tmpx" and "tm" fail. A name beginning
    // with "~" is temporary whatever its suffix, while a "~" inside the name is not. An empty name
    // with an empty suffix is not temporary.
    const struct { const char* suffix; const char* name; bool temp; } rows[] = {
        {"docx", "~$report.docx", true}, {"", "~", true},          {"TMP", "a.TMP", true},
        {"tmp", "a.tmp", true},          {"Temp", "a.Temp", true}, {"tmpx", "a.tmpx", false},
        {"tm", "a.tm", false},           {"txt", "a~b.txt", false}, {"", "", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(isTempName(r.suffix, r.name), r.temp);
    }
}

TEST(SysUtils, AppendPathW) {
    // A backslash is inserted unless the buffer already ends in one, so "C:\" gains none and "C:"
    // gains one. An empty buffer yields a leading "\abc". An empty component still leaves the
    // separator. Non-ASCII units are copied unchanged.
    const struct { std::u16string buffer, component, result; } rows[] = {
        {u"", u"abc", u"\\abc"},
        {u"C:\\", u"abc", u"C:\\abc"},
        {u"C:", u"abc", u"C:\\abc"},
        {u"C:\\dir", u"f 日本.txt", u"C:\\dir\\f 日本.txt"},
        {u"C:\\dir", u"", u"C:\\dir\\"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.result.begin(), r.result.end()));
        // Every row starts from a zeroed buffer of kPathBufferChars units, so the copied prefix is
        // terminated before appendPathW scans for its end.
        char16_t buf[kPathBufferChars] = {};
        std::copy(r.buffer.begin(), r.buffer.end(), buf);
        EXPECT_TRUE(appendPathW(r.component.c_str(), buf));
        EXPECT_EQ(std::u16string(buf), r.result);
    }

    char16_t buf[kPathBufferChars] = {};
    // A null component or a null buffer is refused, and the buffer stays untouched, so its first
    // unit is still 0.
    EXPECT_FALSE(appendPathW(nullptr, buf));
    EXPECT_EQ(buf[0], 0);
    EXPECT_FALSE(appendPathW(u"abc", nullptr));
    // 2040 units + separator + component + terminator: 7 units do not fit, 6 just do.
    std::fill(buf, buf + 2040, u'x');
    buf[2040] = 0;
    EXPECT_FALSE(appendPathW(u"1234567", buf));
    // A refused append leaves the buffer as it was, still 2040 units long.
    EXPECT_EQ(std::u16string(buf).size(), 2040u);
    EXPECT_TRUE(appendPathW(u"123456", buf));
    // 2040 + 1 + 6 = 2047 units, with the last slot taken by the terminator.
    EXPECT_EQ(std::u16string(buf).size(), 2047u);
    EXPECT_EQ(buf[2040], u'\\');
    // A buffer with no terminator at all is refused rather than overrun.
    std::fill(buf, buf + kPathBufferChars, u'x');
    EXPECT_FALSE(appendPathW(u"a", buf));
}

TEST(SysUtils, CpuIdFormatting) {
    // Each value is written in uppercase hex without zero padding and the two are joined. 0xF0F
    // and 0x306A9 give "F0F" and "306A9"; two zeros give "00".
    EXPECT_EQ(formatCpuId(0xF0F, 0x306A9), "F0F306A9");
    EXPECT_EQ(formatCpuId(0, 0), "00");
    EXPECT_EQ(formatCpuId(0xBFEBFBFF, 0x000906EA), "BFEBFBFF906EA");
    const QString id = getCpuId();
#if defined(__x86_64__) || defined(__i386__)
    // On x86 the id is two 32-bit values, so it is 2 to 16 hex digits long.
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{2,16}$").match(id).hasMatch()) << id.toStdString();
#endif
    // A second call must give the same string.
    EXPECT_EQ(getCpuId(), id);
}

TEST(SysUtils, Base64AsLatin1) {
    // Each decoded byte becomes the Latin-1 character of the same code, not part of a UTF-8
    // sequence. Empty input gives an empty string.
    EXPECT_EQ(fromBase64("L3ZlcnlzaWxlbnQ="), "/verysilent");
    EXPECT_EQ(fromBase64("/+Y="), QString::fromUtf8("ÿæ"));
    EXPECT_EQ(fromBase64(""), "");
}

TEST(SysUtils, InstanceGuardNames) {
    // Only the file name counts, cut at its first dot, so the dots in "/opt/k.r" are ignored and
    // "a.b.c" gives "a". The result is wrapped as Global\<name>_KRFS.
    EXPECT_EQ(instanceGuardName("/opt/kr/KRService"), "Global\\KRService_KRFS");
    EXPECT_EQ(instanceGuardName("/opt/kr/KRGUI.exe"), "Global\\KRGUI_KRFS");
    EXPECT_EQ(instanceGuardName("/opt/k.r/a.b.c"), "Global\\a_KRFS");
}

// Drive C: in a temporary folder, and the log lines of the set-up steps captured.
class SysUtilsDrives : public ::testing::Test {
protected:
    void SetUp() override {
        // Drive C: maps to this test's temporary folder through the shared drive table. Each log
        // line lands in s_lines.
        platform::CDriveTable::setInstance(platform::parseDriveList("C=" + m_c.path()));
        s_lines.clear();
        setLogSink([](const QString& line) { s_lines << line; });
    }
    void TearDown() override {
        // Both globals set in SetUp are reset, so later tests see neither the capture nor a drive
        // C:.
        setLogSink(nullptr);
        platform::CDriveTable::setInstance({});
    }
    kr::test::TempDir m_c;
    // Static so that the captureless lambda given to setLogSink can reach it.
    static inline QStringList s_lines;
};

TEST_F(SysUtilsDrives, FileIndexAndCompressionTakeEitherPathForm) {
    ASSERT_TRUE(kr::test::writeFile(m_c.file("dir/a.txt"), "x"));
    // The Windows form is resolved through the drive table.
    const std::uint64_t viaWindows = getFileIndex("C:\\dir\\a.txt");
    EXPECT_NE(viaWindows, 0u);
    // The native path to the same file must give the same nonzero index. A missing file, an
    // unmapped drive Q: or a relative path gives 0.
    EXPECT_EQ(getFileIndex(m_c.file("dir/a.txt")), viaWindows);
    EXPECT_NE(getFileIndex("C:\\"), 0u);
    EXPECT_NE(getFileIndex("C:\\dir"), getFileIndex("C:\\"));
    EXPECT_EQ(getFileIndex("C:\\missing"), 0u);
    EXPECT_EQ(getFileIndex("Q:\\dir"), 0u);
    EXPECT_EQ(getFileIndex("relative\\a.txt"), 0u);

    setFileCompression("C:\\KRSLog.db");  // result depends on the file system; the file is created either way
    EXPECT_TRUE(QFile::exists(m_c.file("KRSLog.db")));
    // An unmapped drive is refused before any file is made.
    EXPECT_FALSE(setFileCompression("Q:\\KRSLog.db"));
}

TEST_F(SysUtilsDrives, ComponentFolderAndSetUpSteps) {
    // Until "Program Files (x86)" exists on C:, the folder is under "Program Files". Once it
    // exists, getOotiDir switches to it.
    EXPECT_EQ(getOotiDir(), "C:\\Program Files\\Common Files\\OOTI");
    ASSERT_TRUE(QDir().mkpath(m_c.file("Program Files (x86)")));
    const QString ooti = "C:\\Program Files (x86)\\Common Files\\OOTI";
    EXPECT_EQ(getOotiDir(), ooti);
    const QString nativeOoti = m_c.file("Program Files (x86)/Common Files/OOTI");

    // Without sccfi.dll in the folder, installOutsideIn logs one line that names the native
    // folder. uninstallOutsideIn logs nothing when there is no unins000.exe.
    installOutsideIn();
    ASSERT_EQ(s_lines.size(), 1);
    EXPECT_TRUE(s_lines[0].contains(nativeOoti)) << s_lines[0].toStdString();
    uninstallOutsideIn();
    EXPECT_EQ(s_lines.size(), 1);  // no uninstaller, nothing to say

    // With both files present, install logs nothing and the repair step logs one line. Uninstall
    // logs the uninstaller's native path and leaves sccfi.dll in place.
    ASSERT_TRUE(kr::test::writeFile(nativeOoti + "/sccfi.dll", "x"));
    ASSERT_TRUE(kr::test::writeFile(nativeOoti + "/unins000.exe", "x"));
    s_lines.clear();
    installOutsideIn();
    EXPECT_TRUE(s_lines.isEmpty());
    repairPdfIFilterRegistration();
    EXPECT_EQ(s_lines.size(), 1);
    uninstallOutsideIn();
    ASSERT_EQ(s_lines.size(), 2);
    EXPECT_TRUE(s_lines[1].contains(nativeOoti + "/unins000.exe"));
    EXPECT_TRUE(QFile::exists(nativeOoti + "/sccfi.dll"));
}

// The guard across real processes, each test with a runtime folder of its own.
class InstanceGuard : public ::testing::Test {
protected:
    void TearDown() override {
        // Holders still running are killed and waited for. The holders' children are only
        // signalled, since the test did not start them itself.
        for (ProcessId p : m_started) {
            kill(pid_t(p), SIGKILL);
            platform::waitForProcess(p, kWaitMs);
        }
        for (ProcessId p : m_orphans) kill(pid_t(p), SIGKILL);
    }

    // Runs "instancetool check": 1 when it found another instance, 0 when not.
    int check(const QStringList& extra = {}) {
        const ProcessId pid = platform::spawnProcess(kr::test::binPath("instancetool"), QStringList{"check"} + extra);
        // -1 when the spawn fails or the tool did not exit normally (killed, or not finished
        // within kWaitMs), so a crash never reads as 0 or 1.
        if (pid <= 0) return -1;
        const ProcessExit e = platform::waitForProcess(pid, kWaitMs);
        return e.finished && e.exited ? e.code : -1;
    }

    // Starts a holder and waits until it holds the guard; returns its pid (and its child's in *child).
    ProcessId startHolder(bool withChild, ProcessId* child = nullptr) {
        // Each holder gets its own numbered ready file, so a file left by an earlier holder is
        // never taken as readiness.
        const QString ready = m_work.file(QStringLiteral("ready%1").arg(++m_holders));
        QStringList args{"hold", ready};
        if (withChild) args << "--child";
        const ProcessId pid = platform::spawnProcess(kr::test::binPath("instancetool"), args);
        if (pid <= 0) return -1;
        m_started << pid;
        // Polls every 10 ms, up to kWaitMs / 10 = 6000 times. It gives up at once if the holder
        // ends before writing the file.
        for (int i = 0; i < kWaitMs / 10 && !QFile::exists(ready); ++i) {
            if (platform::waitForProcess(pid, 0).finished) return -1;
            usleep(10000);
        }
        // With --child the file holds the child's pid. Otherwise the parse gives 0 and no orphan
        // is recorded.
        const ProcessId c = kr::test::readFile(ready).trimmed().toLongLong();
        if (c > 0) m_orphans << c;
        if (child) *child = c;
        return QFile::exists(ready) ? pid : -1;
    }

    void killHolder(ProcessId pid) {
        // The signal must be delivered, and the holder must end by SIGKILL, not on its own. It
        // then leaves m_started, so TearDown does not signal a pid already waited for.
        ASSERT_EQ(kill(pid_t(pid), SIGKILL), 0);
        const ProcessExit e = platform::waitForProcess(pid, kWaitMs);
        ASSERT_TRUE(e.finished);
        ASSERT_EQ(e.signal, SIGKILL);
        m_started.removeAll(pid);
    }

    kr::test::TempDir m_runtime, m_work, m_app;
    // Members are built in declaration order, so m_runtime and m_app exist before these read their
    // paths. Every spawned tool inherits both variables.
    kr::test::ScopedEnv m_env{"XDG_RUNTIME_DIR", m_runtime.path().toUtf8()};
    kr::test::ScopedEnv m_appEnv{"KR_APP_DIR", m_app.path().toUtf8()};
    QList<ProcessId> m_started, m_orphans;
    int m_holders = 0;
};

TEST_F(InstanceGuard, SecondInstanceSeesFirstUntilItIsKilled) {
    // Repeated checks do not take the guard away from the holder. After a SIGKILL, with no
    // clean-up run, the guard is free again.
    EXPECT_EQ(check(), 0);
    const ProcessId holder = startHolder(false);
    ASSERT_GT(holder, 0);
    EXPECT_EQ(check(), 1);
    EXPECT_EQ(check(), 1);
    killHolder(holder);
    EXPECT_EQ(check(), 0);
    // A fresh holder takes it again.
    ASSERT_GT(startHolder(false), 0);
    EXPECT_EQ(check(), 1);
}

TEST_F(InstanceGuard, ChildrenOfTheHolderDoNotInheritIt) {
    ProcessId child = 0;
    const ProcessId holder = startHolder(true, &child);
    ASSERT_GT(holder, 0);
    ASSERT_GT(child, 0);
    killHolder(holder);
    // Signal 0 only tests that the child exists. The child lives on without its parent, yet check
    // sees no instance.
    ASSERT_EQ(kill(pid_t(child), 0), 0) << "the holder's child must outlive it for this test";
    EXPECT_EQ(check(), 0);
}

// One instance per user and application folder whatever runtime folder each is given; another application folder
// is another instance.
TEST_F(InstanceGuard, HoldsWhateverRuntimeFolderTheSecondIsGiven) {
    // Both checks differ from the holder only in XDG_RUNTIME_DIR, first another folder and then
    // unset, and both still see it. Only changing KR_APP_DIR as well gives 0.
    ASSERT_GT(startHolder(false), 0);
    kr::test::TempDir otherRuntime, otherApp;
    {
        const kr::test::ScopedEnv elsewhere("XDG_RUNTIME_DIR", otherRuntime.path().toUtf8());
        EXPECT_EQ(check(), 1);
    }
    {
        const kr::test::ScopedEnv none("XDG_RUNTIME_DIR", QByteArray());
        EXPECT_EQ(check(), 1);
    }
    const kr::test::ScopedEnv elsewhere("XDG_RUNTIME_DIR", otherRuntime.path().toUtf8());
    const kr::test::ScopedEnv otherFolder("KR_APP_DIR", otherApp.path().toUtf8());
    EXPECT_EQ(check(), 0);
}

// Without XDG_RUNTIME_DIR the runtime folder is /tmp/koriva-<uid>; when another user made that first, it is refused
// and a private folder in the user's state folder serves instead, so the guard still holds.
TEST_F(InstanceGuard, RuntimeFolderMadeFirstByAnotherUserIsReplacedByAPrivateOne) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    const uid_t user = 40000 + uid_t(getpid() % 20000);  // a uid no account uses
    const QByteArray planted = QByteArray("/tmp/koriva-") + QByteArray::number(user);
    // Made by root with mode 0755, the folder is owned by root rather than by user. The Remove
    // guard deletes it at scope end, even after a failed ASSERT.
    ASSERT_EQ(mkdir(planted.constData(), 0755), 0) << "the folder exists already";
    struct Remove {
        QByteArray path;
        ~Remove() { rmdir(path.constData()); }
    } removePlanted{planted};
    kr::test::TempDir home;
    // Handing the home folder to user lets that uid create its state and app folders under it.
    ASSERT_EQ(chown(home.path().toUtf8().constData(), user, user), 0);
    const kr::test::ScopedEnv none("XDG_RUNTIME_DIR", QByteArray());
    const kr::test::ScopedEnv state("XDG_STATE_HOME", home.file("state").toUtf8());
    const kr::test::ScopedEnv app("KR_APP_DIR", home.file("app").toUtf8());
    auto runAs = [&](const QStringList& args) {
        const ProcessId pid = platform::spawnProcess(kr::test::binPath("runas"),
                                                     QStringList{QString::number(user), kr::test::binPath("instancetool")} + args);
        return pid;
    };
    auto exitOf = [](ProcessId pid) {
        const ProcessExit e = platform::waitForProcess(pid, kWaitMs);
        return e.finished && e.exited ? e.code : -1;
    };
    // "where" writes two lines: the folder it chose, then the refused path in /tmp.
    ASSERT_EQ(exitOf(runAs({"where", home.file("where")})), 0);
    const QString fallback = home.file("state/koriva/run");
    EXPECT_EQ(QString::fromUtf8(kr::test::readFile(home.file("where"))).toStdString(),
              (fallback + "\n" + QString::fromUtf8(planted) + "\n").toStdString());
    struct stat st {};
    ASSERT_EQ(stat(fallback.toUtf8().constData(), &st), 0);
    // The private folder must belong to user alone, with mode 0700.
    EXPECT_EQ(st.st_uid, user);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A holder in that folder keeps a second instance out.
    const ProcessId holder = runAs({"hold", home.file("ready")});
    ASSERT_GT(holder, 0);
    // Recorded so TearDown kills it if a later assertion ends the test early.
    m_started << holder;
    // The wait also ends when the holder exits, so a failed start does not cost the full kWaitMs.
    ASSERT_TRUE(kr::test::waitUntil([&] { return QFile::exists(home.file("ready")) || platform::waitForProcess(holder, 0).finished; }, kWaitMs));
    ASSERT_TRUE(QFile::exists(home.file("ready"))) << "the holder could not take the guard";
    EXPECT_EQ(exitOf(runAs({"check"})), 1);
    killHolder(holder);
    EXPECT_EQ(exitOf(runAs({"check"})), 0);
}

TEST_F(InstanceGuard, InProcessSecondCallSeesTheFirst) {
    // The first call in this process takes the guard and reports none. The second call sees the
    // first.
    EXPECT_FALSE(isAnotherInstanceRunning());
    EXPECT_TRUE(isAnotherInstanceRunning());
    EXPECT_EQ(check(), 0);  // another program name: another guard
}

TEST(SysUtils, KillsAndFindsProcessesByImageName) {
    kr::test::TempDir dir;
    // A pid-based name keeps the image name unique to this run.
    const QString name = QStringLiteral("krtarget%1").arg(getpid());
    ASSERT_TRUE(QFile::copy(kr::test::binPath("krsleeper"), dir.file(name)));
    EXPECT_FALSE(isProcessRunning(name + ".exe"));
    const ProcessId pid = platform::spawnProcess(dir.file(name), {});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(isProcessRunning(name + ".exe"));
    EXPECT_TRUE(isProcessRunning(name));
    // Matching accepts the name with or without ".exe", but is case-sensitive.
    EXPECT_FALSE(isProcessRunning(name.toUpper() + ".exe"));
    killProcessByName(name + ".exe");
    const ProcessExit e = platform::waitForProcess(pid, kWaitMs);
    EXPECT_TRUE(e.finished);
    // killProcessByName ends the target with SIGKILL.
    EXPECT_EQ(e.signal, SIGKILL);
    EXPECT_FALSE(isProcessRunning(name + ".exe"));
}

TEST(SysUtils, WorkingSet) {
    // The working set must stay above zero after it has been emptied.
    EXPECT_GT(workingSetSize(), 0u);
    emptyWorkingSet();
    EXPECT_GT(workingSetSize(), 0u);
}

}  // namespace
