/*
 * Serves the volume calls on Linux by reading folders under a drive-table root and packing what
 * stat reports into the byte records the Windows-side callers parse. openVolume opens the root
 * once and returns a handle that owns that descriptor and a snapshot. enumUsnData fills the
 * snapshot on a start of 0 and pages through it. ntfsFileRecord looks a reference up in that same
 * snapshot and stats the file again through the root descriptor. The path-based calls (findFile,
 * fileAttributes, fileIndex) bypass the handle and go through toNativePath instead.
 */
#include "platform/linuxvolumeapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/paths.h"
#include "platform/volumesnapshot.h"

namespace platform {

// put copies a value's bytes as the host lays them out, so the records come out little-endian only
// because of this check.
static_assert(std::endian::native == std::endian::little, "the volume records are written in host byte order");

namespace {

// Owns the root descriptor for its whole life and closes it on destruction; the snapshot stays
// untaken until enumUsnData takes it, so tableSize reports false before the first enumeration.
class CLinuxVolumeHandle : public CVolumeHandle {
public:
    CLinuxVolumeHandle(QChar letter, int rootFd) : CVolumeHandle(letter), m_rootFd(rootFd) {}
    ~CLinuxVolumeHandle() override { close(m_rootFd); }
    int rootFd() const { return m_rootFd; }
    CVolumeSnapshot& snapshot() { return m_snapshot; }
    bool tableSize(std::uint64_t* entries, std::uint64_t* nameUnits) const override {
        if (!m_snapshot.isTaken()) return false;
        *entries = m_snapshot.entries().size();
        *nameUnits = m_snapshot.nameUnits();
        return true;
    }

private:
    int m_rootFd;
    CVolumeSnapshot m_snapshot;
};

// memcpy rather than a cast, because ntfsFileRecord places the file record 12 bytes into the
// caller's buffer, so its 8-byte fields do not sit on 8-byte boundaries.
template <class T>
void put(unsigned char* at, T value) {
    std::memcpy(at, &value, sizeof(T));
}

// Rounds up to a multiple of 8: 100 gives 104, and 104 stays 104.
std::uint32_t align8(std::uint32_t n) { return (n + 7u) & ~7u; }

// Reads a file or folder again at its path below the root, never following a link. A path too long for one call
// is followed one folder at a time.
bool statBelowRoot(int rootFd, const QByteArray& relative, struct stat* st) {
    if (relative.size() < PATH_MAX) return fstatat(rootFd, relative.constData(), st, AT_SYMLINK_NOFOLLOW) == 0;
    const QList<QByteArray> names = relative.split('/');
    // Opening "." yields a descriptor of its own, so the loop can close each folder it leaves
    // without ever closing rootFd.
    int dir = openat(rootFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Every name but the last is opened as a folder with O_NOFOLLOW, so a link partway down ends
    // the walk with dir at -1; for "a/b/c" the loop opens a, then b, and fstatat reads c inside b.
    for (qsizetype i = 0; dir >= 0 && i + 1 < names.size(); ++i) {
        const int next = openat(dir, names[i].constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        dir = next;
    }
    if (dir < 0) return false;
    const bool ok = fstatat(dir, names.last().constData(), st, AT_SYMLINK_NOFOLLOW) == 0;
    close(dir);
    return ok;
}

std::optional<DriveInfo> driveOf(QChar letter) { return CDriveTable::instance().drive(letter); }

// An empty native path (letter not in the table, or not a drive path) counts as failure; lstat
// describes a link itself rather than its target.
bool lstatWindowsPath(const QString& windowsPath, struct stat* st) {
    const QString native = toNativePath(windowsPath);
    return !native.isEmpty() && lstat(QFile::encodeName(native).constData(), st) == 0;
}

// Starts from the folder or archive bit and adds hidden for a leading dot and read-only when no
// write bit is set for owner, group or others: a mode 0444 regular file named ".x" gets archive,
// hidden and read-only.
std::uint32_t attributesOf(const struct stat& st, const QString& name) {
    std::uint32_t a = S_ISDIR(st.st_mode) ? kFileAttributeDirectory : kFileAttributeArchive;
    if (S_ISLNK(st.st_mode)) a |= 0x400;  // reparse point
    if (name.startsWith('.')) a |= kFileAttributeHidden;
    if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) a |= kFileAttributeReadOnly;
    return a;
}

// The file record of one file or folder (see platform/volumeapi.h for the layout), after the 12 bytes of the
// request's own header. Returns the record's used size, or 0 when it does not fit in `room` bytes.
std::uint32_t writeFileRecord(unsigned char* rec, std::uint32_t room, std::uint64_t reference, std::uint64_t parent,
                              const struct stat& st, const char16_t* name, std::uint16_t nameLength) {
    const bool folder = S_ISDIR(st.st_mode);
    const std::uint64_t size = folder ? 0 : std::uint64_t(st.st_size);
    const std::uint64_t allocated = std::uint64_t(st.st_blocks) * 512;
    const std::int64_t written = fileTimeOf(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    const std::int64_t changed = fileTimeOf(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    const std::int64_t accessed = fileTimeOf(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    const std::uint32_t attributes = (folder ? kFileAttributeDirectory : kFileAttributeArchive) |
                                     (nameLength > 0 && name[0] == u'.' ? kFileAttributeHidden : 0);

    // Sizes traced for a 100-byte file with a 5-unit name: header 56, standard information 24 + 72
    // = 96, file-name value 66 + 10 = 76 and its attribute align8(24 + 76) = 104, resident data
    // align8(24 + 100) = 128, plus 8 for the end mark, so used is 392.
    const std::uint32_t header = 0x38;
    const std::uint32_t siLength = 0x18 + 0x48;
    const std::uint32_t fnValue = 66 + 2u * nameLength;
    const std::uint32_t fnLength = align8(0x18 + fnValue);
    // Files of up to kResidentDataMax bytes get a resident data attribute sized to their length in
    // zero bytes; larger files get a fixed 0x48-byte non-resident attribute; folders get none.
    const bool resident = size <= CLinuxVolumeApi::kResidentDataMax;
    const std::uint32_t dataLength = folder ? 0 : (resident ? align8(0x18 + std::uint32_t(size)) : 0x48);
    const std::uint32_t used = header + siLength + fnLength + dataLength + 8;
    // Checked before anything is written, so a record that does not fit leaves the buffer
    // untouched and returns 0.
    if (used > room) return 0;
    std::memset(rec, 0, used);

    std::memcpy(rec, "FILE", 4);
    put<std::uint16_t>(rec + 0x10, 1);                           // sequence number
    put<std::uint16_t>(rec + 0x12, std::uint16_t(st.st_nlink));  // hard links
    put<std::uint16_t>(rec + 0x14, std::uint16_t(header));       // first attribute
    put<std::uint16_t>(rec + 0x16, folder ? 3 : 1);              // in use (| folder)
    put<std::uint32_t>(rec + 0x18, used);
    // The record's allocated size is used rounded up to a multiple of 1024: 392 gives 1024 and
    // 1100 gives 2048.
    put<std::uint32_t>(rec + 0x1C, (used + 1023u) & ~1023u);
    put<std::uint16_t>(rec + 0x28, 3);  // next attribute id
    // Only the low 32 bits of the reference go here; the full 64-bit reference is in the 12-byte
    // prefix ntfsFileRecord writes ahead of the record.
    put<std::uint32_t>(rec + 0x2C, std::uint32_t(reference));

    unsigned char* a = rec + header;
    // Fills the common header of an unnamed resident attribute whose value starts 0x18 bytes in,
    // which is why each value below is written at an offset of 0x18.
    auto residentHeader = [](unsigned char* at, std::uint32_t type, std::uint32_t length, std::uint32_t value,
                             std::uint16_t id) {
        put<std::uint32_t>(at + 0, type);
        put<std::uint32_t>(at + 4, length);
        put<std::uint16_t>(at + 10, 0x18);  // name offset (no name)
        put<std::uint16_t>(at + 14, id);
        put<std::uint32_t>(at + 16, value);
        put<std::uint16_t>(at + 20, 0x18);  // value offset
    };
    // Only four times and the attributes are written; the rest of the 0x48-byte value stays zero
    // from the memset.
    residentHeader(a, kAttributeStandardInformation, siLength, 0x48, 0);
    put<std::int64_t>(a + 0x18 + 0, written);
    put<std::int64_t>(a + 0x18 + 8, written);
    put<std::int64_t>(a + 0x18 + 16, changed);
    put<std::int64_t>(a + 0x18 + 24, accessed);
    put<std::uint32_t>(a + 0x18 + 32, attributes);
    a += siLength;

    residentHeader(a, kAttributeFileName, fnLength, fnValue, 1);
    unsigned char* v = a + 0x18;
    put<std::uint64_t>(v + 0, parent);
    put<std::int64_t>(v + 8, written);
    put<std::int64_t>(v + 16, written);
    put<std::int64_t>(v + 24, changed);
    put<std::int64_t>(v + 32, accessed);
    put<std::uint64_t>(v + 40, allocated);
    put<std::uint64_t>(v + 48, size);
    put<std::uint32_t>(v + 56, attributes);
    // The length byte counts UTF-16 units, not bytes; the name follows at offset 66, which is why
    // fnValue is 66 + 2 * nameLength.
    v[64] = std::uint8_t(nameLength);
    v[65] = 1;  // long-name space
    std::memcpy(v + 66, name, 2u * nameLength);
    a += fnLength;

    if (!folder) {
        if (resident) {
            residentHeader(a, kAttributeData, dataLength, std::uint32_t(size), 2);
        } else {
            put<std::uint32_t>(a + 0, kAttributeData);
            put<std::uint32_t>(a + 4, dataLength);
            a[8] = 1;                          // non-resident
            put<std::uint16_t>(a + 10, 0x40);  // name offset (no name)
            put<std::uint16_t>(a + 14, 2);
            // Allocated 8192 gives 1; 4096 gives 0, and so does anything below 4096.
            put<std::uint64_t>(a + 24, allocated >= 4096 ? allocated / 4096 - 1 : 0);  // last cluster of the runs
            put<std::uint16_t>(a + 32, 0x40);  // run list offset (an empty list)
            put<std::uint64_t>(a + 40, allocated);
            put<std::uint64_t>(a + 48, size);
            put<std::uint64_t>(a + 56, size);
        }
        a += dataLength;
    }
    // The end mark fills the 8 bytes that used reserves for it.
    put<std::uint32_t>(a, kAttributeEnd);
    return used;
}

}  // namespace

// Created on the first call (a function-local static is initialized only once, even under
// concurrent calls) and never deleted, so every caller shares one instance.
CVolumeApi* CVolumeApi::system() {
    static CLinuxVolumeApi* api = new CLinuxVolumeApi;
    return api;
}

// Counts 100-ns units; nanoseconds are truncated, so 1 s and 150 ns give 10000001 plus
// kFileTimeUnixEpoch.
std::int64_t fileTimeOf(std::int64_t unixSeconds, long nanoseconds) {
    return unixSeconds * 10000000LL + nanoseconds / 100 + kFileTimeUnixEpoch;
}

// The text is trimmed and the list is matched without regard to case, so " EXT4 " gives "NTFS"; an
// unmatched type comes back trimmed but in its own case.
QString windowsFileSystemName(const QString& linuxType) {
    static const QStringList stableInodes = {"ext2", "ext3", "ext4",     "xfs", "btrfs",
                                             "f2fs", "jfs",  "reiserfs", "zfs", "tmpfs"};
    const QString t = linuxType.trimmed();
    if (stableInodes.contains(t.toLower())) return QStringLiteral("NTFS");
    if (t.compare(QLatin1String("vfat"), Qt::CaseInsensitive) == 0) return QStringLiteral("FAT32");
    if (t.compare(QLatin1String("exfat"), Qt::CaseInsensitive) == 0) return QStringLiteral("exFAT");
    return t;
}

QString fileSystemTypeOf(const QString& nativeFolder) {
    struct stat st {};
    // stat follows links, so a folder that is a link is judged by its target's file system; its
    // st_dev is then matched against each mountinfo line's third field.
    if (stat(QFile::encodeName(nativeFolder).constData(), &st) != 0) return {};
    // Each mountinfo line: id parent major:minor root mount-point options [optional fields] - type source ...
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray device = QByteArray::number(major(st.st_dev)) + ':' + QByteArray::number(minor(st.st_dev));
    QString type;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 3 || fields[2] != device) continue;
        const qsizetype dash = fields.indexOf("-");
        // The type is the field after the lone "-", which follows a varying number of optional
        // fields, so no fixed index would find it.
        if (dash < 0 || dash + 1 >= fields.size()) continue;
        type = QString::fromUtf8(fields[dash + 1]);  // the last mount of the device wins, as it is the visible one
    }
    return type;
}

DriveType CLinuxVolumeApi::driveType(QChar letter) {
    const auto drive = driveOf(letter);
    return drive ? drive->type : DriveType::Unknown;
}

// The descriptor is read-only and close-on-exec; the returned handle takes ownership and closes it
// when destroyed.
std::unique_ptr<CVolumeHandle> CLinuxVolumeApi::openVolume(QChar letter) {
    const auto drive = driveOf(letter);
    if (!drive) return nullptr;
    const int fd = open(QFile::encodeName(drive->root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<CLinuxVolumeHandle>(drive->letter, fd);
}

bool CLinuxVolumeApi::volumeFileSystemName(QChar letter, QString* name) {
    const auto drive = driveOf(letter);
    if (!drive) return false;
    const QByteArray root = QFile::encodeName(drive->root);
    // The root must be readable and searchable by this process before any name is reported; a
    // drive-table name, when present, is used in place of the mount table.
    if (access(root.constData(), R_OK | X_OK) != 0) return false;
    const QString type = drive->fsName.isEmpty() ? fileSystemTypeOf(drive->root) : drive->fsName;
    if (type.isEmpty()) return false;
    *name = windowsFileSystemName(type);
    return true;
}

// Uses stat rather than lstat, so a link yields its target's inode; 0 means the path did not map
// or could not be stat'ed.
std::uint64_t CLinuxVolumeApi::fileIndex(const QString& windowsPath) {
    const QString native = toNativePath(windowsPath);
    struct stat st {};
    if (native.isEmpty() || stat(QFile::encodeName(native).constData(), &st) != 0) return 0;
    return std::uint64_t(st.st_ino);
}

bool CLinuxVolumeApi::enumUsnData(CVolumeHandle& volume, const MftEnumData& input, void* out, std::uint32_t outSize,
                                  std::uint32_t* returned) {
    auto* handle = dynamic_cast<CLinuxVolumeHandle*>(&volume);
    // The first 8 bytes of out carry the next start, so a smaller buffer cannot hold even that.
    if (!handle || !out || outSize < 8) return false;
    CVolumeSnapshot& snapshot = handle->snapshot();
    // A start of 0 always retakes the snapshot, so a new enumeration sees the volume as it is now;
    // later starts page through the existing one, and a handle without one takes it then. A failed
    // take fails the call.
    if (input.startFileReference == 0 || !snapshot.isTaken()) {
        if (!snapshot.take(handle->rootFd(), [handle] { return handle->interrupted(); })) return false;
    }
    const auto& entries = snapshot.entries();
    // Resumes where lowerBound places the start reference, so a start of last + 1 continues right
    // after the last record sent.
    std::size_t i = snapshot.lowerBound(input.startFileReference);
    auto* bytes = static_cast<unsigned char*>(out);
    std::uint32_t at = 8;
    std::uint64_t last = 0;
    bool any = false;
    for (; i < entries.size(); ++i) {
        const CVolumeSnapshot::Entry& e = entries[i];
        // Each record is 60 bytes of fixed fields plus the UTF-16 name, rounded to 8: a 3-unit
        // name gives align8(66) = 72.
        const std::uint32_t length = align8(60 + 2u * e.nameLength);
        // Stops at the first record that does not fit; when even the first does not fit, the call
        // fails just as it does for an exhausted snapshot.
        if (at + length > outSize) break;
        unsigned char* r = bytes + at;
        std::memset(r, 0, length);
        put<std::uint32_t>(r + 0, length);
        put<std::uint16_t>(r + 4, 2);
        put<std::uint64_t>(r + 8, e.reference);
        put<std::uint64_t>(r + 16, e.parent);
        put<std::uint32_t>(r + 52, e.attributes);
        put<std::uint16_t>(r + 56, std::uint16_t(2u * e.nameLength));
        put<std::uint16_t>(r + 58, 60);
        std::memcpy(r + 60, snapshot.name(e), 2u * e.nameLength);
        at += length;
        last = e.reference;
        any = true;
    }
    if (!any) return false;
    // When the last record written has reference 41, the next start is 42.
    put<std::uint64_t>(bytes, last + 1);
    *returned = at;
    return true;
}

bool CLinuxVolumeApi::ntfsFileRecord(CVolumeHandle& volume, std::uint64_t fileReference, void* out,
                                     std::uint32_t outSize, std::uint32_t* returned) {
    auto* handle = dynamic_cast<CLinuxVolumeHandle*>(&volume);
    // The output is a 12-byte prefix (the reference in 8 bytes, the record's length in 4) followed
    // by the record itself.
    if (!handle || !out || outSize < 12) return false;
    const CVolumeSnapshot& snapshot = handle->snapshot();
    // Looks the reference up in the snapshot that enumUsnData fills; this call never takes a
    // snapshot itself.
    const CVolumeSnapshot::Entry* entry = snapshot.find(fileReference);
    if (!entry) return false;
    const QByteArray relative = snapshot.relativePath(*entry);
    struct stat st {};
    if (relative.isEmpty() || !statBelowRoot(handle->rootFd(), relative, &st)) return false;
    // The file is read again now, so one removed or replaced since the snapshot shows a different
    // inode and fails; links, devices and other special files fail as well.
    if (std::uint64_t(st.st_ino) != CVolumeSnapshot::inodeOf(fileReference) ||
        (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)))
        return false;
    auto* bytes = static_cast<unsigned char*>(out);
    // The record gets outSize - 12 bytes of room; a 0 from writeFileRecord, for too little room,
    // fails the call.
    const std::uint32_t used = writeFileRecord(bytes + 12, outSize - 12, fileReference, entry->parent, st,
                                               snapshot.name(*entry), entry->nameLength);
    if (used == 0) return false;
    put<std::uint64_t>(bytes, fileReference);
    put<std::uint32_t>(bytes + 8, used);
    *returned = 12 + used;
    return true;
}

bool CLinuxVolumeApi::findFile(const QString& windowsPath, FindData* data) {
    struct stat st {};
    if (!lstatWindowsPath(windowsPath, &st)) return false;
    // The name is the text after the last backslash: "C:\a\b.txt" gives "b.txt", and with no
    // backslash the -1 from lastIndexOf makes it the whole path.
    const QString name = windowsPath.mid(windowsPath.lastIndexOf(QLatin1Char('\\')) + 1);
    data->attributes = attributesOf(st, name);
    data->lastWriteTime = fileTimeOf(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    data->creationTime = data->lastWriteTime;
    data->lastAccessTime = fileTimeOf(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    // Only regular files report a size; folders and links give 0. The split of 5368709120 bytes
    // gives high 1 and low 1073741824.
    const std::uint64_t size = S_ISREG(st.st_mode) ? std::uint64_t(st.st_size) : 0;
    data->fileSizeHigh = std::uint32_t(size >> 32);
    data->fileSizeLow = std::uint32_t(size);
    data->fileName = name;
    return true;
}

// Gives the same attributes findFile does, from lstat and the name after the last backslash.
bool CLinuxVolumeApi::fileAttributes(const QString& windowsPath, std::uint32_t* attributes) {
    struct stat st {};
    if (!lstatWindowsPath(windowsPath, &st)) return false;
    *attributes = attributesOf(st, windowsPath.mid(windowsPath.lastIndexOf(QLatin1Char('\\')) + 1));
    return true;
}

}  // namespace platform
