// The named lock behind the single-instance guard, within one process, and the runtime folder it lives in.
// (The guard across processes, after SIGKILL and with children, is tested with the guard itself in common/.)
#include "platform/instancelock.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>

#include "support/testutil.h"

using namespace platform;

namespace {

class InstanceLockTest : public ::testing::Test {
protected:
    kr::test::TempDir m_runtime;
    kr::test::ScopedEnv m_env{"XDG_RUNTIME_DIR", m_runtime.path().toUtf8()};
};

TEST_F(InstanceLockTest, OneHolderAtATime) {
    const QString name = QStringLiteral("Global\\kr_lock_test");
    CInstanceLock a, b;
    ASSERT_EQ(a.tryAcquire(name), CInstanceLock::Result::Acquired) << a.errorText().toStdString();
    EXPECT_TRUE(a.isHeld());
    EXPECT_EQ(b.tryAcquire(name), CInstanceLock::Result::HeldElsewhere);
    EXPECT_FALSE(b.isHeld());
    a.release();
    EXPECT_EQ(b.tryAcquire(name), CInstanceLock::Result::Acquired);

    const QString file = m_runtime.file("Global_kr_lock_test.lock");
    EXPECT_EQ(namedObjectPath(name, ".lock"), file);
    struct stat st {};
    ASSERT_EQ(stat(file.toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InstanceLockTest, RefusesLinksAndReportsMissingFolders) {
    const QString target = m_runtime.file("elsewhere");
    const QString link = m_runtime.file("planted.lock");
    ASSERT_EQ(symlink(target.toUtf8().constData(), link.toUtf8().constData()), 0);
    CInstanceLock lock;
    EXPECT_EQ(lock.tryAcquireFile(link), CInstanceLock::Result::Failed);
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_EQ(lock.tryAcquireFile(m_runtime.file("no/such/folder.lock")), CInstanceLock::Result::Failed);
    EXPECT_FALSE(lock.errorText().isEmpty());
}

// Without XDG_RUNTIME_DIR the folder is /tmp/kr-<uid>, private to the user; a wider mode is narrowed again.
TEST_F(InstanceLockTest, FallbackRuntimeFolderIsPrivate) {
    qunsetenv("XDG_RUNTIME_DIR");
    const QString dir = runtimeDir();
    ASSERT_EQ(dir, QStringLiteral("/tmp/kr-%1").arg(getuid()));
    const QByteArray path = dir.toUtf8();
    ASSERT_EQ(chmod(path.constData(), 0755), 0);
    EXPECT_EQ(runtimeDir(), dir);
    struct stat st {};
    ASSERT_EQ(lstat(path.constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
}

}  // namespace
