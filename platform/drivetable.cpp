/*
 * Builds and serves the table that maps drive letters to native folders. Entries come either from
 * a text syntax (parseDriveEntry, parseDriveList and its inverse formatDriveList) or from the
 * kernel's mount table (drivesFromMountTable with driveTypeForFs), and loadDefault uses the first
 * source that is present. Every list is sorted by letter before it is kept. CDriveTable holds one
 * process-wide instance behind a mutex; it is built on first use or replaced by setInstance. Each
 * root's readability is probed on the file system while an entry is built, so building a table
 * touches the disk.
 */
#include "platform/drivetable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <mutex>

#include "platform/appfolders.h"

namespace platform {
namespace {

// QDir::cleanPath collapses doubled slashes and dot parts ("/mnt//usb/./" gives "/mnt/usb"); the
// chop removes a trailing slash only from roots longer than "/".
QString cleanRoot(const QString& dir) {
    QString root = QDir::cleanPath(dir);
    if (root.size() > 1 && root.endsWith('/')) root.chop(1);
    return root;
}

// An empty name means the entry had no type field (parts.value(1) of a missing part is empty), so
// it defaults to Fixed; an unknown name makes the whole entry malformed rather than Unknown.
std::optional<DriveType> typeFromName(const QString& name) {
    const QString n = name.trimmed().toLower();
    if (n.isEmpty() || n == "fixed") return DriveType::Fixed;
    if (n == "removable") return DriveType::Removable;
    if (n == "remote") return DriveType::Remote;
    if (n == "cdrom") return DriveType::CdRom;
    if (n == "ramdisk") return DriveType::RamDisk;
    return std::nullopt;
}

// True when `path` is `folder` or lies below it ("/procfs" is not below "/proc").
bool underFolder(const QString& path, const char* folder) {
    const QLatin1String f(folder);
    return path == f || (path.startsWith(f) && path.size() > f.size() && path[f.size()] == '/');
}

// Decodes the octal escapes (\040 for a blank, \011, \012, \134) the kernel writes into mount table fields.
QString unescapeMountField(const QString& field) {
    // Works on UTF-8 bytes so that decoded bytes can join the bytes around them into one multibyte
    // character: "a\040b" becomes "a b". A backslash not followed by three octal digits is copied
    // as it stands.
    QByteArray in = field.toUtf8(), out;
    for (int i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 3 < in.size()) {
            bool ok = false;
            int v = in.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(v));
                i += 3;
                continue;
            }
        }
        out.append(in[i]);
    }
    return QString::fromUtf8(out);
}

// A drive is readable when its root folder can be listed: read and search permission.
bool isReadableDir(const QString& root) {
    const QFileInfo fi(root);
    return fi.isDir() && fi.isReadable() && fi.isExecutable();
}

// A root whose own path cannot be part of a Windows path (a '\' in a name, bytes that are not UTF-8) is no drive.
bool isUsableRoot(const QString& root) {
    // Replacement characters mark the bytes that QString::fromUtf8 could not decode.
    return !root.contains('\\') && !root.contains(QChar::ReplacementCharacter);
}

QList<DriveInfo> sorted(QList<DriveInfo> drives) {
    std::sort(drives.begin(), drives.end(), [](const DriveInfo& a, const DriveInfo& b) { return a.letter < b.letter; });
    return drives;
}

QList<DriveInfo> loadDefault() {
    // A non-empty KR_DRIVES wins even when none of its entries parse, and a table file that opens
    // wins even when it is empty; the next source is tried only when the previous one is absent.
    const QByteArray env = qgetenv("KR_DRIVES");
    if (!env.isEmpty()) return parseDriveList(QString::fromUtf8(env));
    QString tableFile = QString::fromUtf8(qgetenv("KR_DRIVE_TABLE"));
    if (tableFile.isEmpty()) tableFile = appDataDir() + "/drives.conf";
    QFile f(tableFile);
    if (f.open(QIODevice::ReadOnly)) return parseDriveList(QString::fromUtf8(f.readAll()));
    QFile mounts("/proc/self/mounts");
    if (mounts.open(QIODevice::ReadOnly)) return drivesFromMountTable(QString::fromUtf8(mounts.readAll()));
    return {};
}

