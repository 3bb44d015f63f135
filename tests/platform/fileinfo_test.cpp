// File indexes and compression on real files in a temporary folder.
#include "platform/fileinfo.h"
#include "platform/appfolders.h"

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

// Code is loaded only from a file that no other user could have put there or changed: every folder above it and
// the file itself belong to root or this user and only they may write them (a sticky folder of root's excepted).
TEST(FileInfo, TrustsOnlyFilesNoOtherUserMayReplace) {
    const bool root = geteuid() == 0;
    struct Row {
        const char* name;
        mode_t folderMode, fileMode;
        uid_t fileOwner;  // 0: this process's user
        bool viaLink;     // the path names a link in a private folder that leads to the file
        bool trusted;
    };
    const Row rows[] = {
        {"private folder", 0700, 0755, 0, false, true},
        {"folder others may read", 0755, 0644, 0, false, true},
        {"sticky folder of root's", 01777, 0755, 0, false, root},
        {"folder the group may write", 0770, 0755, 0, false, false},
        {"folder anyone may write", 0777, 0755, 0, false, false},
        {"file the group may write", 0700, 0775, 0, false, false},
        {"file of another user", 0700, 0755, 4242, false, false},
        {"link to a file in a folder anyone may write", 0777, 0755, 0, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.fileOwner && !root) {
            GTEST_LOG_(INFO) << "skipped '" << r.name << "': giving a file to another user needs root";
            continue;
        }
        kr::test::TempDir base;
        const QString folder = base.file("lib"), file = folder + "/sccda.dll";
        ASSERT_TRUE(kr::test::writeFile(file, "code"));
        ASSERT_EQ(chmod(file.toUtf8().constData(), r.fileMode), 0);
        if (r.fileOwner) {
            ASSERT_EQ(chown(file.toUtf8().constData(), r.fileOwner, 0), 0);
        }
        ASSERT_EQ(chmod(folder.toUtf8().constData(), r.folderMode), 0);
        QString asked = file;
        if (r.viaLink) {
            asked = base.file("link.dll");
            ASSERT_EQ(symlink(file.toUtf8().constData(), asked.toUtf8().constData()), 0);
        }
        QString resolved, why;
        EXPECT_EQ(isTrustedFile(asked, &resolved, &why), r.trusted) << why.toStdString();
        if (r.trusted) {
            EXPECT_EQ(resolved, QFileInfo(file).canonicalFilePath());
        } else {
            EXPECT_FALSE(why.isEmpty());
        }
    }
    QString why;
    EXPECT_FALSE(isTrustedFile("/no/such/library.dll", nullptr, &why));
    EXPECT_FALSE(isTrustedFile("/", nullptr, &why));  // a folder is no library
}

// Folders the system makes for itself stay private whatever the umask: the application folder holds config.db
// and the indexes.
TEST(FileInfo, ApplicationFolderIsPrivateUnderAnOpenUmask) {
    kr::test::TempDir base;
    const QString app = base.file("made/app");
    const kr::test::ScopedEnv env("KR_APP_DIR", app.toUtf8());
    const mode_t old = umask(0);
    const QString dir = appDataDir();
    umask(old);
    EXPECT_EQ(dir, app);
    EXPECT_EQ(fileMode(app), 0700);
    EXPECT_EQ(fileMode(base.file("made")), 0700);
}
