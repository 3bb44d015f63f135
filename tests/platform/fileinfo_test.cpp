// File indexes and compression on real files in a temporary folder.
#include "platform/fileinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "support/testutil.h"

using namespace platform;

namespace {

std::uint64_t inodeOf(const QString& path) {
    struct stat st {};
    return stat(path.toUtf8().constData(), &st) == 0 ? std::uint64_t(st.st_ino) : 0;
}

TEST(FileInfo, IndexesFilesAndFolders) {
    kr::test::TempDir dir;
    ASSERT_TRUE(kr::test::writeFile(dir.file("sub dir/Übersicht.txt"), "x"));
    for (const QString& p : {dir.file("sub dir/Übersicht.txt"), dir.file("sub dir"), dir.path()}) {
        SCOPED_TRACE(p.toStdString());
        EXPECT_NE(fileIndex(p), 0u);
        EXPECT_EQ(fileIndex(p), inodeOf(p));
    }
    EXPECT_NE(fileIndex(dir.file("sub dir")), fileIndex(dir.path()));
    EXPECT_EQ(fileIndex(dir.file("missing")), 0u);
    EXPECT_EQ(fileIndex(QString()), 0u);
}

// Two names of one file: a hard link and a symbolic link are the same file; a copy, a missing path and nothing are
// not.
TEST(FileInfo, SameFileComparesDeviceAndInode) {
    kr::test::TempDir dir;
    ASSERT_TRUE(kr::test::writeFile(dir.file("a/f"), "x"));
    ASSERT_TRUE(kr::test::writeFile(dir.file("copy"), "x"));
    ASSERT_EQ(link(dir.file("a/f").toUtf8().constData(), dir.file("hard").toUtf8().constData()), 0);
    ASSERT_TRUE(QFile::link(dir.file("a"), dir.file("soft")));
    const struct {
        QString a, b;
        bool same;
    } cases[] = {
        {dir.file("a/f"), dir.file("hard"), true},  {dir.file("a/f"), dir.file("soft/f"), true},
        {dir.file("a"), dir.file("soft"), true},     {dir.file("a/f"), dir.file("copy"), false},
        {dir.file("a/f"), dir.file("missing"), false}, {dir.file("missing"), dir.file("missing"), false},
        {QString(), QString(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.a + " | " + c.b).toStdString());
        EXPECT_EQ(sameFile(c.a, c.b), c.same);
    }
}

// Whether the temporary folder's file system compresses decides the result; either way a missing file is created
// empty, and success is claimed only when the file system really holds the flag.
TEST(FileInfo, CompressionIsReportedHonestly) {
    kr::test::TempDir dir;
    const QString path = dir.file("log.db");
    QString error;
    const bool ok = setFileCompressed(path, &error);
    ASSERT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(QFileInfo(path).size(), 0);
    const int fd = open(path.toUtf8().constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    const bool readable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    close(fd);
    EXPECT_EQ(ok, readable && (flags & FS_COMPR_FL) != 0);
    if (!ok) {
        EXPECT_FALSE(error.isEmpty());
    }

    EXPECT_FALSE(setFileCompressed(dir.file("no/such/folder/log.db"), &error));
    EXPECT_FALSE(error.isEmpty());
}

}  // namespace
