/*
 * Builds a table of a volume's entries, either from a change-journal scan (open) or from a
 * CVolumeRecord's arrays (adopt). Each entry holds a reference, a parent, a name slice and a
 * folder flag. seal sorts the table by reference and keeps one entry per reference, which find and
 * resolvePath rely on. enumFiles rebuilds each wanted file's path by climbing parents to the root.
 * It reads the file's size and time from its file record, or by finding the path, and reports the
 * file in table order. walkDrive reports through a directory walk instead.
 */
#include "service/volumeenumer.h"

#include <QDateTime>
#include <QSet>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/sysutils.h"
#include "platform/dirwalk.h"
#include "platform/volumeapi.h"
#include "service/enumer.h"
#include "service/filesearchcallback.h"
#include "service/usnscan.h"
#include "service/volumerecord.h"

namespace {

// Both bounds are inclusive; a file outside them is never reported.
bool inSizeRange(std::uint64_t size) { return size >= CEnumer::kMinFileSize && size <= CEnumer::kMaxFileSize; }

// Offsets in a file record and its attributes.
constexpr std::uint32_t kRequestHeader = 12;  // reference and record length before the record
constexpr std::uint32_t kRecFirstAttribute = 0x14;
constexpr std::uint32_t kAttrType = 0, kAttrLength = 4, kAttrNonResident = 8, kAttrValueLength = 16,
                        kAttrValueOffset = 20, kAttrDataSize = 48;
constexpr std::uint32_t kSiLastWrite = 8, kFnAllocatedSize = 40, kFnRealSize = 48;

}  // namespace

CVolumeEnumer::CVolumeEnumer(platform::CVolumeApi* api) : m_api(api ? api : platform::CVolumeApi::system()) {}

CVolumeEnumer::~CVolumeEnumer() = default;

bool CVolumeEnumer::open(QChar letter, IFileSearchCallback* callback) {
    m_driveName = QStringLiteral("%1:").arg(letter);
    std::unique_ptr<platform::CVolumeHandle> volume = m_api->openVolume(letter);
    if (!volume) return false;
    QString fsName;
    // Only NTFS volumes are read this way; any other file system, or a failed query, fails the
    // open.
    if (!m_api->volumeFileSystemName(letter, &fsName) ||
        fsName.compare(QLatin1String("NTFS"), Qt::CaseInsensitive) != 0)
        return false;
    m_rootReference = m_api->fileIndex(m_driveName + QLatin1Char('\\'));
    if (m_rootReference == 0) return false;  // without the root no path could be rebuilt
    std::function<bool()> stopped;
    // Without a callback, stopped stays empty and scanUsnRecords never ends early for a stop.
    if (callback) stopped = [callback] { return callback->isStopped(); };
    volume->setInterrupt(stopped);
    scanUsnRecords(
        *m_api, *volume, stopped,
        [this](const UsnRecordView& r) {
            addNode(r.reference, r.parent, (r.attributes & platform::kFileAttributeDirectory) != 0, r.name);
        },
        [this](std::uint64_t entries, std::uint64_t nameUnits) {
            // Reserves on top of what is held, once, when the volume reports its table size.
            m_nodes.reserve(m_nodes.size() + entries);
            m_names.reserve(m_names.size() + nameUnits);
        });
    // The interrupt is cleared before returning, so the volume keeps no function that reaches the
    // callback.
    volume->setInterrupt({});
    return seal(std::move(volume));
}

bool CVolumeEnumer::adopt(QChar letter, std::unique_ptr<platform::CVolumeHandle> volume, CVolumeRecord& table) {
    m_driveName = QStringLiteral("%1:").arg(letter);
    m_rootReference = table.rootReference();
    if (!volume || m_rootReference == 0) return false;
    // The table's own arrays, in its order (no entry of the root: the table keeps none either).
    table.release(m_nodes, m_names);
    return seal(std::move(volume));
}

void CVolumeEnumer::addNode(std::uint64_t reference, std::uint64_t parent, bool folder, std::u16string_view name) {
    // The root keeps the drive name whatever a record says of it.
    if (reference == m_rootReference || name.size() > 0xFFFF) return;
    Node n;
    n.reference = reference;
    n.parent = parent;
    n.nameOffset = std::uint32_t(m_names.size());
    n.nameLength = std::uint16_t(name.size());
    n.folder = folder;
    m_names.insert(m_names.end(), name.begin(), name.end());
    m_nodes.push_back(n);
}

