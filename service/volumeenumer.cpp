#include "service/volumeenumer.h"

#include <QDateTime>
#include <QSet>
#include <cstring>
#include <vector>

#include "common/sysutils.h"
#include "platform/dirwalk.h"
#include "platform/volumeapi.h"
#include "service/enumer.h"
#include "service/filesearchcallback.h"
#include "service/usnscan.h"

namespace {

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
    if (!m_api->volumeFileSystemName(letter, &fsName) ||
        fsName.compare(QLatin1String("NTFS"), Qt::CaseInsensitive) != 0)
        return false;
    m_rootReference = m_api->fileIndex(m_driveName + QLatin1Char('\\'));
    if (m_rootReference == 0) return false;  // without the root no path could be rebuilt
    m_dirNames.insert(m_rootReference, m_driveName);
    std::function<bool()> stopped;
    if (callback) stopped = [callback] { return callback->isStopped(); };
    volume->setInterrupt(stopped);
    scanUsnRecords(*m_api, *volume, stopped, [this](const UsnRecordView& r) {
        // The root keeps the drive name whatever a record says of it.
        if (r.reference == m_rootReference) return;
        m_parents.insert(r.reference, r.parent);
        if (r.attributes & platform::kFileAttributeDirectory)
            m_dirNames.insert(r.reference, r.name);
        else
            m_fileNames.insert(r.reference, r.name);
    });
    volume->setInterrupt({});
    m_volume = std::move(volume);
    m_ntfs = !m_fileNames.isEmpty();
    return m_ntfs;
}

// Climbs from the reference through its parents, putting each folder's name in front. Unlike a plain climb it
// refuses a chain that misses the root or loops, so that no file is ever reported under a made-up path.
bool CVolumeEnumer::resolvePath(std::uint64_t reference, char16_t* buffer) const {
    buffer[0] = 0;
    QString accumulated;
    std::uint64_t current = reference;
    for (int level = 0;; ++level) {
        if (level > kMaxLevels) return false;
        auto parent = m_parents.constFind(current);
        if (parent == m_parents.cend()) return false;
        auto name = m_dirNames.constFind(*parent);
        if (name == m_dirNames.cend()) return false;
        QString path = *name;
        if (!path.endsWith(QLatin1Char('\\'))) path += QLatin1Char('\\');
        path += accumulated;
        if (path.size() >= kPathChars) return false;
        accumulated = path;
        current = *parent;
        if (current == m_rootReference) break;
    }
    std::memcpy(buffer, accumulated.utf16(), size_t(accumulated.size()) * 2);
    buffer[accumulated.size()] = 0;
    return buffer[0] != 0;
}

bool CVolumeEnumer::enumFiles(IFileSearchCallback* callback, const QStringList& extensions) {
    const QHash<std::uint64_t, QString> files = m_fileNames;
    QSet<QString> wanted;
    for (const QString& e : extensions) wanted.insert(e.toLower());
    std::vector<unsigned char> record(kRecordBufferSize);
    std::vector<char16_t> path(kPathChars);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (callback->isStopped()) break;
        const QString& name = it.value();
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot < 0 || name.startsWith(QLatin1Char('~'))) continue;
        const QString extension = name.mid(dot);
        if (!wanted.contains(extension.toLower())) continue;
        if (!resolvePath(it.key(), path.data())) continue;
        if (!kr::appendPathW(reinterpret_cast<const char16_t*>(name.utf16()), path.data())) continue;
        FileSearchItem item;
        item.path = QString::fromUtf16(path.data());
        item.extension = extension.mid(1);
        std::uint64_t size = 0;
        std::int64_t time = 0;
        if (m_volume &&
            readMftFileRecord(it.key(), record.data(), &size, *m_volume, kRecordBufferSize, &time, *m_api)) {
            if (!inSizeRange(size)) continue;
            item.lastWriteTime = time;
        } else {
            platform::FindData found;
            if (!m_api->findFile(item.path, &found)) continue;
            if (!inSizeRange((std::uint64_t(found.fileSizeHigh) << 32) | found.fileSizeLow)) continue;
            item.lastWriteTime = found.lastWriteTime;
        }
        callback->onFile(item);
    }
    return true;
}

bool readMftFileRecord(std::uint64_t reference, unsigned char* buffer, std::uint64_t* size,
                       platform::CVolumeHandle& volume, std::uint32_t bufferSize, std::int64_t* time,
                       platform::CVolumeApi& api) {
    std::uint32_t returned = 0;
    if (!api.ntfsFileRecord(volume, reference, buffer, bufferSize, &returned)) return false;
    if (returned > bufferSize) returned = bufferSize;
    if (returned < kRequestHeader + kRecFirstAttribute + 2) return false;
    const unsigned char* rec = buffer + kRequestHeader;
    const std::uint32_t end = returned - kRequestHeader;
    bool haveTime = false, haveSize = false;
    for (std::uint32_t at = platform::readField<std::uint16_t>(rec + kRecFirstAttribute); at + 8 <= end;) {
        const unsigned char* a = rec + at;
        const std::uint32_t type = platform::readField<std::uint32_t>(a + kAttrType);
        if (type == platform::kAttributeEnd) break;
        const std::uint32_t length = platform::readField<std::uint32_t>(a + kAttrLength);
        if (length == 0 || length > end - at) break;
        const bool nonResident = length > kAttrNonResident && a[kAttrNonResident] != 0;
        const std::uint32_t valueLength = length >= 24 ? platform::readField<std::uint32_t>(a + kAttrValueLength) : 0;
        const std::uint32_t valueOffset = length >= 24 ? platform::readField<std::uint16_t>(a + kAttrValueOffset) : 0;
        // Reads a 64-bit field of a resident value, when the value holds it.
        auto valueField = [&](std::uint32_t offset, std::uint64_t* out) {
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
    QStringList filters;
    for (const QString& e : extensions) filters << QLatin1Char('*') + e;
    if (m_driveName.isEmpty()) return true;
    platform::walkDriveFiles(
        m_driveName.at(0), filters,
        [&](const platform::WalkedFile& f) {
            if (callback->isStopped()) return false;
            if (!inSizeRange(f.size) || f.path.size() >= kPathChars) return true;
            FileSearchItem item;
            item.lastWriteTime = kr::toFileTimeTicks(QDateTime::fromMSecsSinceEpoch(f.mtimeMs, Qt::UTC));
            item.path = f.path;
            item.extension = f.suffix;
            callback->onFile(item);
            return true;
        },
        [callback] { return callback->isStopped(); });
    return true;
}
