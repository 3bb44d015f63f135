/*
 * Reads the file table of each fixed NTFS volume into a sealed CVolumeRecord keyed by drive
 * letter, and can keep the opened volume handle beside it. build() clears both maps first, so
 * records and volumes from an earlier pass are dropped. exists() sends a path to the record of its
 * first character. takeRecord() and takeVolume() move an entry out, after which the snapshot no
 * longer answers for that drive.
 */
#include "service/ntfsmft.h"

#include "platform/volumeapi.h"
#include "service/usnscan.h"
#include "service/volumerecord.h"

CNtfsMft::CNtfsMft(platform::CVolumeApi* api) : m_api(api ? api : platform::CVolumeApi::system()) {}

CNtfsMft::~CNtfsMft() = default;

void CNtfsMft::build(const std::function<bool()>& stopped, const std::function<bool(QChar)>& wanted,
                     bool keepVolumes) {
    m_records.clear();
    m_volumes.clear();
    for (char16_t c = u'A'; c <= u'Z'; ++c) {
        // Checked once per letter as well as during the scan, so a stop ends the loop before the
        // next volume is opened.
        if (stopped && stopped()) break;
        const QChar letter(c);
        if (wanted && !wanted(letter)) continue;
        if (m_api->driveType(letter) != platform::DriveType::Fixed) continue;
        std::unique_ptr<platform::CVolumeHandle> volume = m_api->openVolume(letter);
        if (!volume) continue;
        QString fsName;
        if (!m_api->volumeFileSystemName(letter, &fsName) ||
            fsName.compare(QLatin1String("NTFS"), Qt::CaseInsensitive) != 0)
            continue;
        const QString driveName = QStringLiteral("%1:").arg(letter);
        const std::uint64_t root = m_api->fileIndex(driveName + QLatin1Char('\\'));
        if (root == 0) continue;
        auto record = std::make_shared<CVolumeRecord>(driveName, root);
        // The interrupt is set only for the scan and cleared afterwards, so a volume kept for
        // takeVolume() no longer calls `stopped`.
        volume->setInterrupt(stopped);
        scanUsnRecords(
            *m_api, *volume, stopped,
            [&](const UsnRecordView& r) { record->addRecord(r.reference, r.parent, r.attributes, r.name); },
            [&](std::uint64_t entries, std::uint64_t nameUnits) { record->reserve(entries, nameUnits); });
        // Sealed even when the scan stopped or failed part way, so a partial record is still
        // stored and answers exists().
        record->seal();
        volume->setInterrupt({});
        m_records[letter] = std::move(record);
        if (keepVolumes) m_volumes[letter] = std::move(volume);
    }
}

std::unique_ptr<platform::CVolumeHandle> CNtfsMft::takeVolume(QChar letter) {
    auto it = m_volumes.find(letter);
    if (it == m_volumes.end()) return nullptr;
    std::unique_ptr<platform::CVolumeHandle> volume = std::move(it->second);
    m_volumes.erase(it);
    return volume;
}

bool CNtfsMft::exists(const QString& path) const {
    if (path.isEmpty()) return false;
    auto it = m_records.find(path.at(0));
    return it != m_records.end() && it->second->exists(path);
}

std::shared_ptr<CVolumeRecord> CNtfsMft::takeRecord(QChar letter) {
    auto it = m_records.find(letter);
    if (it == m_records.end()) return nullptr;
    std::shared_ptr<CVolumeRecord> record = std::move(it->second);
    m_records.erase(it);
    return record;
}

std::shared_ptr<const CVolumeRecord> CNtfsMft::record(QChar letter) const {
    auto it = m_records.find(letter);
    return it == m_records.end() ? nullptr : it->second;
}
