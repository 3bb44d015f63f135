// Conversion between Windows-form and native paths over a drive table pointed at temporary folders.
#include "platform/dirlist.h"
#include "platform/drivetable.h"
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "support/testutil.h"

using namespace platform;

namespace {

class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Entries are separated by ';' and options follow '|': C maps to m_c, D to "sub dir" under
        // m_d with type removable.
        CDriveTable::setInstance(parseDriveList("C=" + m_c.path() + ";D=" + m_d.path() + "/sub dir|removable"));
    }
    kr::test::TempDir m_c, m_d;
};

// Each row is checked both ways, and a drive root maps to the bare root folder with no trailing
// '/'.
TEST_F(PathsTest, ConvertsBothWays) {
    struct Row { QString windows; QString nativeSuffix; char drive; };
    const Row rows[] = {
        {"C:\\", "", 'C'},
        {"C:\\Users\\ann\\report.pdf", "/Users/ann/report.pdf", 'C'},
        {"D:\\my docs\\Übersicht 日本.txt", "/my docs/Übersicht 日本.txt", 'D'},
        {"D:\\", "", 'D'},
        {"C:\\a\\b c\\d\\e.tar.gz", "/a/b c/d/e.tar.gz", 'C'},
        {"C:\\ünï cødé\\ 前 \\x", "/ünï cødé/ 前 /x", 'C'},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.windows.toStdString());
        const QString root = r.drive == 'C' ? m_c.path() : m_d.path() + "/sub dir";
        EXPECT_EQ(toNativePath(r.windows), root + r.nativeSuffix);
        EXPECT_EQ(toWindowsPath(root + r.nativeSuffix), r.windows);
    }
}

// Other spellings of the same Windows path reach the same native path; ".." never climbs above the drive root.
TEST_F(PathsTest, NormalisesWindowsSpellings) {
    // Rows cover a bare drive letter, a lower-case letter, forward slashes, a trailing separator,
    // doubled separators, "." and "..".
    const struct { const char* windows; const char* nativeSuffix; } rows[] = {
        {"C:", ""},
        {"c:\\Users", "/Users"},
        {"C:/Users/ann/", "/Users/ann"},
        {"C:\\Users\\\\ann\\.\\a.txt", "/Users/ann/a.txt"},
        {"C:\\Users\\bob\\..\\ann", "/Users/ann"},
        {"C:\\..\\..\\etc\\passwd", "/etc/passwd"},
        {"C:\\a\\..", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.windows);
        EXPECT_EQ(toNativePath(QString::fromUtf8(r.windows)), m_c.path() + r.nativeSuffix);
    }
}

