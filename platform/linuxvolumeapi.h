// The Linux implementation of the volume calls (platform/volumeapi.h). A drive letter is a folder of the drive
// table; its "volume" is what lies under that folder on the folder's own file system.
//
//   - driveType: the drive table's type.
//   - openVolume: a read-only descriptor of the root folder; fails for a letter not in the table or a root that
//     cannot be opened.
//   - volumeFileSystemName: "NTFS" for Linux file systems whose inode numbers stay with a file for its life
//     (ext2/3/4, xfs, btrfs, f2fs, jfs, reiserfs, zfs, tmpfs), so that they take the file-table path of the
//     enumeration; "FAT32" for vfat, "exFAT" for exfat; any other name as it stands ("NTFS" in a drive-table
//     entry stays "NTFS", "FAT32" stays "FAT32"). A drive-table entry without a name goes by the file system
//     mounted at its root.
//   - enumUsnData: the call with start 0 takes a snapshot of the volume (platform/volumesnapshot.h: folders and
//     regular files, no link followed, one file system); every call answers from the snapshot of its handle.
//     File reference = the inode number stat reports (what fileIndex gives; a further name of a hard-linked file
//     has a reference of its own, see platform/volumesnapshot.h), parent = its folder's. Records
//     version 2, in reference order, UTF-16LE names, 8-aligned, attributes 0x10 folder / 0x20 file, plus 0x02
//     for a name with a leading dot. Next start = last reference written + 1; the call fails when no record is
//     left. The walk asks the handle's interrupt between folders.
//   - ntfsFileRecord: looks the reference up in the handle's snapshot and reads the file again at the snapshot's
//     path (no link followed); fails unless it is still the same inode. The record holds $STANDARD_INFORMATION
//     (times to 100 ns; creation time = last write time, as not every file system keeps a birth time),
//     $FILE_NAME (real size and allocated size), $DATA (resident with zero bytes as its value for files of up to
//     kResidentDataMax bytes, else non-resident) and the end mark.
//   - findFile: lstat of the path: attributes (folder, file, hidden for a leading dot, 0x400 for a symbolic
//     link), times, 64-bit size.
//   - fileAttributes: lstat of the path.
#pragma once

#include "platform/volumeapi.h"

namespace platform {

class CLinuxVolumeApi : public CVolumeApi {
public:
    // Largest file whose $DATA is resident in its record.
    static constexpr std::uint64_t kResidentDataMax = 700;

    DriveType driveType(QChar letter) override;
    std::unique_ptr<CVolumeHandle> openVolume(QChar letter) override;
    bool volumeFileSystemName(QChar letter, QString* name) override;
    std::uint64_t fileIndex(const QString& windowsPath) override;
    bool enumUsnData(CVolumeHandle& volume, const MftEnumData& input, void* out, std::uint32_t outSize,
                     std::uint32_t* returned) override;
    bool ntfsFileRecord(CVolumeHandle& volume, std::uint64_t fileReference, void* out, std::uint32_t outSize,
                        std::uint32_t* returned) override;
    bool findFile(const QString& windowsPath, FindData* data) override;
    bool fileAttributes(const QString& windowsPath, std::uint32_t* attributes) override;
};

// The Windows file-system name for a Linux file-system type (as the mount table names it), by the rule above.
QString windowsFileSystemName(const QString& linuxType);

// The type of the file system mounted where the folder lies ("ext4"), from the mount table; empty when the folder
// cannot be reached.
QString fileSystemTypeOf(const QString& nativeFolder);

// FILETIME of a moment given as Unix seconds and nanoseconds.
std::int64_t fileTimeOf(std::int64_t unixSeconds, long nanoseconds);

}  // namespace platform
