// Renaming without ever replacing, and the outcomes a caller acts on.
#include "platform/renamepath.h"

#include "support/testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using platform::RenameResult;
using kr::test::readFile;
using kr::test::writeFile;

TEST(RenamePath, NeverReplacesAndSaysWhy) {
    kr::test::TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("a.txt"), "a"));
    ASSERT_TRUE(writeFile(dir.file("b.txt"), "b"));
    ASSERT_TRUE(QDir().mkpath(dir.file("folder/sub")));
    // The link points at a path that does not exist, so this target counts as taken only if its
    // name is checked rather than what it points to.
    ASSERT_TRUE(QFile::link(dir.file("missing"), dir.file("dangling")));

    // Each existing target (a file, a folder or a dangling link) gives TargetTaken, and the check
    // of b.txt below shows that its content is untouched.
    EXPECT_EQ(platform::renamePath(dir.file("a.txt"), dir.file("b.txt")), RenameResult::TargetTaken);
    EXPECT_EQ(platform::renamePath(dir.file("a.txt"), dir.file("folder")), RenameResult::TargetTaken);
    EXPECT_EQ(platform::renamePath(dir.file("a.txt"), dir.file("dangling")), RenameResult::TargetTaken);
    EXPECT_EQ(readFile(dir.file("b.txt")), "b");
    // A missing source, a missing parent folder of the target and an empty source all give Failed,
    // which stays separate from TargetTaken.
    EXPECT_EQ(platform::renamePath(dir.file("none.txt"), dir.file("c.txt")), RenameResult::Failed);
    EXPECT_EQ(platform::renamePath(dir.file("a.txt"), dir.file("no/such/folder/a.txt")), RenameResult::Failed);
    EXPECT_EQ(platform::renamePath("", dir.file("c.txt")), RenameResult::Failed);

    // The new name holds a non-ASCII letter and a blank; a.txt still exists here because every
    // earlier call left it in place.
    EXPECT_EQ(platform::renamePath(dir.file("a.txt"), dir.file("folder/sub/ä b.txt")), RenameResult::Renamed);
    EXPECT_EQ(readFile(dir.file("folder/sub/ä b.txt")), "a");
    EXPECT_EQ(platform::renamePath(dir.file("folder"), dir.file("moved")), RenameResult::Renamed);
    EXPECT_TRUE(QFileInfo::exists(dir.file("moved/sub/ä b.txt")));
    EXPECT_EQ(platform::renamePath(dir.file("dangling"), dir.file("link2")), RenameResult::Renamed);
    EXPECT_TRUE(QFileInfo(dir.file("link2")).isSymLink());  // the link itself moved
}

TEST(RenamePath, AnotherFileSystemIsReported) {
    kr::test::TempDir here;
    // /dev/shm serves as the second file system, and the test is skipped when it is missing or has
    // the same device number as the temporary folder.
    QTemporaryDir shm("/dev/shm/kr-test-XXXXXX");
    struct stat a, b;
    if (!shm.isValid() || stat(here.path().toUtf8().constData(), &a) != 0 ||
        stat(shm.path().toUtf8().constData(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system beside the temporary folder";
    ASSERT_TRUE(writeFile(here.file("a.txt"), "a"));
    // The source is still readable afterwards, so CrossDevice means nothing was moved or copied.
    EXPECT_EQ(platform::renamePath(here.file("a.txt"), shm.path() + "/a.txt"), RenameResult::CrossDevice);
    EXPECT_EQ(readFile(here.file("a.txt")), "a");
}

}  // namespace
