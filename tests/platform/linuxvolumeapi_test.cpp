// The Linux volume calls on real folders: file-system names, opening, the byte layout of the change-journal
// records and file records, the snapshot's rules (links, special files, names, hard links), find-file and the
// interrupt of the walk.
#include "platform/linuxvolumeapi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "platform/drivetable.h"
#include "platform/volumeapi.h"
#include "platform/volumesnapshot.h"
#include "support/testutil.h"

using namespace platform;

namespace {

// lstat, not stat, so a symbolic link yields its own inode; a missing path yields 0.
std::uint64_t inodeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? std::uint64_t(st.st_ino) : 0;
}

// Fields decoded from one enumeration record; the name follows the fixed part.
struct Record {
    std::uint32_t length;
    std::uint64_t reference, parent;
    std::uint32_t attributes;
    QString name;
};

// Every record of every answer, and the answers' next starts.
std::vector<Record> allRecords(CVolumeApi& api, CVolumeHandle& volume, std::uint32_t size,
                               std::vector<std::uint64_t>* starts = nullptr) {
    // Calls enumUsnData until it fails; each answer holds an 8-byte next start followed by records
    // from offset 8, and each call resumes where the previous answer ended.
    std::vector<Record> out;
    std::vector<unsigned char> buf(size);
    MftEnumData in;
    std::uint32_t returned = 0;
    while (api.enumUsnData(volume, in, buf.data(), size, &returned)) {
        // More than the 8-byte header means the answer carries at least part of a record.
        EXPECT_GE(returned, 9u);
        for (std::uint32_t at = 8; at < returned;) {
            const unsigned char* r = buf.data() + at;
            // Record layout read here: length at 0, reference at 8, parent at 16, attributes at
            // 52; the checks below expect 2 at offset 4, the name's byte count at 56 and the name
            // offset 60 at 58.
            Record rec{readField<std::uint32_t>(r),
                       readField<std::uint64_t>(r + 8),
                       readField<std::uint64_t>(r + 16),
                       readField<std::uint32_t>(r + 52),
                       {}};
            // Lengths are multiples of 8, so stepping by the length lands each record on an 8-byte
            // boundary.
            EXPECT_EQ(rec.length % 8, 0u);
            EXPECT_EQ(readField<std::uint16_t>(r + 4), 2);
            EXPECT_EQ(readField<std::uint16_t>(r + 58), 60);
            const std::uint16_t bytes = readField<std::uint16_t>(r + 56);
            // The name length is in bytes of UTF-16, hence halved to get characters.
            rec.name = QString::fromUtf16(reinterpret_cast<const char16_t*>(r + 60), bytes / 2);
            out.push_back(rec);
            at += rec.length;
        }
        // The next start is always one past the last reference of this answer, so no record is
        // returned twice or skipped between calls.
        in.startFileReference = readField<std::uint64_t>(buf.data());
        EXPECT_EQ(in.startFileReference, out.back().reference + 1);
        if (starts) starts->push_back(in.startFileReference);
    }
    return out;
}

// D maps to a real folder, M to a folder that does not exist, and N to the same folder as D but
// typed Remote with the file-system name "cifs".
class LinuxVolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(m_dir.file("v"));
        CDriveTable::setInstance({{QChar('D'), m_dir.file("v"), DriveType::Fixed, QString(), true},
                                  {QChar('M'), m_dir.file("missing"), DriveType::Fixed, QString(), false},
                                  {QChar('N'), m_dir.file("v"), DriveType::Remote, QStringLiteral("cifs"), true}});
    }
    // Clears the shared drive table so later tests do not see this fixture's drives.
    void TearDown() override { CDriveTable::setInstance({}); }
    // Native path of rel under the folder mapped as D.
    QString at(const QString& rel) const { return m_dir.file("v/" + rel); }

    kr::test::TempDir m_dir;
    CLinuxVolumeApi m_api;
};

