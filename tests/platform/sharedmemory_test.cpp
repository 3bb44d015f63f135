// Named shared memory: creation, sharing between mappings, removal and the file mode.
#include "platform/sharedmemory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>

#include "support/testutil.h"

using platform::CSharedMemory;

TEST(SharedMemory, CreatesSharesAndRemoves) {
    const QString name = QStringLiteral("Global\\kr_test_shm_%1").arg(getpid());
    CSharedMemory a, b;
    ASSERT_TRUE(a.open(name, 1024, CSharedMemory::Mode::CreateOrOpen)) << a.errorText().toStdString();
    EXPECT_TRUE(a.created());
    ASSERT_TRUE(b.open(name, 1024, CSharedMemory::Mode::OpenOnly));
    EXPECT_FALSE(b.created());
    static_cast<char*>(a.data())[5] = 42;
    EXPECT_EQ(static_cast<char*>(b.data())[5], 42);

    struct stat st {};
    const QByteArray path = "/dev/shm" + CSharedMemory::objectName(name).toUtf8();
    ASSERT_EQ(stat(path.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_TRUE(CSharedMemory::remove(name));
    CSharedMemory c;
    EXPECT_FALSE(c.open(name, 1024, CSharedMemory::Mode::OpenOnly));
}

TEST(SharedMemory, CreateNewRefusesAnExistingBlockAndOpenOnlyTakesItsSize) {
    const QString name = QStringLiteral("kr_test_shm_new_%1").arg(getpid());
    CSharedMemory::remove(name);
    CSharedMemory a, b, c;
    ASSERT_TRUE(a.open(name, 4096 + 7, CSharedMemory::Mode::CreateNew)) << a.errorText().toStdString();
    EXPECT_TRUE(a.created());
    EXPECT_FALSE(b.open(name, 4096 + 7, CSharedMemory::Mode::CreateNew));
    // A reader that does not know the size maps the block as its creator sized it.
    ASSERT_TRUE(c.open(name, 0, CSharedMemory::Mode::OpenOnly));
    EXPECT_EQ(c.size(), 4096u + 7);
    static_cast<char*>(c.data())[4096 + 6] = 9;
    EXPECT_EQ(static_cast<char*>(a.data())[4096 + 6], 9);
    EXPECT_FALSE(b.open(name, 0, CSharedMemory::Mode::CreateOrOpen));
    EXPECT_TRUE(CSharedMemory::remove(name));
    EXPECT_FALSE(b.open(name, 0, CSharedMemory::Mode::OpenOnly));
}

// A block is the user's alone. One created is 0600 whatever the umask; one that exists with a wider mode
// or another owner (planted by another user) is refused, never used.
TEST(SharedMemory, BlocksArePrivateAndPlantedOnesAreRefused) {
    const QString name = QStringLiteral("Global\\kr_test_private_%1").arg(getpid());
    const QByteArray object = CSharedMemory::objectName(name).toUtf8();
    const mode_t oldMask = umask(0);
    {
        CSharedMemory made;
        ASSERT_TRUE(made.open(name, 64, CSharedMemory::Mode::CreateOrOpen)) << made.errorText().toStdString();
        struct stat st {};
        ASSERT_EQ(stat(("/dev/shm" + object).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    umask(oldMask);
    ASSERT_TRUE(CSharedMemory::remove(name));

    struct Planted {
        const char* what;
        mode_t mode;
        bool otherOwner;
    };
    for (const Planted& p : {Planted{"readable by others", 0644, false}, Planted{"writable by others", 0666, false},
                             Planted{"another user's", 0600, true}}) {
        SCOPED_TRACE(p.what);
        if (p.otherOwner && geteuid() != 0) continue;  // only root can give a file away
        const int fd = shm_open(object.constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 64), 0);
        ASSERT_EQ(fchmod(fd, p.mode), 0);
        if (p.otherOwner) {
            ASSERT_EQ(fchown(fd, 4242, 4242), 0);
        }
        close(fd);
        CSharedMemory block;
        EXPECT_FALSE(block.open(name, 64, CSharedMemory::Mode::CreateOrOpen));
        EXPECT_FALSE(block.open(name, 64, CSharedMemory::Mode::OpenOnly));
        EXPECT_TRUE(block.errorText().startsWith("refused")) << block.errorText().toStdString();
        ASSERT_TRUE(CSharedMemory::remove(name));
    }
}

// The object name holds a secret of the runtime folder (a private random file there), so another user, who cannot
// read that folder, cannot know the name and create the block first. Every program of the folder finds the same.
TEST(SharedMemory, NamesHoldASecretOfTheRuntimeFolder) {
    kr::test::TempDir runtime;
    const kr::test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    const QString name = QStringLiteral("Global\\KR_SMT_INDEX");
    const QString first = CSharedMemory::objectName(name);
    EXPECT_EQ(CSharedMemory::objectName(name), first);
    const QString key = runtime.file("koriva/shm.key");
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(key).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 16);
    // A folder with a fresh secret (as after a reboot) names its blocks anew: the name follows from the secret.
    ASSERT_TRUE(QFile::remove(key));
    const QString second = CSharedMemory::objectName(name);
    EXPECT_NE(second, first);
    EXPECT_EQ(CSharedMemory::objectName(name), second);
}
