// A snapshot of one volume's folders and files taken by a walk of its root, the stand-in for a volume's file table:
// one entry per folder and per name of a regular file under the root (not the root itself), each with its file
// reference (the inode number stat reports; see below for a file's further names), its folder's reference, Windows
// attributes and name. The change-journal
// enumeration and the file-record look-up of the Linux volume layer (platform/linuxvolumeapi.h) read it.
//
// What the walk takes: it never follows a symbolic link and never leaves the root's file system (a folder mounted
// from elsewhere is left out with everything under it); symbolic links, fifos, sockets and devices are left out;
// a file with several hard links is taken under each of its names: the first name the walk meets has the inode
// number as its reference, the n-th further one the inode number plus n << kLinkShift (inodeOf gives the inode
// back); a name that cannot stand
// in a Windows path ('\' in it, bytes that are not UTF-8) is left out with its subtree; a folder met a second time
// (a bind mount of a folder of the same file system) is left out the second time; nothing deeper than
// kMaxDepth folders below the root is taken (such a path is longer than any path the system handles).
// The walk costs what a listing of every folder costs: an entry's type and inode number come from the listing
// itself, and only a folder holding a mount point (or a file system whose listings give no type) has its entries
// looked up one by one.
//
// Not thread-safe while take() runs; once taken, the snapshot is only read and may be read from several threads.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

namespace platform {

class CVolumeSnapshot {
public:
    static constexpr int kMaxDepth = 1024;
    // Most threads that walk the folders side by side.
    static constexpr int kMaxWalkThreads = 4;
    // Where a further name of a hard-linked file numbers itself in its reference; the bits below are the inode's.
    static constexpr int kLinkShift = 48;
    static constexpr std::uint64_t kInodeMask = (std::uint64_t(1) << kLinkShift) - 1;
    // The inode number of a reference.
    static std::uint64_t inodeOf(std::uint64_t reference);

    struct Entry {
        std::uint64_t reference = 0;
        std::uint64_t parent = 0;
        std::uint32_t nameOffset = 0;  // into the name pool, in UTF-16 units
        std::uint16_t nameLength = 0;  // UTF-16 units
        std::uint16_t attributes = 0;  // 0x10 folder or 0x20 file, plus 0x02 for a name with a leading dot
    };  // 24 bytes: a drive of a million files keeps 24 MB of entries besides its names

    // Walks the folder `nativeRoot` (an open descriptor of it: `rootFd`, not owned), on up to kMaxWalkThreads
    // threads. `interrupted` is asked between folders, by one of those threads at a time; when it returns true the
    // walk ends and take() returns false, leaving the snapshot empty.
    // False also when the root cannot be read. Replaces an earlier snapshot.
    bool take(int rootFd, const std::function<bool()>& interrupted);

    bool isTaken() const { return m_taken; }
    std::uint64_t rootReference() const { return m_rootReference; }
    // Entries in ascending reference order.
    const std::vector<Entry>& entries() const { return m_entries; }
    const char16_t* name(const Entry& e) const { return m_names.data() + e.nameOffset; }
    // UTF-16 units of all the names.
    std::size_t nameUnits() const { return m_names.size(); }
    // Index of the first entry whose reference is >= `reference`; entries().size() when none is.
    std::size_t lowerBound(std::uint64_t reference) const;
    // The entry of `reference`, null when the snapshot has none.
    const Entry* find(std::uint64_t reference) const;
    // The native path of an entry relative to the root, its names joined by '/' (UTF-8). Empty when its chain of
    // folders does not reach the root within kMaxDepth steps.
    QByteArray relativePath(const Entry& e) const;

private:
    struct Walk;
    struct Part;
    void serveQueue(Walk& w, Part& part);
    bool walk(int dirFd, std::uint64_t dirReference, int depth, Walk& w, Part& part);
    bool numberFurtherNames();

    bool m_taken = false;
    std::uint64_t m_rootReference = 0;
    std::uint64_t m_device = 0;
    std::vector<Entry> m_entries;
    std::vector<char16_t> m_names;
};

}  // namespace platform
