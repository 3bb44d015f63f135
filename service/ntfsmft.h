// The existence snapshot of the consistency pass: the names of every fixed volume the volume layer names "NTFS",
// read from their file tables once per pass (build), so that the question "does this indexed document still
// exist?" is answered from memory (exists). A true answer is final; a false one may only mean that the snapshot
// does not know the file (another drive type, a file made after the build, a path in another case), and the pass
// then asks the file system.
//
// Thread rules: build() runs in one thread before the parallel part of the pass; afterwards exists() may be called
// from many threads at once.
#pragma once

#include <QChar>
#include <QString>
#include <functional>
#include <map>
#include <memory>

class CVolumeRecord;

namespace platform {
class CVolumeApi;
class CVolumeHandle;
}  // namespace platform

class CNtfsMft {
public:
    // `api` (not owned, must outlive the snapshot): the volume calls; null means platform::CVolumeApi::system().
    explicit CNtfsMft(platform::CVolumeApi* api = nullptr);
    virtual ~CNtfsMft();
    CNtfsMft(const CNtfsMft&) = delete;
    CNtfsMft& operator=(const CNtfsMft&) = delete;

    // For each letter A to Z: a fixed drive whose volume opens, whose file-system name is "NTFS" (ignoring case)
    // and whose root has a file index gets a record filled by one scan of its file table (usnscan.h). A scan
    // that fails part way leaves a partial record. `stopped` (may be empty) is asked before every scan call; once
    // it returns true no further volume is read. `wanted` (may be empty: every letter) picks the letters to read.
    // With `keepVolumes` each volume read stays open with what its scan read, for takeVolume().
    void build(const std::function<bool()>& stopped = {}, const std::function<bool(QChar)>& wanted = {},
               bool keepVolumes = false);

    // True when `path` names a file of the snapshot: the record of its first character (exactly, so "c:\..." has
    // none) answers (CVolumeRecord::exists). False for a drive without a record.
    virtual bool exists(const QString& path) const;

    // The record of a drive letter, null when it has none.
    std::shared_ptr<const CVolumeRecord> record(QChar letter) const;
    // The record of a drive letter handed over once (null afterwards, or when it has none); exists() no longer
    // knows the drive. For the volume enumerator that takes over the table (CVolumeEnumer::adopt).
    std::shared_ptr<CVolumeRecord> takeRecord(QChar letter);
    int volumeCount() const { return int(m_records.size()); }

    // The open volume of a drive whose table build() read with `keepVolumes`, handed over once (null afterwards,
    // or when none was kept). The volume enumerator that takes it together with record() reads the table no
    // second time (CVolumeEnumer::adopt).
    std::unique_ptr<platform::CVolumeHandle> takeVolume(QChar letter);
    // The volume calls the snapshot was read with.
    platform::CVolumeApi* api() const { return m_api; }

private:
    std::map<QChar, std::shared_ptr<CVolumeRecord>> m_records;
    std::map<QChar, std::unique_ptr<platform::CVolumeHandle>> m_volumes;
    platform::CVolumeApi* m_api;
};