bool CVolumeEnumer::seal(std::unique_ptr<platform::CVolumeHandle> volume) {
    // A scan answers in reference order, so there this sort has little to do (an adopted table comes ordered by
    // folder); a reference read twice keeps its last record (stable sort, then the last of each run).
    std::stable_sort(m_nodes.begin(), m_nodes.end(),
                     [](const Node& a, const Node& b) { return a.reference < b.reference; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
        // Keeps the last entry of each run of equal references: 5, 7a, 7b becomes 5, 7b.
        if (i + 1 < m_nodes.size() && m_nodes[i + 1].reference == m_nodes[i].reference) continue;
        m_nodes[kept++] = m_nodes[i];
    }
    m_nodes.resize(kept);
    m_nodes.shrink_to_fit();
    m_names.shrink_to_fit();
    m_folders = int(std::count_if(m_nodes.begin(), m_nodes.end(), [](const Node& n) { return n.folder; }));
    m_volume = std::move(volume);
    // Succeeds only when fileCount() is positive, so an empty table fails open and adopt.
    m_ntfs = fileCount() > 0;
    return m_ntfs;
}

const CVolumeEnumer::Node* CVolumeEnumer::find(std::uint64_t reference) const {
    auto it = std::lower_bound(m_nodes.begin(), m_nodes.end(), reference,
                               [](const Node& n, std::uint64_t r) { return n.reference < r; });
    return it != m_nodes.end() && it->reference == reference ? &*it : nullptr;
}

// Climbs from the reference through its parents, putting each folder's name in front. Unlike a plain climb it
// refuses a chain that misses the root or loops, so that no file is ever reported under a made-up path.
bool CVolumeEnumer::resolvePath(std::uint64_t reference, char16_t* buffer) const {
    // The buffer must hold kPathChars units; it is left empty when the path cannot be built.
    buffer[0] = 0;
    // The names of the chain, from the file's folder up to the root, then written out from the root down.
    std::u16string_view chain[kMaxLevels + 1];
    int levels = 0;
    std::size_t length = 0;
    std::uint64_t current = reference;
    for (;;) {
        // Checked before chain[levels] is written, so at most kMaxLevels + 1 names are stored, and
        // a loop of parents ends here.
        if (levels > kMaxLevels) return false;
        const Node* node = find(current);
        if (!node) return false;
        const std::uint64_t parent = node->parent;
        std::u16string_view name;
        // A parent that is the root gives the drive name, such as C:, because the root has no
        // entry of its own.
        if (parent == m_rootReference) {
            name = std::u16string_view(reinterpret_cast<const char16_t*>(m_driveName.utf16()),
                                       std::size_t(m_driveName.size()));
        } else {
            const Node* folder = find(parent);
            // A parent that is missing or is not a folder breaks the chain, and the whole path is
            // refused.
            if (!folder || !folder->folder) return false;
            name = nameOf(*folder);
        }
        chain[levels++] = name;
        // Each name adds one separator unless it already ends in one: for a folder Docs under the
        // root, the chain is Docs then C:, length 5 + 3 = 8, and the buffer gets C:\Docs\.
        length += name.size() + (name.empty() || name.back() != u'\\' ? 1 : 0);
        if (length >= std::size_t(kPathChars)) return false;
        current = parent;
        if (current == m_rootReference) break;
    }
    std::size_t at = 0;
    for (int i = levels - 1; i >= 0; --i) {
        std::memcpy(buffer + at, chain[i].data(), chain[i].size() * 2);
        at += chain[i].size();
        if (chain[i].empty() || chain[i].back() != u'\\') buffer[at++] = u'\\';
    }
    buffer[at] = 0;
    // The result is the folder path of the reference, with a trailing separator; the caller
    // appends the file's own name.
    return buffer[0] != 0;
}

// The item of one file node when it is reported (see the top); false when it is not.
bool CVolumeEnumer::prepareFile(const Node& node, const QSet<QString>& wanted, std::vector<unsigned char>& record,
                                std::vector<char16_t>& path, FileSearchItem& item) const {
    const std::u16string_view raw = nameOf(node);
    // The extension runs from the last dot and keeps the dot; it is matched lower-cased against
    // the lower-cased wanted set. A name without a dot or starting with ~ is skipped.
    const std::size_t dot = raw.rfind(u'.');
    if (dot == std::u16string_view::npos || raw.front() == u'~') return false;
    const QString extension = QString::fromUtf16(raw.data() + dot, qsizetype(raw.size() - dot));
    if (!wanted.contains(extension.toLower())) return false;
    if (!resolvePath(node.reference, path.data())) return false;
    const QString name = QString::fromUtf16(raw.data(), qsizetype(raw.size()));
    // The name goes through a QString so that appendPathW gets a null-terminated string; a failed
    // append drops the file.
    if (!kr::appendPathW(reinterpret_cast<const char16_t*>(name.utf16()), path.data())) return false;
    item.path = QString::fromUtf16(path.data());
    item.extension = extension.mid(1);
    std::uint64_t size = 0;
    std::int64_t time = 0;
    // The file record gives size and time without opening the file; findFile on the path is used
    // only when there is no volume or the record cannot be read.
    if (m_volume &&
        readMftFileRecord(node.reference, record.data(), &size, *m_volume, kRecordBufferSize, &time, *m_api)) {
        // A size out of range drops the file at once, with no lookup by path.
        if (!inSizeRange(size)) return false;
        item.lastWriteTime = time;
        return true;
    }
    platform::FindData found;
    if (!m_api->findFile(item.path, &found)) return false;
    if (!inSizeRange((std::uint64_t(found.fileSizeHigh) << 32) | found.fileSizeLow)) return false;
    item.lastWriteTime = found.lastWriteTime;
    return true;
}

// The nodes are cut into runs; a team reads the runs' file records side by side, a few runs ahead of the
// reporting, and the calling thread reports each run's files in table order as soon as the run is read.
bool CVolumeEnumer::enumFiles(IFileSearchCallback* callback, const QStringList& extensions) {
    QSet<QString> wanted;
    for (const QString& e : extensions) wanted.insert(e.toLower());
    const std::size_t runs = (m_nodes.size() + kRunNodes - 1) / kRunNodes;
    // hardware_concurrency may report 0, hence the clamp to at least 1. With no nodes, runs and
    // team are 0, and the single-thread path below reports nothing.
    const int team = int(std::min<std::size_t>(runs, std::clamp(std::thread::hardware_concurrency(), 1u,
                                                                unsigned(kMaxRecordThreads))));
    struct Run {
        std::vector<FileSearchItem> items;
        bool read = false;
    };
    std::vector<Run> read(runs);
    std::mutex lock;
    std::condition_variable wake;
    std::size_t next = 0, reported = 0;  // guarded by lock
    bool quit = false;                   // guarded by lock
    // Members take run r only while r < reported + ahead, which bounds the items waiting in
    // memory: with a team of 4, run 20 waits until 5 runs are reported.
    const std::size_t ahead = std::size_t(std::max(team, 1)) * 4;
    auto member = [&] {
        // Each member has its own record and path buffers, because prepareFile writes into both.
        std::vector<unsigned char> record(kRecordBufferSize);
        std::vector<char16_t> path(kPathChars);
        for (;;) {
            std::size_t r = 0;
            {
                std::unique_lock lk(lock);
                // Woken by each published run and each report; a member returns when quit is set
                // or every run has been claimed.
                wake.wait(lk, [&] { return quit || next >= runs || next < reported + ahead; });
                if (quit || next >= runs) return;
                r = next++;
            }
            std::vector<FileSearchItem> items;
            const std::size_t last = std::min(m_nodes.size(), (r + 1) * kRunNodes);
            for (std::size_t i = r * kRunNodes; i < last; ++i) {
                if (m_nodes[i].folder) continue;
                // On a stop the run is cut short but is still published below, so the reporting
                // thread never waits on it forever.
                if (callback->isStopped()) break;
                FileSearchItem item;
                if (prepareFile(m_nodes[i], wanted, record, path, item)) items.push_back(std::move(item));
            }
            std::lock_guard lk(lock);
            read[r].items = std::move(items);
            read[r].read = true;
            wake.notify_all();
        }
    };
    std::vector<std::thread> members;
    for (int t = 0; t < team; ++t) {
        try {
            // A thread that cannot be created ends the starting; the members already started claim
            // every run between them.
            members.emplace_back(member);
        } catch (const std::system_error&) {
            break;  // no thread to be had: the ones started do the reading, or this thread alone below
        }
    }
    // With no member at all, the files are read and reported on this thread alone, in table order.
    if (members.empty()) {
        std::vector<unsigned char> record(kRecordBufferSize);
        std::vector<char16_t> path(kPathChars);
        for (const Node& node : m_nodes) {
            if (node.folder) continue;
            if (callback->isStopped()) break;
            FileSearchItem item;
            if (prepareFile(node, wanted, record, path, item)) callback->onFile(item);
        }
        return true;
    }
    for (std::size_t r = 0; r < runs; ++r) {
        std::vector<FileSearchItem> items;
        {
            std::unique_lock lk(lock);
            // Runs are reported strictly in order, even when later ones are read first. Members
            // exit only on quit or once every run is claimed, so each run awaited here does get
            // read.
            wake.wait(lk, [&] { return read[r].read; });
            items = std::move(read[r].items);
        }
        bool stopped = false;
        for (const FileSearchItem& item : items) {
            if ((stopped = callback->isStopped())) break;
            callback->onFile(item);
        }
        std::lock_guard lk(lock);
        // Moving reported forward frees members held by the ahead limit.
        reported = r + 1;
        if (stopped || callback->isStopped()) quit = true;
        wake.notify_all();
        if (quit) break;
    }
    // Every member is joined before return, even after a stop, because they use this frame's
    // locals.
    for (std::thread& m : members) m.join();
    return true;
}

// Walks a file record's attributes for the last-write time of the first standard-information
// attribute and the size of the first file-name or data attribute that yields one; true only when
// both are found.
bool readMftFileRecord(std::uint64_t reference, unsigned char* buffer, std::uint64_t* size,
                       platform::CVolumeHandle& volume, std::uint32_t bufferSize, std::int64_t* time,
                       platform::CVolumeApi& api) {
    std::uint32_t returned = 0;
    if (!api.ntfsFileRecord(volume, reference, buffer, bufferSize, &returned)) return false;
    if (returned > bufferSize) returned = bufferSize;
    // Needs the request header plus room for the 16-bit offset of the first attribute.
    if (returned < kRequestHeader + kRecFirstAttribute + 2) return false;
    const unsigned char* rec = buffer + kRequestHeader;
    const std::uint32_t end = returned - kRequestHeader;
    bool haveTime = false, haveSize = false;
    for (std::uint32_t at = platform::readField<std::uint16_t>(rec + kRecFirstAttribute); at + 8 <= end;) {
        const unsigned char* a = rec + at;
        const std::uint32_t type = platform::readField<std::uint32_t>(a + kAttrType);
        if (type == platform::kAttributeEnd) break;
        const std::uint32_t length = platform::readField<std::uint32_t>(a + kAttrLength);
        // A zero length would never advance, and one past the record would read outside it; either
        // ends the walk.
        if (length == 0 || length > end - at) break;
        const bool nonResident = length > kAttrNonResident && a[kAttrNonResident] != 0;
        const std::uint32_t valueLength = length >= 24 ? platform::readField<std::uint32_t>(a + kAttrValueLength) : 0;
        const std::uint32_t valueOffset = length >= 24 ? platform::readField<std::uint16_t>(a + kAttrValueOffset) : 0;
        // Reads a 64-bit field of a resident value, when the value holds it.
        auto valueField = [&](std::uint32_t offset, std::uint64_t* out) {
            // Refuses a non-resident value, or a field that lies past the attribute or the value.
            if (nonResident || valueOffset + offset + 8 > length || offset + 8 > valueLength) return false;
            *out = platform::readField<std::uint64_t>(a + valueOffset + offset);
            return true;
        };
        std::uint64_t v = 0;
        if (type == platform::kAttributeStandardInformation && !haveTime) {
            if (valueField(kSiLastWrite, &v)) {
                *time = std::int64_t(v);
                haveTime = true;
            }
        } else if (type == platform::kAttributeFileName && !haveSize) {
            std::uint64_t real = 0, allocated = 0;
            if (valueField(kFnRealSize, &real) && real != 0) {
                *size = real;
                haveSize = true;
            } else if (valueField(kFnAllocatedSize, &allocated) && allocated != 0) {
                *size = allocated;
                haveSize = true;
            }
        } else if (type == platform::kAttributeData && !haveSize) {
            // A non-resident data attribute holds the size in its header; a resident one's size is
            // its value length.
            if (nonResident && length >= kAttrDataSize + 8) {
                *size = platform::readField<std::uint64_t>(a + kAttrDataSize);
                haveSize = true;
            } else if (!nonResident && length >= 24) {
                *size = valueLength;
                haveSize = true;
            }
        }
        if (haveTime && haveSize) break;
        at += length;
    }
    return haveTime && haveSize;
}

bool CVolumeEnumer::enumByDirIterator(const QStringList& extensions, IFileSearchCallback* callback) {
    // Walks only when open or adopt has set the drive name, and returns true either way.
    if (!m_driveName.isEmpty()) walkDrive(m_driveName.at(0), extensions, callback, kPathChars);
    return true;
}

void CVolumeEnumer::walkDrive(QChar letter, const QStringList& extensions, IFileSearchCallback* callback,
                              int maxPathChars) {
    QStringList filters;
    for (const QString& e : extensions) filters << QLatin1Char('*') + e;
    platform::walkDriveFiles(
        letter, filters,
        [&](const platform::WalkedFile& f) {
            if (callback->isStopped()) return false;
            // A file out of the size range, or whose path reaches maxPathChars, is skipped, but
            // the walk goes on; a maxPathChars of 0 or less lifts the path limit.
            if (!inSizeRange(f.size) || (maxPathChars > 0 && f.path.size() >= maxPathChars)) return true;
            FileSearchItem item;
            // The walk's milliseconds since the epoch, read as UTC, are converted by
            // kr::toFileTimeTicks.
            item.lastWriteTime = kr::toFileTimeTicks(QDateTime::fromMSecsSinceEpoch(f.mtimeMs, Qt::UTC));
            item.path = f.path;
            item.extension = f.suffix;
            callback->onFile(item);
            return true;
        },
        [callback] { return callback->isStopped(); });
}
