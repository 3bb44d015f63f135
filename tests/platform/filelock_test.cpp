// Lock files: exclusive and shared locks between open files, the file mode and the private runtime folder.
#include "platform/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <QFile>

#include "support/testutil.h"

using platform::CFileLock;

// The two objects open the same named file separately, so these calls show that locks conflict
// between two open files even inside one process; passing false makes each call return at once,
// which is why a refused lock shows up as false instead of waiting.
TEST(FileLock, LocksExcludeEachOtherPerOpenFile) {
    kr::test::TempDir runtime;
    // Pointing XDG_RUNTIME_DIR at a temporary folder makes namedPath resolve under it; the
    // expected path shows the name's backslash turned into an underscore, with ".lock" appended
    // inside a fixed subfolder.
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    CFileLock a, b;
    ASSERT_TRUE(a.openNamed("Global\\kr_test_lock")) << a.errorText().toStdString();
    ASSERT_TRUE(b.openNamed("Global\\kr_test_lock"));
    EXPECT_EQ(CFileLock::namedPath("Global\\kr_test_lock"), runtime.path() + "/koriva/Global_kr_test_lock.lock");

    ASSERT_TRUE(a.lockExclusive(false));
    EXPECT_FALSE(b.lockExclusive(false));
    EXPECT_FALSE(b.lockShared(false));
    a.unlock();
    EXPECT_TRUE(b.lockShared(false));
    // A shared lock cannot be raised to exclusive while another open file still shares the lock,
    // so this fails until b lets go.
    EXPECT_TRUE(a.lockShared(false));
    EXPECT_FALSE(a.lockExclusive(false));
    b.close();  // closing releases
    // Only a's own shared lock is left, so the same call that failed above now succeeds.
    EXPECT_TRUE(a.lockExclusive(false));

    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(CFileLock::namedPath("Global\\kr_test_lock")).constData(), &st), 0);
    // Masking with 0777 drops the file-type bits, leaving the permission bits: 0600 for the lock
    // file and 0700 for its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(QFile::encodeName(CFileLock::runtimeDir()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // An object that never opened a file refuses to lock, and open fails rather than creating the
    // missing parent folders.
    CFileLock closed;
    EXPECT_FALSE(closed.lockExclusive(false));
    EXPECT_FALSE(closed.open(runtime.file("missing/dir/x.lock")));
}

// Lock files are the user's alone: created 0600 whatever the umask; one planted with a wider mode or
// another owner is refused; the runtime folder is brought back to 0700.
TEST(FileLock, LockFilesArePrivateAndPlantedOnesAreRefused) {
    kr::test::TempDir runtime;
    kr::test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    // With the umask cleared nothing narrows the requested mode, so seeing 0600 afterwards proves
    // the lock code asks for 0600 itself; the old mask is put back straight after the open.
    const mode_t oldMask = umask(0);
    CFileLock made;
    ASSERT_TRUE(made.openNamed("Global\\kr_private")) << made.errorText().toStdString();
    umask(oldMask);
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(CFileLock::namedPath("Global\\kr_private")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(QFile::encodeName(CFileLock::runtimeDir()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The folder is widened on purpose; the runtimeDir call on the next line is what narrows it
    // back, so it must run before the stat.
    ASSERT_EQ(chmod(QFile::encodeName(CFileLock::runtimeDir()).constData(), 0755), 0);
    ASSERT_FALSE(CFileLock::runtimeDir().isEmpty());
    ASSERT_EQ(stat(QFile::encodeName(CFileLock::runtimeDir()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "an existing runtime folder of this user is made private again";

    const QByteArray planted = QFile::encodeName(CFileLock::namedPath("Global\\kr_planted"));
    // Three planted files: readable by others, writable by others, and the right mode but another
    // owner.
    for (const auto& [mode, otherOwner] : {std::pair<mode_t, bool>{0644, false}, {0666, false}, {0600, true}}) {
        SCOPED_TRACE(mode);
        if (otherOwner && geteuid() != 0) continue;  // only root can give a file away
        QFile::remove(QString::fromUtf8(planted));
        // O_EXCL plus fchmod gives the file exactly the mode under test, whatever the umask.
        const int fd = ::open(planted.constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, mode), 0);
        if (otherOwner) {
            ASSERT_EQ(fchown(fd, 4242, 4242), 0);
        }
        ::close(fd);
        CFileLock lock;
        EXPECT_FALSE(lock.openNamed("Global\\kr_planted"));
        // The text must start with "refused", which tells a planted file apart from other open
        // failures.
        EXPECT_TRUE(lock.errorText().startsWith("refused")) << lock.errorText().toStdString();
    }
}
