#include "platform/volumesnapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "platform/paths.h"
#include "platform/volumeapi.h"

namespace platform {

// What the walk has taken: the names met so far of each hard-linked file, and the folders (a folder met twice is
// a bind mount).
struct CVolumeSnapshot::Seen {
    std::unordered_map<std::uint64_t, std::uint16_t> linkNames;
    std::unordered_set<std::uint64_t> folders;
};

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
    // The walk opens its own descriptor of the root, so that the caller's stays where it is.
    const int fd = openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && walk(fd, m_rootReference, 0, interrupted, seen);
    if (!ok) {
        m_entries.clear();
        m_names.clear();
        return false;
    }
    std::sort(m_entries.begin(), m_entries.end(),
              [](const Entry& a, const Entry& b) { return a.reference < b.reference; });
    m_entries.shrink_to_fit();
    m_names.shrink_to_fit();
    m_taken = true;
    return true;
}

// Lists one folder (`dirFd` is owned and closed here) and walks its subfolders depth first; one descriptor is
// open per level. False only when interrupted: a folder that cannot be read is simply empty.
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
    bool ok = true;
    while (dirent* e = readdir(dir)) {
        const QByteArray raw(e->d_name);
        if (raw == "." || raw == ".." || !isWindowsCompatibleName(raw)) continue;
        struct stat st {};
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (std::uint64_t(st.st_dev) != m_device) continue;
        const bool folder = S_ISDIR(st.st_mode);
        if (!folder && !S_ISREG(st.st_mode)) continue;
        std::uint64_t reference = std::uint64_t(st.st_ino);
        if (folder) {
            if (!seen.folders.insert(reference).second) continue;
        } else if (st.st_nlink > 1) {
            // Every name of a file is a path of its own: the first keeps the inode number, each further one carries
            // its number in the reference's upper bits (where a file table keeps a record's sequence number). An
            // inode number that needs those bits itself is taken under its first name only.
            std::uint16_t& earlier = seen.linkNames[reference];
            if (earlier > 0 && ((reference & ~kInodeMask) != 0 || earlier == 0xFFFF)) continue;
            reference |= std::uint64_t(earlier++) << kLinkShift;
        }
        if (folder && depth + 1 > kMaxDepth) continue;
        const QString name = QString::fromUtf8(raw);
        Entry entry;
        entry.reference = reference;
        entry.parent = dirReference;
        entry.attributes = (folder ? kFileAttributeDirectory : kFileAttributeArchive) |
                           (raw.startsWith('.') ? kFileAttributeHidden : 0);
        entry.nameOffset = std::uint32_t(m_names.size());
        entry.nameLength = std::uint16_t(name.size());
        m_names.insert(m_names.end(), reinterpret_cast<const char16_t*>(name.utf16()),
                       reinterpret_cast<const char16_t*>(name.utf16()) + name.size());
        m_entries.push_back(entry);
        if (!folder) continue;
        const int child = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        // The folder may have been swapped since it was listed: only the very folder listed is walked.
        struct stat opened {};
        if (fstat(child, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
            close(child);
            continue;
        }
        if (!walk(child, reference, depth + 1, interrupted, seen)) {
            ok = false;
            break;
        }
    }
    closedir(dir);
    return ok;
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
