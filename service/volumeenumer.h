// The files of one drive for the full enumeration (CEnumer). On a volume the volume layer names "NTFS",
// open() reads the whole file table in one sequential scan of the change-journal enumeration and keeps, per file
// reference, the names of folders and files and each one's parent; enumFiles() then rebuilds the full path of
// every file of an indexed extension from its chain of parents, takes size and time from the file's record (or,
// when the record cannot be read, from a find-file look-up) and reports each file of 5 bytes to 50 MiB to the
// callback. Any other drive is walked folder by folder (enumByDirIterator).
//
// What each path reports:
//   file table: names with a dot, not starting with "~", whose extension (from the last dot) is in the list
//     (ignoring case); hidden files included. A file whose chain of parents does not reach the root (an orphan),
//     loops, or climbs more than kMaxLevels folders is skipped, as is one whose path does not fit kPathChars
//     (terminator included): a path is never reported cut.
//   walk: files whose names end in ".<extension>" (ignoring case), no links, no hidden (dot) names or folders,
//     one file system; "~" names included; paths that do not fit are skipped the same way.
//
// Thread rules: open() fills the maps; afterwards they are only read. One thread uses an enumerator at a time;
// the callback's onFile is called in that thread.
#pragma once

#include <QChar>
#include <QHash>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

class IFileSearchCallback;

namespace platform {
class CVolumeApi;
class CVolumeHandle;
}  // namespace platform

class CVolumeEnumer {
public:
    // Path buffer size in UTF-16 units, terminator included.
    static constexpr int kPathChars = 2048;
    // Most folders a path is climbed through before the chain counts as a loop.
    static constexpr int kMaxLevels = 1024;
    // Bytes of the file-record buffer.
    static constexpr std::uint32_t kRecordBufferSize = 0x10000;

    // `api` (not owned, must outlive the enumerator): the volume calls; null means platform::CVolumeApi::system().
    explicit CVolumeEnumer(platform::CVolumeApi* api = nullptr);
    ~CVolumeEnumer();  // closes the volume handle
    CVolumeEnumer(const CVolumeEnumer&) = delete;
    CVolumeEnumer& operator=(const CVolumeEnumer&) = delete;

    // Drive name := "X:". Opens the volume; when its file-system name is "NTFS" (ignoring case), enters the root's
    // reference (its file index) under the drive name among the folders and scans the file table (usnscan.h). The
    // scan ends early, with what it has read, when a call fails or `callback` (optional) reports a stop (asked
    // before each call, and between folders of the emulation's walk). True when the volume opened as NTFS and the
    // scan found at least one file; the handle is then kept. False otherwise (walk the drive instead).
    bool open(QChar letter, IFileSearchCallback* callback = nullptr);

    // The folder path of reference `r` with a trailing backslash ("X:\dir1\dir2\", or "X:\" for a file in the
    // root) into `buffer` (kPathChars units, zero-terminated). False, with `buffer` empty, when the chain of
    // parents does not reach the root, loops, or the path does not fit.
    bool resolvePath(std::uint64_t reference, char16_t* buffer) const;

    // Reports the files of the scanned table (see the top); stops between files once the callback reports a
    // stop. Always true.
    bool enumFiles(IFileSearchCallback* callback, const QStringList& extensions);

    // Walks the drive's folders (see the top); stops at the next file or folder once the callback reports a stop.
    // Always true.
    bool enumByDirIterator(const QStringList& extensions, IFileSearchCallback* callback);

    bool isNtfs() const { return m_ntfs; }
    const QString& driveName() const { return m_driveName; }
    std::uint64_t rootReference() const { return m_rootReference; }
    int folderCount() const { return int(m_dirNames.size()); }
    int fileCount() const { return int(m_fileNames.size()); }

private:
    bool m_ntfs = false;
    std::unique_ptr<platform::CVolumeHandle> m_volume;
    QString m_driveName;
    std::uint64_t m_rootReference = 0;
    QHash<std::uint64_t, QString> m_dirNames;
    QHash<std::uint64_t, QString> m_fileNames;
    QHash<std::uint64_t, std::uint64_t> m_parents;
    platform::CVolumeApi* m_api;
};

// Reads the file record of `reference` into `buffer` (`bufferSize` bytes) and walks its attributes until both a
// time (last write of $STANDARD_INFORMATION) and a size are known: the first that gives one of $FILE_NAME (real
// size, else allocated size, when not 0) and $DATA (non-resident data size, or the resident value length) wins.
// The walk never leaves the returned bytes. True when both were found; they are then in `*size` and `*time`
// (FILETIME).
bool readMftFileRecord(std::uint64_t reference, unsigned char* buffer, std::uint64_t* size,
                       platform::CVolumeHandle& volume, std::uint32_t bufferSize, std::int64_t* time,
                       platform::CVolumeApi& api);
