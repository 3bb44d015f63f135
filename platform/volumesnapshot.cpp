#include "platform/volumesnapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <QStringDecoder>

#include "platform/paths.h"
#include "platform/volumeapi.h"

namespace platform {

// The state the walk's threads share. Each thread walks folders depth first with one descriptor open per level; a
// folder it meets while the queue holds fewer than kQueued folders is handed to the queue instead, where an idle
// thread takes it.
struct CVolumeSnapshot::Walk {
    static constexpr std::size_t kQueued = 16;
    struct Folder {
        int fd;
        std::uint64_t reference;
        int depth;
    };
    std::uint64_t device = 0;
    std::set<std::pair<std::uint64_t, std::uint64_t>> mountParents;  // (device, inode) of folders holding a mount point
    const std::function<bool()>* interrupted = nullptr;
    std::mutex lock;
    std::condition_variable wake;
    std::unordered_set<std::uint64_t> folders;  // met so far (a folder met twice is a bind mount); guarded by lock
    std::vector<Folder> queue;                  // guarded by lock
    std::atomic<std::size_t> queued{0};         // queue.size(), read without the lock
    int busy = 0;                               // threads walking a folder taken from the queue; guarded by lock
    bool stopped = false;                       // interrupted; guarded by lock
};

// What one thread of the walk has taken.
struct CVolumeSnapshot::Part {
    std::vector<Entry> entries;
    std::vector<char16_t> names;
    QStringDecoder decoder{QStringDecoder::Utf8, QStringDecoder::Flag::Stateless};
    std::vector<char> listing = std::vector<char>(32768);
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

// The folders (device, inode) of the file system `device` that hold a mount point of this process's mount table. A
// mount point whose parent mount is another file system is passed over without a look-up: the walk never enters
// that file system, which may be one that does not answer (a network mount).
std::set<std::pair<std::uint64_t, std::uint64_t>> mountPointParents(std::uint64_t device) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> parents;
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return parents;
    QByteArray table;
    char chunk[8192];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) table.append(chunk, n);
    close(fd);
    // Each line: id parent-id major:minor root mount-point options ...
    std::map<QByteArray, std::uint64_t> devices;  // mount id -> device
    std::vector<QList<QByteArray>> mounts;
    for (const QByteArray& line : table.split('\n')) {
        QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5) continue;
        const QList<QByteArray> number = fields[2].split(':');
        if (number.size() != 2) continue;
        devices[fields[0]] = std::uint64_t(makedev(number[0].toUInt(), number[1].toUInt()));
        mounts.push_back(std::move(fields));
    }
    for (const QList<QByteArray>& fields : mounts) {
        const auto parentMount = devices.find(fields[1]);
        if (parentMount == devices.end() || parentMount->second != device) continue;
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
    Walk w;
    w.device = m_device;
    w.mountParents = mountPointParents(m_device);
    w.interrupted = &interrupted;
    w.folders.insert(m_rootReference);
    // The walk opens its own descriptor of the root, so that the caller's stays where it is.
    const int fd = openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, unsigned(kMaxWalkThreads)));
    std::vector<Part> parts(static_cast<std::size_t>(threads));
    // The team waits for the folders the root's listing queues; a walk interrupted at once has asked once.
    w.busy = 1;
    std::vector<std::thread> team;
    for (int t = 1; t < threads; ++t) {
        try {
            team.emplace_back([&, t] { serveQueue(w, parts[std::size_t(t)]); });
        } catch (const std::system_error&) {
            break;  // no thread to be had: fewer share the walk, this one at least
        }
    }
    walk(fd, m_rootReference, 0, w, parts[0]);
    {
        std::lock_guard lk(w.lock);
        --w.busy;
        w.wake.notify_all();
    }
    serveQueue(w, parts[0]);
    for (std::thread& member : team) member.join();
    for (const Walk::Folder& f : w.queue) close(f.fd);
    if (w.stopped) return false;
    std::size_t entries = 0, names = 0;
    for (const Part& part : parts) {
        entries += part.entries.size();
        names += part.names.size();
    }
    m_entries.reserve(entries);
    m_names.reserve(names);
    for (Part& part : parts) {
        const auto base = std::uint32_t(m_names.size());
        m_names.insert(m_names.end(), part.names.begin(), part.names.end());
        for (Entry e : part.entries) {
            e.nameOffset += base;
            m_entries.push_back(e);
        }
        part = Part();
    }
    // In walk order among equal references, so that the first name met of a hard-linked file keeps its number.
    auto byReference = [](const Entry& a, const Entry& b) { return a.reference < b.reference; };
    std::stable_sort(m_entries.begin(), m_entries.end(), byReference);
    if (numberFurtherNames()) std::sort(m_entries.begin(), m_entries.end(), byReference);
    m_taken = true;
    return true;
}