// Names that cannot be part of a Windows path are skipped by listings; the rest are listed with their attributes.
TEST_F(PathsTest, ListingsSkipNamesThatCannotBeWindowsPaths) {
    ASSERT_TRUE(kr::test::writeFile(m_c.file("dir/Übersicht.txt"), "12345"));
    ASSERT_TRUE(QDir().mkpath(m_c.file("dir/sub")));
    const QByteArray dir = QFile::encodeName(m_c.file("dir"));
    // One name holds a backslash and one holds bytes that are not UTF-8; both are made by
    // renaming, since a QString path cannot carry the raw bytes.
    for (const QByteArray& bad : {QByteArray("back\\slash.txt"), QByteArray("bad\xff\xfe.txt", 9)}) {
        ASSERT_TRUE(kr::test::writeFile(m_c.file("dir/x"), "x"));
        ASSERT_EQ(rename((dir + "/x").constData(), (dir + "/" + bad).constData()), 0);
    }
    // The link points at a folder but is listed as a link with isDir false.
    ASSERT_EQ(symlink("sub", (dir + "/link").constData()), 0);

    QList<DirEntry> entries;
    int skipped = -1;
    ASSERT_TRUE(listDirectory(m_c.file("dir"), &entries, &skipped));
    // skipped counts the two names that cannot be part of a Windows path.
    EXPECT_EQ(skipped, 2);
    // Directory order is not fixed, so entries are sorted by name before checking.
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0].name, "link");
    EXPECT_TRUE(entries[0].isSymLink);
    EXPECT_FALSE(entries[0].isDir);
    EXPECT_EQ(entries[1].name, "sub");
    EXPECT_TRUE(entries[1].isDir);
    EXPECT_EQ(entries[2].name, QString::fromUtf8("Übersicht.txt"));
    EXPECT_EQ(entries[2].size, 5u);
    EXPECT_GT(entries[2].mtimeMs, 0);
    EXPECT_NE(entries[2].inode, 0u);
    EXPECT_EQ(toWindowsPath(m_c.file("dir/") + entries[2].name), QString::fromUtf8("C:\\dir\\Übersicht.txt"));

    // A missing folder fails and also clears the list that still held three entries.
    EXPECT_FALSE(listDirectory(m_c.file("missing"), &entries));
    EXPECT_TRUE(entries.isEmpty());
    // A name that is not UTF-8 cannot be removed through Qt's strings: the temporary folder could not go.
    for (const QByteArray& bad : {QByteArray("back\\slash.txt"), QByteArray("bad\xff\xfe.txt", 9)})
        EXPECT_EQ(unlink((dir + "/" + bad).constData()), 0);
}

TEST_F(PathsTest, RejectsWhatCannotBeConverted) {
    EXPECT_EQ(toNativePath("Q:\\nowhere"), QString());
    EXPECT_EQ(toNativePath("relative\\path"), QString());
    EXPECT_EQ(toWindowsPath("/definitely/not/a/drive"), QString());
    // A backslash cannot appear inside a Windows name, so a native name holding one has no Windows
    // form.
    EXPECT_EQ(toWindowsPath(m_c.path() + "/back\\slash"), QString());
    // The replacement character is what an undecodable byte becomes, so such a name is rejected as
    // well.
    EXPECT_EQ(toWindowsPath(m_c.path() + "/bad" + QChar::ReplacementCharacter), QString());
    EXPECT_FALSE(isWindowsCompatibleName("a\\b"));
    EXPECT_FALSE(isWindowsCompatibleName(QByteArray("bad\xff\xfe", 5)));
    EXPECT_TRUE(isWindowsCompatibleName("Übersicht.txt"));
}

// proc and the tmpfs under /run are skipped; the remaining mounts take letters from C in table
// order, so /data gets F, and \040 is read as a space.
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

// Rejected lines use up no letter: the letters stay consecutive from C to G, and "garbage", the
// empty line and the tmpfs /tmp give no drive.
TEST(DriveTable, MountTableEdgeCases) {
    const QString mounts =
        "/dev/vda1 / ext4 rw 0 0\n"
        "/dev/vda1 / ext4 rw 0 0\n"                               // mounted twice: one drive
        "/dev/sdc1 /run/media/ann/CAM vfat rw 0 0\n"              // removable under /run/media
        "/dev/vdc1 /run/other ext4 rw 0 0\n"                      // elsewhere under /run: not a drive
        "/dev/vdd1 /srv/back\\134slash ext4 rw 0 0\n"            // a '\\' in the root: no Windows paths under it
        "/dev/vde1 /srv/bad\\377name ext4 rw 0 0\n"              // not UTF-8
        "/dev/vdf1 /procfs-data xfs rw 0 0\n"                    // only looks like /proc
        "/dev/sr0 /media/cdrom iso9660 ro 0 0\n"
        "//srv/share /mnt/smb\\040share cifs rw 0 0\n"
        "tmpfs /tmp tmpfs rw 0 0\n"
        "garbage\n\n";
    const auto drives = drivesFromMountTable(mounts);
    const struct { char letter; const char* root; DriveType type; const char* fs; } want[] = {
        {'C', "/", DriveType::Fixed, "ext4"},
        {'D', "/run/media/ann/CAM", DriveType::Removable, "vfat"},
        {'E', "/procfs-data", DriveType::Fixed, "xfs"},
        {'F', "/media/cdrom", DriveType::CdRom, "iso9660"},
        {'G', "/mnt/smb share", DriveType::Remote, "cifs"},
    };
    ASSERT_EQ(drives.size(), int(std::size(want)));
    for (int i = 0; i < drives.size(); ++i) {
        SCOPED_TRACE(want[i].root);
        EXPECT_EQ(drives[i].letter, QChar(want[i].letter));
        EXPECT_EQ(drives[i].root, QString::fromUtf8(want[i].root));
        EXPECT_EQ(drives[i].type, want[i].type);
        EXPECT_EQ(drives[i].fsName, want[i].fs);
    }
    EXPECT_TRUE(drives[0].readable);
}

