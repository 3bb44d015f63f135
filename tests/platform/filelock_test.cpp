// Lock files: exclusive and shared locks between open files, the file mode and the private runtime folder.
#include "platform/filelock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>

#include "support/testutil.h"

using platform::CFileLock;

TEST(FileLock, LocksExcludeEachOtherPerOpenFile) {
    kr::test::TempDir runtime;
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
    EXPECT_TRUE(a.lockShared(false));
    EXPECT_FALSE(a.lockExclusive(false));
    b.close();  // closing releases
    EXPECT_TRUE(a.lockExclusive(false));

    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(CFileLock::namedPath("Global\\kr_test_lock")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(QFile::encodeName(CFileLock::runtimeDir()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    CFileLock closed;
    EXPECT_FALSE(closed.lockExclusive(false));
    EXPECT_FALSE(closed.open(runtime.file("missing/dir/x.lock")));
}