// Linux local file systems are reported as "NTFS", vfat as "FAT32" and exfat as "exFAT"; names
// already in Windows form map to themselves, and names outside the table such as "overlay" pass
// through unchanged.
TEST(LinuxVolumeNames, FileSystemNamesFollowTheTable) {
    struct Case {
        const char* linux;
        const char* windows;
    };
    const Case cases[] = {{"ext4", "NTFS"},   {"ext2", "NTFS"},       {"xfs", "NTFS"},      {"btrfs", "NTFS"},
                          {"f2fs", "NTFS"},   {"jfs", "NTFS"},        {"reiserfs", "NTFS"}, {"zfs", "NTFS"},
                          {"tmpfs", "NTFS"},  {"vfat", "FAT32"},      {"exfat", "exFAT"},   {"NTFS", "NTFS"},
                          {"FAT32", "FAT32"}, {"overlay", "overlay"}, {"nfs4", "nfs4"},     {"ntfs3", "ntfs3"}};
    for (const Case& c : cases) EXPECT_EQ(windowsFileSystemName(c.linux), c.windows) << c.linux;
}

TEST_F(LinuxVolumeTest, OpensMappedReadableRootsAndNamesTheirFileSystems) {
    EXPECT_NE(m_api.openVolume('D'), nullptr);
    EXPECT_EQ(m_api.openVolume('M'), nullptr);  // root missing
    EXPECT_EQ(m_api.openVolume('Q'), nullptr);  // not mapped
    // Preset so the test can see that a failed call leaves the out value untouched.
    QString name = "unchanged";
    EXPECT_FALSE(m_api.volumeFileSystemName('M', &name));
    EXPECT_FALSE(m_api.volumeFileSystemName('Q', &name));
    EXPECT_EQ(name, "unchanged");
    ASSERT_TRUE(m_api.volumeFileSystemName('D', &name));
    // D has no file-system name in the table, so the name comes from the mount under its root.
    EXPECT_EQ(name, windowsFileSystemName(fileSystemTypeOf(m_dir.path())));  // no table name: by the mount
    EXPECT_FALSE(fileSystemTypeOf(m_dir.path()).isEmpty());
    // N's name from the table wins over the mount that D's identical root reports.
    EXPECT_TRUE(m_api.volumeFileSystemName('N', &name));
    EXPECT_EQ(name, "cifs");
    EXPECT_EQ(m_api.driveType('N'), DriveType::Remote);
    EXPECT_EQ(m_api.driveType('Q'), DriveType::Unknown);
    // The drive root's index is the root folder's inode number.
    EXPECT_EQ(m_api.fileIndex("D:\\"), inodeOf(m_dir.file("v")));
}

