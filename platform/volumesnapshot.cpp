#include "platform/volumesnapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_set>

#include <QStringDecoder>

#include "platform/paths.h"
#include "platform/volumeapi.h"

namespace platform {

// What the walk has taken: the folders (a folder met twice is a bind mount), and the folders that hold a mount
// point, where a listed entry's type and inode number are not those of what the name leads to.
struct CVolumeSnapshot::Seen {
    std::unordered_set<std::uint64_t> folders;
    std::set<std::pair<std::uint64_t, std::uint64_t>> mountParents;  // (device, inode)
    QStringDecoder decoder{QStringDecoder::Utf8, QStringDecoder::Flag::Stateless};
};

namespace {

// A mount point of /proc/self/mountinfo with its octal escapes ("\040" for a space) undone.
QByteArray unescapeMountPath(const QByteArray& field) {
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out += char(code);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The folders (device, inode) that hold a mount point of this process's mount table.
std::set<std::pair<std::uint64_t, std::uint64_t>> mountPointParents() {
    std::set<std::pair<std::uint64_t, std::uint64_t>> parents;
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return parents;
    QByteArray table;
    char chunk[8192];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) table.append(chunk, n);
    close(fd);
    // Each line: id parent major:minor root mount-point options ...
    for (const QByteArray& line : table.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5) continue;
        const QByteArray point = unescapeMountPath(fields[4]);
        const qsizetype slash = point.lastIndexOf('/');
        if (slash < 0 || point == "/") continue;
        const QByteArray parent = slash == 0 ? QByteArray("/") : point.left(slash);
        struct stat st {};
        if (stat(parent.constData(), &st) == 0) parents.emplace(std::uint64_t(st.st_dev), std::uint64_t(st.st_ino));
    }
    return parents;
}

// The name of a listed entry as UTF-16 appended to `names`; false (nothing appended) for a name that cannot stand in
// a Windows path: a '\' in it or bytes that are not UTF-8.
bool appendWindowsName(const char* raw, std::size_t length, QStringDecoder& decoder, std::vector<char16_t>& names) {
    const std::size_t start = names.size();
    bool ascii = true;
    for (std::size_t i = 0; i < length; ++i) {
        if (raw[i] == '\\') return false;
        if (static_cast<unsigned char>(raw[i]) >= 0x80) ascii = false;
    }
    names.resize(start + length);
    if (ascii) {
        for (std::size_t i = 0; i < length; ++i) names[start + i] = char16_t(static_cast<unsigned char>(raw[i]));
        return true;
    }
    QChar* out = reinterpret_cast<QChar*>(names.data() + start);
    QChar* end = decoder.appendToBuffer(out, QByteArrayView(raw, qsizetype(length)));
    const bool ok = !decoder.hasError();
    decoder.resetState();
    names.resize(ok ? start + std::size_t(end - out) : start);
    return ok;
}

}  // namespace

std::uint64_t CVolumeSnapshot::inodeOf(std::uint64_t reference) { return reference & kInodeMask; }

