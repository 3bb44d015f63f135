// Conversion between Windows-form and native paths over a drive table pointed at temporary folders.
#include "platform/drivetable.h"
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "support/testutil.h"

using namespace platform;

namespace {

class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        CDriveTable::setInstance(parseDriveList("C=" + m_c.path() + ";D=" + m_d.path() + "/sub dir|removable"));
    }
    kr::test::TempDir m_c, m_d;
};

TEST_F(PathsTest, ConvertsBothWays) {
    struct Row { QString windows; QString nativeSuffix; char drive; };
    const Row rows[] = {
        {"C:\\", "", 'C'},
        {"C:\\Users\\ann\\report.pdf", "/Users/ann/report.pdf", 'C'},
        {"D:\\my docs\\Übersicht 日本.txt", "/my docs/Übersicht 日本.txt", 'D'},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.windows.toStdString());
        const QString root = r.drive == 'C' ? m_c.path() : m_d.path() + "/sub dir";
        EXPECT_EQ(toNativePath(r.windows), root + r.nativeSuffix);
        EXPECT_EQ(toWindowsPath(root + r.nativeSuffix), r.windows);
    }
}

TEST_F(PathsTest, RejectsWhatCannotBeConverted) {
    EXPECT_EQ(toNativePath("Q:\\nowhere"), QString());
    EXPECT_EQ(toNativePath("relative\\path"), QString());
    EXPECT_EQ(toWindowsPath("/definitely/not/a/drive"), QString());
    EXPECT_EQ(toWindowsPath(m_c.path() + "/back\\slash"), QString());
    EXPECT_FALSE(isWindowsCompatibleName("a\\b"));
    EXPECT_FALSE(isWindowsCompatibleName(QByteArray("bad\xff\xfe", 5)));
    EXPECT_TRUE(isWindowsCompatibleName("Übersicht.txt"));
}

TEST(DriveTable, ParsesMountTables) {
    const QString mounts =
        "/dev/vda1 / ext4 rw 0 0\n"
        "proc /proc proc rw 0 0\n"
        "tmpfs /run tmpfs rw 0 0\n"
        "/dev/sdb1 /media/ann/USB\\040STICK vfat rw 0 0\n"
        "server:/export /mnt/nfs nfs4 rw 0 0\n"
        "/dev/vdb1 /data xfs rw 0 0\n";
    const auto drives = drivesFromMountTable(mounts);
    ASSERT_EQ(drives.size(), 4);
    EXPECT_EQ(drives[0].letter, 'C');
    EXPECT_EQ(drives[0].root, "/");
    EXPECT_EQ(drives[1].root, "/media/ann/USB STICK");
    EXPECT_EQ(drives[1].type, DriveType::Removable);
    EXPECT_EQ(drives[2].type, DriveType::Remote);
    EXPECT_EQ(drives[3].root, "/data");
    EXPECT_EQ(drives[3].letter, 'F');
}

}  // namespace