TEST_F(LinuxVolumeTest, RecordsComeInReferenceOrderWithTheirParentsAndAttributes) {
    ASSERT_TRUE(kr::test::writeFile(at("a.pdf"), "12345"));
    ASSERT_TRUE(kr::test::writeFile(at("sub/.hidden"), "x"));
    ASSERT_TRUE(kr::test::writeFile(at("sub/深い/é.txt"), "x"));
    ASSERT_TRUE(kr::test::writeFile(at(".dotdir/in.pdf"), "x"));
    ASSERT_TRUE(kr::test::writeFile(at("hard.pdf"), "x"));
    ASSERT_EQ(::link(QFile::encodeName(at("hard.pdf")).constData(), QFile::encodeName(at("sub/hard2.pdf")).constData()),
              0);
    ASSERT_EQ(::symlink("a.pdf", QFile::encodeName(at("link.pdf")).constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(at("fifo")).constData(), 0600), 0);
    ASSERT_TRUE(kr::test::writeFile(at("odd\\name/below.pdf"), "x"));  // '\' in a folder name: the subtree is out

    auto volume = m_api.openVolume('D');
    ASSERT_NE(volume, nullptr);
    std::vector<std::uint64_t> starts;
    // The "a.pdf" record needs 60 fixed bytes plus 10 name bytes, at least 72 once rounded to 8;
    // with the 8-byte header a second one no longer fits in 128, so answers hold about one record
    // and the walk needs many calls.
    const std::vector<Record> records = allRecords(m_api, *volume, 128, &starts);  // small answers: many calls
    EXPECT_GT(starts.size(), 3u);
    std::map<QString, Record> byName;
    for (size_t i = 0; i < records.size(); ++i) {
        if (i > 0) {
            // References rise strictly, across answer boundaries too.
            EXPECT_LT(records[i - 1].reference, records[i].reference);
        }
        byName[records[i].name] = records[i];
    }
    const std::uint64_t root = inodeOf(m_dir.file("v"));
    // The symbolic link, the fifo and the folder with a backslash, together with everything below
    // it, are left out.
    EXPECT_EQ(records.size(), 9u);  // a.pdf sub .hidden 深い é.txt .dotdir in.pdf, hard.pdf and hard2.pdf
    for (const char* absent : {"link.pdf", "fifo", "odd\\name", "below.pdf"})
        EXPECT_EQ(byName.count(absent), 0u) << absent;
    // Each name of the hard-linked file is a record with its own parent; the first name met has the inode number
    // as its reference, the other one the inode number with its name's number in the upper bits.
    ASSERT_EQ(byName.count("hard.pdf") + byName.count("hard2.pdf"), 2u);
    // Each name of the hard link keeps the parent of the folder it sits in.
    EXPECT_EQ(byName["hard.pdf"].parent, root);
    EXPECT_EQ(byName["hard2.pdf"].parent, inodeOf(at("sub")));
    const std::uint64_t inode = inodeOf(at("hard.pdf"));
    EXPECT_EQ(std::min(byName["hard.pdf"].reference, byName["hard2.pdf"].reference), inode);
    EXPECT_EQ(std::max(byName["hard.pdf"].reference, byName["hard2.pdf"].reference),
              inode | (std::uint64_t(1) << CVolumeSnapshot::kLinkShift));
    // The file record of either name is the file's.
    for (const char* name : {"hard.pdf", "hard2.pdf"}) {
        std::vector<unsigned char> record(4096);
        std::uint32_t got = 0;
        // A file-record lookup succeeds with either reference, the plain inode and the shifted
        // one.
        EXPECT_TRUE(m_api.ntfsFileRecord(*volume, byName[name].reference, record.data(), 4096, &got)) << name;
    }
    struct Expect {
        const char* name;
        const char* parentRel;  // "" for the root
        std::uint32_t attributes;
    };
    // Files carry 0x20 and folders 0x10, and a leading dot adds 0x02: a.pdf 0x20 against .hidden
    // 0x22, sub 0x10 against .dotdir 0x12.
    const Expect expects[] = {{"a.pdf", "", 0x20},        {"sub", "", 0x10},           {".hidden", "sub", 0x22},
                              {"深い", "sub", 0x10},      {"é.txt", "sub/深い", 0x20}, {".dotdir", "", 0x12},
                              {"in.pdf", ".dotdir", 0x20}};
    for (const Expect& e : expects) {
        SCOPED_TRACE(e.name);
        ASSERT_EQ(byName.count(e.name), 1u);
        const Record& r = byName[e.name];
        // An empty parentRel stands for the drive root.
        EXPECT_EQ(r.parent, *e.parentRel ? inodeOf(at(e.parentRel)) : root);
        EXPECT_EQ(r.attributes, e.attributes);
        // The Windows path is rebuilt from the row, turning '/' into '\', e.g. é.txt gives
        // "D:\sub\深い\é.txt", and its index must equal the record's reference.
        EXPECT_EQ(r.reference, m_api.fileIndex(QStringLiteral("D:\\%1").arg(e.parentRel).replace('/', '\\') +
                                               (*e.parentRel ? "\\" : "") + e.name));
    }
    // Past the last reference the call fails; an answer too small for one record fails too.
    std::vector<unsigned char> buf(1024);
    std::uint32_t returned = 0;
    MftEnumData in;
    // Starting one past the last reference leaves nothing to return, so the call fails.
    in.startFileReference = records.back().reference + 1;
    EXPECT_FALSE(m_api.enumUsnData(*volume, in, buf.data(), 1024, &returned));
    in.startFileReference = 0;
    // 40 bytes is less than the 8-byte header plus a record's 60 fixed bytes, so not even one
    // record fits.
    EXPECT_FALSE(m_api.enumUsnData(*volume, in, buf.data(), 40, &returned));
}

// Once the enumeration has read the table, the volume tells how many records and name units it holds.
TEST_F(LinuxVolumeTest, AVolumeReadTellsTheSizeOfItsTable) {
    for (const char* rel : {"a.pdf", "sub/b.txt", "sub/deeper/c.doc", "é.txt"}) ASSERT_TRUE(kr::test::writeFile(at(rel), "x"));
    auto volume = m_api.openVolume('D');
    ASSERT_NE(volume, nullptr);
    std::uint64_t entries = 0, nameUnits = 0;
    // The sizes are known only after an enumeration has read the volume.
    EXPECT_FALSE(volume->tableSize(&entries, &nameUnits));  // not read yet
    const std::vector<Record> records = allRecords(m_api, *volume, 4096);
    ASSERT_TRUE(volume->tableSize(&entries, &nameUnits));
    std::uint64_t units = 0;
    // Name units are UTF-16 code units, so "é.txt" counts 5.
    for (const Record& r : records) units += std::uint64_t(r.name.size());
    EXPECT_EQ(records.size(), entries);
    EXPECT_EQ(units, nameUnits);
    EXPECT_EQ(6u, entries);  // a.pdf sub b.txt deeper c.doc é.txt
}