std::mutex g_mutex;
CDriveTable* g_instance = nullptr;

}  // namespace

// The '=' must stand at index 1, so the letter is exactly one character: "d=/mnt/x|removable"
// gives D with root /mnt/x, while "DD=/x" and "=/x" are rejected. Only absolute folders are
// accepted.
std::optional<DriveInfo> parseDriveEntry(const QString& entry) {
    const QString e = entry.trimmed();
    const int eq = e.indexOf('=');
    if (eq != 1) return std::nullopt;
    const QChar letter = e[0].toUpper();
    if (letter < 'A' || letter > 'Z') return std::nullopt;
    const QStringList parts = e.mid(2).split('|');
    const QString dir = parts.value(0).trimmed();
    if (dir.isEmpty() || !dir.startsWith('/') || !isUsableRoot(dir)) return std::nullopt;
    const auto type = typeFromName(parts.value(1));
    if (!type) return std::nullopt;
    DriveInfo d;
    d.letter = letter;
    d.root = cleanRoot(dir);
    d.type = *type;
    d.fsName = parts.value(2).trimmed();
    // Readability is probed now against the real folder, so an entry parsed before its folder is
    // mounted reads as unreadable.
    d.readable = isReadableDir(d.root);
    return d;
}

QList<DriveInfo> parseDriveList(const QString& text) {
    QList<DriveInfo> drives;
    // Entries are split on ';' and on new lines alike, so both KR_DRIVES and drives.conf pass
    // through here; a '#' cuts off only the rest of its own segment.
    for (QString line : text.split(QRegularExpression("[;\n]"))) {
        const int hash = line.indexOf('#');
        if (hash >= 0) line.truncate(hash);
        if (line.trimmed().isEmpty()) continue;
        auto d = parseDriveEntry(line);
        if (!d) continue;
        // The first entry for a letter wins; a later duplicate is dropped even when it is valid.
        auto same = std::find_if(drives.begin(), drives.end(), [&](const DriveInfo& x) { return x.letter == d->letter; });
        if (same == drives.end()) drives.append(*d);
    }
    return sorted(drives);
}

QString formatDriveList(const QList<DriveInfo>& drives) {
    // A field is carried only when parsing it back yields the same text: the separators and '#'
    // would split it, and parseDriveEntry trims blanks.
    const auto carried = [](const QString& text) {
        static const QRegularExpression kSyntax(QStringLiteral("[;|#\\n\\r]"));
        return !text.contains(kSyntax) && text.trimmed() == text;
    };
    QStringList entries;
    for (const DriveInfo& d : drives) {
        if (d.root.isEmpty() || !carried(d.root)) continue;
        QString type;
        switch (d.type) {
        case DriveType::Removable: type = QStringLiteral("removable"); break;
        case DriveType::Remote: type = QStringLiteral("remote"); break;
        case DriveType::CdRom: type = QStringLiteral("cdrom"); break;
        case DriveType::RamDisk: type = QStringLiteral("ramdisk"); break;
        // Unknown has no name in the syntax, so it is written as fixed, the type that an entry
        // without a type parses to as well.
        case DriveType::Fixed:
        case DriveType::Unknown: type = QStringLiteral("fixed"); break;
        }
        // readable is not written; the receiving side probes it again in parseDriveEntry.
        QString entry = QStringLiteral("%1=%2|%3").arg(QString(d.letter), d.root, type);
        if (!d.fsName.isEmpty() && carried(d.fsName)) entry += "|" + d.fsName;
        entries << entry;
    }
    return entries.join(';');
}

