// The drive table: which Linux folder stands for which Windows drive letter.
//
// Inside the system every document path is in Windows form ("C:\Users\ann\a.txt"). This table maps each
// letter to a native folder with the attributes the system asks of a Windows volume (drive type, file-system
// name, readability). Sources, first match wins:
//   1. the environment variable KR_DRIVES: entries separated by ';'
//   2. the file named by KR_DRIVE_TABLE, else "drives.conf" in the application data folder: one entry a line,
//      '#' starts a comment
//   3. the mount table (/proc/self/mounts): the root file system is C:, further real disk file systems follow in
//      mount order from D:, network file systems (nfs, cifs, sshfs, ...) are remote drives.
// An entry is  <letter>=<native folder>[|<type>[|<file-system name>]]  with type one of fixed, removable,
// remote, cdrom, ramdisk (default fixed), e.g. "C=/home/ann|fixed|ext4;Z=/mnt/share|remote|cifs".
#pragma once

#include <QChar>
#include <QList>
#include <QString>
#include <optional>

namespace platform {

enum class DriveType { Unknown = 0, Removable = 2, Fixed = 3, Remote = 4, CdRom = 5, RamDisk = 6 };

struct DriveInfo {
    QChar letter;        // upper case 'A'..'Z'
    QString root;        // native folder, absolute, without a trailing slash ("/" for the file-system root)
    DriveType type = DriveType::Fixed;
    QString fsName;      // file-system name as Windows would report it where there is one ("NTFS" is never faked)
    bool readable = true;
};

// Parses one entry of the KR_DRIVES / drives.conf syntax; nullopt for a malformed entry.
std::optional<DriveInfo> parseDriveEntry(const QString& entry);

// Parses a list of entries separated by ';' or new lines; malformed entries are skipped.
QList<DriveInfo> parseDriveList(const QString& text);

// The inverse of parseDriveList: "C=/home/ann|fixed|ext4;D=/mnt/usb|removable", for handing a program's drive table
// to a program it starts (through KR_DRIVES). A drive whose folder the syntax cannot carry (it holds ';', '|',
// '#', a line break, or blanks at either end) is left out; a file-system name it cannot carry is dropped.
QString formatDriveList(const QList<DriveInfo>& drives);

// Builds drives from the text of a mount table (the /proc/self/mounts format, octal escapes such as \040 decoded).
QList<DriveInfo> drivesFromMountTable(const QString& mounts);

// Drive type for a file-system type name of the mount table.
DriveType driveTypeForFs(const QString& fsType, const QString& device);

class CDriveTable {
public:
    // The process-wide table, built once from the sources above. Thread-safe.
    static const CDriveTable& instance();
    // Replaces the process-wide table (tests, and programs that are told their drives). Not thread-safe with
    // respect to readers of the old table.
    static void setInstance(const QList<DriveInfo>& drives);

    explicit CDriveTable(QList<DriveInfo> drives = {});

    // Drives in letter order.
    const QList<DriveInfo>& drives() const { return m_drives; }
    std::optional<DriveInfo> drive(QChar letter) const;
    // The drive whose root holds the native path (the longest root wins); nullopt when none does.
    std::optional<DriveInfo> driveOfNative(const QString& nativePath) const;

private:
    QList<DriveInfo> m_drives;
};

}  // namespace platform