// The lower-case letter is accepted, the trailing '/' is dropped, text after '#' and spaces are
// ignored, and the first C wins; D's relative root, E's "floppy", the two-letter "FF", the empty
// letter and G's backslash root give no drive.
TEST(DriveTable, ParsesDriveLists) {
    kr::test::TempDir dir;
    const QString text = "c=" + dir.path() + "/|remote|cifs  # comment\n"
                         "C=/elsewhere\n"                    // the first entry of a letter wins
                         "D=relative/path;E=/x|floppy;FF=/y;=/z\n"
                         "G=/srv/a\\b\n"                      // a '\\' in the root
                         "H=" + dir.path() + "/missing|removable";
    const auto drives = parseDriveList(text);
    ASSERT_EQ(drives.size(), 2);
    EXPECT_EQ(drives[0].letter, 'C');
    EXPECT_EQ(drives[0].root, dir.path());
    EXPECT_EQ(drives[0].type, DriveType::Remote);
    EXPECT_EQ(drives[0].fsName, "cifs");
    EXPECT_TRUE(drives[0].readable);
    EXPECT_EQ(drives[1].letter, 'H');
    EXPECT_EQ(drives[1].type, DriveType::Removable);
    // A missing root is still listed but marked unreadable.
    EXPECT_FALSE(drives[1].readable);
}

// Q is left out because ';' in its root cannot be written; R is written with "fixed" in place of
// Unknown and without its fsName, which contains '|'.
TEST(DriveTable, FormatsWhatItParses) {
    kr::test::TempDir dir;
    QList<DriveInfo> drives =
        parseDriveList("C=/|fixed|ext4;D=" + dir.path() + "/sub dir|removable;Z=/mnt/share|remote|cifs");
    DriveInfo odd;
    odd.letter = 'Q';
    odd.root = "/mnt/a;b";  // the list syntax cannot carry it
    drives << odd;
    DriveInfo unknown;
    unknown.letter = 'R';
    unknown.root = "/mnt/r";
    unknown.type = DriveType::Unknown;
    unknown.fsName = "x|y";
    drives << unknown;
    const QString text = formatDriveList(drives);
    EXPECT_EQ(text, "C=/|fixed|ext4;D=" + dir.path() + "/sub dir|removable;Z=/mnt/share|remote|cifs;R=/mnt/r|fixed");
    const QList<DriveInfo> again = parseDriveList(text);
    ASSERT_EQ(again.size(), 4);  // in letter order: C, D, R, Z
    // drives[0..2] are C, D, Z and come back at again[0], [1], [3] since R sorts before Z; R is
    // not compared because its type comes back as Fixed.
    for (const int i : {0, 1, 2}) {
        const DriveInfo& back = again[i == 2 ? 3 : i];
        EXPECT_EQ(back.letter, drives[i].letter);
        EXPECT_EQ(back.root, drives[i].root);
        EXPECT_EQ(back.type, drives[i].type);
        EXPECT_EQ(back.fsName, drives[i].fsName);
    }
    // An empty list formats to an empty string.
    EXPECT_EQ(formatDriveList({}), "");
}

}  // namespace