DriveType driveTypeForFs(const QString& fsType, const QString& device) {
    static const QStringList remote = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "sshfs", "9p", "afs",
                                       "ceph", "glusterfs", "fuse.glusterfs", "davfs", "fuse.davfs2"};
    static const QStringList disk = {"ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "exfat", "ntfs", "ntfs3",
                                     "fuseblk", "f2fs", "jfs", "reiserfs", "hfsplus", "zfs", "overlay"};
    // Any name not listed, such as proc or sysfs, gives Unknown; drivesFromMountTable relies on
    // this to drop pseudo file systems.
    if (remote.contains(fsType)) return DriveType::Remote;
    if (fsType == "iso9660" || fsType == "udf") return DriveType::CdRom;
    if (fsType == "tmpfs" || fsType == "ramfs") return DriveType::RamDisk;
    if (disk.contains(fsType)) return DriveType::Fixed;
    (void)device;
    return DriveType::Unknown;
}

QList<DriveInfo> drivesFromMountTable(const QString& mounts) {
    QList<DriveInfo> drives;
    QStringList seenRoots;
    // Letters after C are handed out in mount-table order from D; a mount found after Z is
    // dropped.
    char next = 'D';
    for (const QString& line : mounts.split('\n')) {
        const QStringList f = line.split(' ', Qt::SkipEmptyParts);
        if (f.size() < 3) continue;
        const QString device = unescapeMountField(f[0]);
        const QString dir = unescapeMountField(f[1]);
        const QString fs = f[2];
        const DriveType type = driveTypeForFs(fs, device);
        const bool isRoot = dir == "/";
        // Only the root file system is kept whatever its type; anywhere else, pseudo and RAM file
        // systems are not drives.
        if (!isRoot && (type == DriveType::Unknown || type == DriveType::RamDisk)) continue;
        // Mounts under /media or /run/media are kept as removable even though /run is otherwise
        // excluded: /run/media/ann/USB with vfat becomes a Removable drive.
        const bool removable = dir.startsWith("/media/") || dir.startsWith("/run/media/");
        if (!isRoot && !removable && (underFolder(dir, "/proc") || underFolder(dir, "/sys") ||
                                      underFolder(dir, "/dev") || underFolder(dir, "/run") || underFolder(dir, "/boot")))
            continue;
        // A folder mounted more than once keeps only its first entry; seenRoots holds the
        // unescaped paths, so a second "/" line is skipped and C is assigned at most once.
        if (seenRoots.contains(dir) || !isUsableRoot(dir)) continue;
        DriveInfo d;
        d.root = cleanRoot(dir);
        d.type = removable && type == DriveType::Fixed ? DriveType::Removable
                                                       : (type == DriveType::Unknown ? DriveType::Fixed : type);
        d.fsName = fs;
        d.readable = isReadableDir(d.root);
        if (isRoot) {
            d.letter = 'C';
            drives.prepend(d);
        } else {
            if (next > 'Z') continue;
            d.letter = QChar(next++);
            drives.append(d);
        }
        seenRoots.append(dir);
    }
    return sorted(drives);
}

const CDriveTable& CDriveTable::instance() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The table is built on first use while the mutex is held, so callers that arrive together on
    // first use share one table.
    if (!g_instance) g_instance = new CDriveTable(loadDefault());
    return *g_instance;
}

void CDriveTable::setInstance(const QList<DriveInfo>& drives) {
    std::lock_guard<std::mutex> lock(g_mutex);
    delete g_instance;
    g_instance = new CDriveTable(drives);
}

CDriveTable::CDriveTable(QList<DriveInfo> drives) : m_drives(sorted(std::move(drives))) {}

std::optional<DriveInfo> CDriveTable::drive(QChar letter) const {
    const QChar up = letter.toUpper();
    for (const auto& d : m_drives)
        if (d.letter == up) return d;
    return std::nullopt;
}

std::optional<DriveInfo> CDriveTable::driveOfNative(const QString& nativePath) const {
    std::optional<DriveInfo> best;
    for (const auto& d : m_drives) {
        // Root "/" holds every absolute path; any other root needs an exact match or a following
        // '/', so "/mnt/usbx" is not on "/mnt/usb". With roots "/" and "/mnt/usb", the path
        // "/mnt/usb/a.pdf" matches both, and the longer root wins.
        const bool holds = d.root == "/" ? nativePath.startsWith('/')
                                         : (nativePath == d.root || nativePath.startsWith(d.root + "/"));
        if (holds && (!best || d.root.size() > best->root.size())) best = d;
    }
    return best;
}

}  // namespace platform