bool CVolumeSnapshot::take(int rootFd, const std::function<bool()>& interrupted) {
    m_taken = false;
    m_entries.clear();
    m_names.clear();
    struct stat st {};
    if (fstat(rootFd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    m_rootReference = std::uint64_t(st.st_ino);
    m_device = std::uint64_t(st.st_dev);
    Seen seen;
    seen.folders.insert(m_rootReference);
    seen.mountParents = mountPointParents();
    // The walk opens its own descriptor of the root, so that the caller's stays where it is.
    const int fd = openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && walk(fd, m_rootReference, 0, interrupted, seen);
    if (!ok) {
        m_entries.clear();
        m_names.clear();
        return false;
    }
    // In walk order among equal references, so that the first name met of a hard-linked file keeps its number.
    auto byReference = [](const Entry& a, const Entry& b) { return a.reference < b.reference; };
    std::stable_sort(m_entries.begin(), m_entries.end(), byReference);
    if (numberFurtherNames()) std::sort(m_entries.begin(), m_entries.end(), byReference);
    m_entries.shrink_to_fit();
    m_names.shrink_to_fit();
    m_taken = true;
    return true;
}

// Lists one folder (`dirFd` is owned and closed here) and walks its subfolders depth first; one descriptor is
// open per level. The listing's own type and inode number of an entry are taken as they stand (no look-up per
// file); a file system that gives no type, and a folder holding a mount point, have each entry looked up. False
// only when interrupted: a folder that cannot be read is simply empty.
bool CVolumeSnapshot::walk(int dirFd, std::uint64_t dirReference, int depth, const std::function<bool()>& interrupted,
                           Seen& seen) {
    if (interrupted && interrupted()) {
        close(dirFd);
        return false;
    }
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return true;
    }
    const bool lookUpEach = seen.mountParents.count({m_device, dirReference}) > 0;
    bool ok = true;
    while (dirent* e = readdir(dir)) {
        const char* raw = e->d_name;
        if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
        unsigned char type = e->d_type;
        std::uint64_t reference = std::uint64_t(e->d_ino);
        if (lookUpEach || type == DT_UNKNOWN) {
            struct stat st {};
            if (fstatat(dirfd(dir), raw, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (std::uint64_t(st.st_dev) != m_device) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            reference = std::uint64_t(st.st_ino);
        }
        const bool folder = type == DT_DIR;
        if (!folder && type != DT_REG) continue;
        if (folder && (depth + 1 > kMaxDepth || seen.folders.count(reference) > 0)) continue;
        const std::size_t nameOffset = m_names.size();
        if (!appendWindowsName(raw, std::strlen(raw), seen.decoder, m_names)) continue;
        int child = -1;
        if (folder) {
            child = openat(dirfd(dir), raw, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The folder may have been swapped since it was listed: only the very folder listed is walked.
            struct stat opened {};
            if (child >= 0 && (fstat(child, &opened) != 0 || std::uint64_t(opened.st_ino) != reference ||
                               std::uint64_t(opened.st_dev) != m_device)) {
                close(child);
                child = -1;
            }
            seen.folders.insert(reference);
        }
        Entry entry;
        entry.reference = reference;
        entry.parent = dirReference;
        entry.attributes = (folder ? kFileAttributeDirectory : kFileAttributeArchive) |
                           (raw[0] == '.' ? kFileAttributeHidden : 0);
        entry.nameOffset = std::uint32_t(nameOffset);
        entry.nameLength = std::uint16_t(m_names.size() - nameOffset);
        m_entries.push_back(entry);
        if (child < 0) continue;
        if (!walk(child, reference, depth + 1, interrupted, seen)) {
            ok = false;
            break;
        }
    }
    closedir(dir);
    return ok;
}

// Every name of a file is a path of its own: after a stable sort by reference the names of a hard-linked file
// stand together in walk order; the first keeps the inode number, each further one carries its number in the
// reference's upper bits (where a file table keeps a record's sequence number). An inode number that needs those
// bits itself is taken under its first name only, as is any name past the 65,535th. True when a reference changed.
bool CVolumeSnapshot::numberFurtherNames() {
    bool changed = false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_entries.size();) {
        std::size_t j = i + 1;
        while (j < m_entries.size() && m_entries[j].reference == m_entries[i].reference) ++j;
        for (std::size_t n = 0; n < j - i; ++n) {
            Entry e = m_entries[i + n];
            if (n > 0) {
                if ((e.attributes & kFileAttributeDirectory) || (e.reference & ~kInodeMask) != 0 || n >= 0xFFFF)
                    continue;
                e.reference |= std::uint64_t(n) << kLinkShift;
                changed = true;
            }
            m_entries[kept++] = e;
        }
        i = j;
    }
    m_entries.resize(kept);
    return changed;
}

std::size_t CVolumeSnapshot::lowerBound(std::uint64_t reference) const {
    auto it = std::lower_bound(m_entries.begin(), m_entries.end(), reference,
                               [](const Entry& e, std::uint64_t r) { return e.reference < r; });
    return std::size_t(it - m_entries.begin());
}

const CVolumeSnapshot::Entry* CVolumeSnapshot::find(std::uint64_t reference) const {
    const std::size_t i = lowerBound(reference);
    return i < m_entries.size() && m_entries[i].reference == reference ? &m_entries[i] : nullptr;
}

QByteArray CVolumeSnapshot::relativePath(const Entry& e) const {
    std::vector<const Entry*> chain{&e};
    while (chain.back()->parent != m_rootReference) {
        if (int(chain.size()) > kMaxDepth) return {};
        const Entry* parent = find(chain.back()->parent);
        if (!parent) return {};
        chain.push_back(parent);
    }
    QByteArray path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.isEmpty()) path += '/';
        path += QString::fromUtf16(name(**it), (*it)->nameLength).toUtf8();
    }
    return path;
}

}  // namespace platform
