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
// Memory: the table is kept compact, one 24-byte node per folder and file in an array sorted by reference and
// every name in one block of UTF-16 units (no string, hash node or allocation per file): a drive of a million
// files costs tens of megabytes, not hundreds.
//
// Thread rules: open() fills the table; afterwards it is only read. One thread uses an enumerator at a time;
// the callback's onFile is called in that thread. enumFiles reads the file records on a team of its own: the
// volume calls' ntfsFileRecord and findFile, and the callback's isStopped, are then called from several threads.
#pragma once

#include "service/volumerecord.h"

#include <QChar>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

class IFileSearchCallback;
struct FileSearchItem;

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
    // Threads that read file records side by side, and the table nodes each takes at a time.
    static constexpr int kMaxRecordThreads = 4;
    static constexpr std::size_t kRunNodes = 2048;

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

    // What open() does, from a table already read: `volume` (taken over), the open volume of drive `letter` whose
    // file table was just read into `table` (the existence snapshot of a consistency pass). Reads the table no
    // second time, and takes over its arrays rather than copying them: `table` is left empty. On a new
    // enumerator. True when the table holds at least one file.
    bool adopt(QChar letter, std::unique_ptr<platform::CVolumeHandle> volume, CVolumeRecord& table);

    // The folder path of reference `r` with a trailing backslash ("X:\dir1\dir2\", or "X:\" for a file in the
    // root) into `buffer` (kPathChars units, zero-terminated). False, with `buffer` empty, when the chain of
    // parents does not reach the root, loops, or the path does not fit.
    bool resolvePath(std::uint64_t reference, char16_t* buffer) const;

    // Reports the files of the scanned table (see the top), in the table's order, from the calling thread; their
    // records are read by a team of up to kMaxRecordThreads threads, which ask callback->isStopped() too. Stops
    // between files once the callback reports a stop. Always true.
    bool enumFiles(IFileSearchCallback* callback, const QStringList& extensions);

    // Walks the drive's folders (see the top); stops at the next file or folder once the callback reports a stop.
    // Always true.
    bool enumByDirIterator(const QStringList& extensions, IFileSearchCallback* callback);

    // The folder walk of the drive `letter` (platform/dirwalk.h) for any enumerator: each file of a listed extension
    // (".pdf", compared ignoring case) of 5 bytes to 50 MiB whose path is shorter than `maxPathChars` characters (0:
    // any length) reaches callback->onFile as a FileSearchItem (time in FILETIME ticks, Windows path, suffix as it
    // stands). Stops at the next file or folder once the callback reports a stop. Nothing for a drive that is not
    // in the drive table or whose root cannot be read.
    static void walkDrive(QChar letter, const QStringList& extensions, IFileSearchCallback* callback, int maxPathChars);

    bool isNtfs() const { return m_ntfs; }
    const QString& driveName() const { return m_driveName; }
    std::uint64_t rootReference() const { return m_rootReference; }
    int folderCount() const { return m_folders + (m_rootReference != 0 ? 1 : 0); }  // the root included
    int fileCount() const { return int(m_nodes.size()) - m_folders; }
    // Bytes the table holds (nodes and names), for the benchmarks.
    std::size_t tableBytes() const { return m_nodes.capacity() * sizeof(Node) + m_names.capacity() * sizeof(char16_t); }

private:
    // One record of the table; the last record of a reference wins.
    using Node = VolumeEntry;
    const Node* find(std::uint64_t reference) const;
    bool prepareFile(const Node& node, const QSet<QString>& wanted, std::vector<unsigned char>& record,
                     std::vector<char16_t>& path, FileSearchItem& item) const;
    void addNode(std::uint64_t reference, std::uint64_t parent, bool folder, std::u16string_view name);
    // Orders the nodes for find() and keeps the volume; the end of open() and adopt().
    bool seal(std::unique_ptr<platform::CVolumeHandle> volume);
    std::u16string_view nameOf(const Node& n) const { return {m_names.data() + n.nameOffset, n.nameLength}; }

    bool m_ntfs = false;
    std::unique_ptr<platform::CVolumeHandle> m_volume;
    QString m_driveName;
    std::uint64_t m_rootReference = 0;
    std::vector<Node> m_nodes;      // sorted by reference once open() has returned
    std::vector<char16_t> m_names;  // every name, back to back
    int m_folders = 0;              // folder nodes (the root is not a node)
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