// One thread of the walk: takes folders from the queue until it is empty and no thread is walking one (which could
// queue more), or the walk is interrupted.
void CVolumeSnapshot::serveQueue(Walk& w, Part& part) {
    for (;;) {
        Walk::Folder folder{};
        {
            std::unique_lock lk(w.lock);
            w.wake.wait(lk, [&] { return w.stopped || !w.queue.empty() || w.busy == 0; });
            if (w.stopped || w.queue.empty()) {
                w.wake.notify_all();
                return;
            }
            folder = w.queue.back();
            w.queue.pop_back();
            w.queued = w.queue.size();
            ++w.busy;
        }
        walk(folder.fd, folder.reference, folder.depth, w, part);
        std::lock_guard lk(w.lock);
        if (--w.busy == 0 || w.stopped) w.wake.notify_all();
    }
}

// Lists one folder (`dirFd` is owned and closed here) and walks its subfolders depth first, or queues them for
// another thread while the queue is short. The listing's own type and inode number of an entry are taken as they
// stand (no look-up per file); a file system that gives no type, and a folder holding a mount point, have each
// entry looked up. False only when interrupted: a folder that cannot be read is simply empty.
bool CVolumeSnapshot::walk(int dirFd, std::uint64_t dirReference, int depth, Walk& w, Part& part) {
    {
        std::lock_guard lk(w.lock);
        if (!w.stopped && *w.interrupted && (*w.interrupted)()) {
            w.stopped = true;
            w.wake.notify_all();
        }
        if (w.stopped) {
            close(dirFd);
            return false;
        }
    }
    const bool lookUpEach = w.mountParents.count({w.device, dirReference}) > 0;
    // The subfolders of this folder, walked once it is listed: (reference, offset of the raw name in `raw`).
    std::vector<std::pair<std::uint64_t, std::size_t>> subfolders;
    std::string raw;
    std::vector<char>& buffer = part.listing;
    for (;;) {
        const ssize_t n = getdents64(dirFd, buffer.data(), buffer.size());
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer.data() + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            unsigned char type = e->d_type;
            std::uint64_t reference = std::uint64_t(e->d_ino);
            if (lookUpEach || type == DT_UNKNOWN) {
                struct stat st {};
                if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (std::uint64_t(st.st_dev) != w.device) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
                reference = std::uint64_t(st.st_ino);
            }
            const bool folder = type == DT_DIR;
            if (!folder && type != DT_REG) continue;
            if (folder && depth + 1 > kMaxDepth) continue;
            const std::size_t nameOffset = part.names.size();
            const std::size_t nameBytes = std::strlen(name);
            if (!appendWindowsName(name, nameBytes, part.decoder, part.names)) continue;
            Entry entry;
            entry.reference = reference;
            entry.parent = dirReference;
            entry.attributes = (folder ? kFileAttributeDirectory : kFileAttributeArchive) |
                               (name[0] == '.' ? kFileAttributeHidden : 0);
            entry.nameOffset = std::uint32_t(nameOffset);
            entry.nameLength = std::uint16_t(part.names.size() - nameOffset);
            if (!folder) {
                part.entries.push_back(entry);
                continue;
            }
            {
                std::lock_guard lk(w.lock);
                if (!w.folders.insert(reference).second) {
                    part.names.resize(nameOffset);
                    continue;
                }
            }
            part.entries.push_back(entry);
            subfolders.emplace_back(reference, raw.size());
            raw.append(name, nameBytes + 1);
        }
    }
    bool ok = true;
    for (const auto& [reference, offset] : subfolders) {
        const int child = openat(dirFd, raw.data() + offset, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        // The folder may have been swapped since it was listed: only the very folder listed is walked.
        struct stat opened {};
        if (fstat(child, &opened) != 0 || std::uint64_t(opened.st_ino) != reference ||
            std::uint64_t(opened.st_dev) != w.device) {
            close(child);
            continue;
        }
        if (w.queued.load() < Walk::kQueued) {
            std::lock_guard lk(w.lock);
            w.queue.push_back({child, reference, depth + 1});
            w.queued = w.queue.size();
            w.wake.notify_one();
            continue;
        }
        if (!walk(child, reference, depth + 1, w, part)) {
            ok = false;
            break;
        }
    }
    close(dirFd);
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