// 700 bytes is the largest size still expected to be resident and 701 the smallest that is not;
// the sparse file reaches 5 GB through ftruncate without writing data.
TEST_F(LinuxVolumeTest, FileRecordsHoldTimesSizesAndDataAsResidentOrNot) {
    struct Case {
        const char* name;
        std::uint64_t size;
        bool resident;
    };
    const Case cases[] = {
        {"empty", 0, true}, {"small", 700, true}, {"medium", 701, false}, {"sparse", 5000000000ULL, false}};
    for (const Case& c : cases) {
        const QByteArray path = QFile::encodeName(at(c.name));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(c.size)), 0);
        ::close(fd);
        // Both times are -86400 seconds plus 123456789 nanoseconds, a moment before the Unix
        // epoch.
        timespec t[2] = {{-86400, 123456789}, {-86400, 123456789}};  // 1969-12-31, with a fraction
        ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), t, 0), 0);
    }
    auto volume = m_api.openVolume('D');
    ASSERT_NE(volume, nullptr);
    // The whole volume is walked first, so its table has been read before file records are asked
    // for.
    allRecords(m_api, *volume, 0x40008);
    std::vector<unsigned char> buf(0x10000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t ref = inodeOf(at(c.name));
        std::uint32_t returned = 0;
        ASSERT_TRUE(m_api.ntfsFileRecord(*volume, ref, buf.data(), std::uint32_t(buf.size()), &returned));
        // An answer holds the 8-byte reference, then the record's length at offset 8, then the
        // record from offset 12, so the length plus 12 equals the bytes returned.
        EXPECT_EQ(readField<std::uint64_t>(buf.data()), ref);
        EXPECT_EQ(readField<std::uint32_t>(buf.data() + 8) + 12, returned);
        const unsigned char* rec = buf.data() + 12;
        EXPECT_EQ(std::memcmp(rec, "FILE", 4), 0);
        std::map<std::uint32_t, const unsigned char*> attrs;
        // The first attribute's offset is read at 0x14; each attribute has its type at 0 and its
        // length at 4, and the walk ends at kAttributeEnd.
        for (std::uint32_t a = readField<std::uint16_t>(rec + 0x14);;) {
            // Keeps the walk inside the returned bytes if an attribute length were wrong.
            ASSERT_LE(a + 8, returned - 12);
            const std::uint32_t type = readField<std::uint32_t>(rec + a);
            if (type == kAttributeEnd) break;
            attrs[type] = rec + a;
            a += readField<std::uint32_t>(rec + a + 4);
        }
        // Exactly three attributes: standard information, file name and data.
        ASSERT_EQ(attrs.size(), 3u);
        const unsigned char* si = attrs[kAttributeStandardInformation];
        // The time sits 8 bytes into the value whose offset is at 20; 123456789 ns is 1234567
        // ticks of 100 ns once the last two digits are dropped, and -86400 s is 864000000000 ticks
        // before the epoch.
        EXPECT_EQ(readField<std::int64_t>(si + readField<std::uint16_t>(si + 20) + 8),
                  kFileTimeUnixEpoch - 86400LL * 10000000 + 1234567);
        const unsigned char* fn = attrs[kAttributeFileName];
        const unsigned char* fnValue = fn + readField<std::uint16_t>(fn + 20);
        // In the file-name value the size is at 48, the parent reference at 0, the name's
        // character count at byte 64 and the name itself from 66.
        EXPECT_EQ(readField<std::uint64_t>(fnValue + 48), c.size);
        EXPECT_EQ(readField<std::uint64_t>(fnValue + 0), inodeOf(m_dir.file("v")));
        EXPECT_EQ(QString::fromUtf16(reinterpret_cast<const char16_t*>(fnValue + 66), fnValue[64]), c.name);
        const unsigned char* data = attrs[kAttributeData];
        // Byte 8 is 0 for resident data; the size is then a 32-bit value at 16, and otherwise a
        // 64-bit value at 48.
        EXPECT_EQ(data[8] == 0, c.resident);
        EXPECT_EQ(c.resident ? readField<std::uint32_t>(data + 16) : readField<std::uint64_t>(data + 48), c.size);
    }
    // A vanished file, and a file replaced since the snapshot (same name, another inode), have no record. The old
    // file lives on under a name outside the volume, so that its inode number cannot be handed to the new one.
    const std::uint64_t oldRef = inodeOf(at("small"));
    ASSERT_EQ(::rename(QFile::encodeName(at("small")).constData(), QFile::encodeName(m_dir.file("kept")).constData()),
              0);
    std::uint32_t returned = 0;
    // The inode is no longer reachable under the volume, so the lookup fails.
    EXPECT_FALSE(m_api.ntfsFileRecord(*volume, oldRef, buf.data(), std::uint32_t(buf.size()), &returned));
    ASSERT_TRUE(kr::test::writeFile(at("small"), "y"));
    // The new "small" has another inode, so the old reference still finds nothing.
    EXPECT_FALSE(m_api.ntfsFileRecord(*volume, oldRef, buf.data(), std::uint32_t(buf.size()), &returned));
    // 100 bytes cannot hold the record, so the call fails.
    EXPECT_FALSE(m_api.ntfsFileRecord(*volume, inodeOf(at("medium")), buf.data(), 100, &returned));  // too small
}

TEST_F(LinuxVolumeTest, FindFileReportsSizeAndTimeOfAPath) {
    const QByteArray path = QFile::encodeName(at("big.pdf"));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // 2^32 + 100 bytes splits into high part 1 and low part 100.
    ASSERT_EQ(::ftruncate(fd, off_t(4294967296ULL + 100)), 0);
    ::close(fd);
    timespec t[2] = {{2200000000LL, 5}, {2200000000LL, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), t, 0), 0);
    FindData found;
    ASSERT_TRUE(m_api.findFile("D:\\big.pdf", &found));
    EXPECT_EQ(found.fileSizeHigh, 1u);
    EXPECT_EQ(found.fileSizeLow, 100u);
    // 2200000000 seconds does not fit a signed 32-bit count, and the 5 ns are below one 100 ns
    // tick, so the expected time has no fraction.
    EXPECT_EQ(found.lastWriteTime, kFileTimeUnixEpoch + 2200000000LL * 10000000);
    EXPECT_EQ(found.fileName, "big.pdf");
    EXPECT_EQ(found.attributes & kFileAttributeDirectory, 0u);
    ASSERT_EQ(::symlink("/nowhere", QFile::encodeName(at("dangling")).constData()), 0);
    EXPECT_TRUE(m_api.findFile("D:\\dangling", &found));  // the link itself
    // Bit 0x400 marks the entry as a link.
    EXPECT_EQ(found.attributes & 0x400, 0x400u);
    EXPECT_FALSE(m_api.findFile("D:\\nothing", &found));
    // Q is not in the drive table, so a path on it is not found.
    EXPECT_FALSE(m_api.findFile("Q:\\big.pdf", &found));
    std::uint32_t attributes = 0;
    EXPECT_TRUE(m_api.fileAttributes("D:\\", &attributes));
    EXPECT_EQ(attributes & kFileAttributeDirectory, kFileAttributeDirectory);
    EXPECT_FALSE(m_api.fileAttributes("D:\\nothing", &attributes));
}

TEST_F(LinuxVolumeTest, AnInterruptEndsTheSnapshotWalk) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(kr::test::writeFile(at(QStringLiteral("d%1/f").arg(i)), "x"));
    auto volume = m_api.openVolume('D');
    ASSERT_NE(volume, nullptr);
    int asked = 0;
    // The callback answers "stop" from its 11th call on.
    volume->setInterrupt([&] { return ++asked > 10; });
    std::vector<unsigned char> buf(0x40008);
    std::uint32_t returned = 0;
    EXPECT_FALSE(m_api.enumUsnData(*volume, MftEnumData{}, buf.data(), std::uint32_t(buf.size()), &returned));
    EXPECT_EQ(asked, 11);  // asked between folders, and no more once it said stop
    // An empty function removes the interrupt, and a new walk then completes: the interrupted walk
    // does not leave the volume unusable.
    volume->setInterrupt({});
    EXPECT_TRUE(m_api.enumUsnData(*volume, MftEnumData{}, buf.data(), std::uint32_t(buf.size()), &returned));
}

}  // namespace
