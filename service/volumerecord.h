// The names of one volume's file table, kept by the existence snapshot (CNtfsMft) for one consistency pass. A path
// exists in it when, from the root (whose name is the drive name, "C:"), each folder of the path is found by its
// name (exactly, case-sensitive) among the folders of the one before, and the file by its name among the files of
// the last one.
//
// The names are kept by (parent reference, name) rather than by name alone, so that a look-up costs one step per
// folder of the path whatever the number of files on the volume that share its name (index.html, file1.pdf, ...);
// the answers are those of climbing from every file of that name through its parents. They are kept compact: one
// 24-byte entry per folder and file in an array sorted by (parent, name) and every name in one block of UTF-16
// units, no string or hash node per file.
//
// Thread rules: filled by one thread (addRecord, then seal), then only read; exists() may then run in many threads
// at once.
#pragma once

#include <QString>
#include <cstdint>
#include <string_view>
#include <vector>

// One folder or file of a volume's table, as the existence snapshot and the volume enumerator keep it: 24 bytes,
// its name in the table's block of names.
struct VolumeEntry {
    std::uint64_t reference = 0;
    std::uint64_t parent = 0;
    std::uint32_t nameOffset = 0;  // into the block of names, in UTF-16 units
    std::uint16_t nameLength = 0;
    bool folder = false;
};

class CVolumeRecord {
public:
    // `driveName` "C:"; `rootReference` the root folder's file reference.
    CVolumeRecord(const QString& driveName, std::uint64_t rootReference);

    // One record of the file table: a folder (attribute 0x10) or a file, under its parent. A record for the root
    // itself is ignored (the root keeps the drive name).
    void addRecord(std::uint64_t reference, std::uint64_t parent, std::uint32_t attributes, std::u16string_view name);
    void addRecord(std::uint64_t reference, std::uint64_t parent, std::uint32_t attributes, const QString& name) {
        addRecord(reference, parent, attributes,
                  std::u16string_view(reinterpret_cast<const char16_t*>(name.utf16()), std::size_t(name.size())));
    }
    // Makes room for `entries` more folders and files with `nameUnits` more UTF-16 units of names, so that adding
    // them neither grows the arrays by doubling nor leaves the seal a copy to make.
    void reserve(std::uint64_t entries, std::uint64_t nameUnits);
    // Orders what was added for the look-ups; exists() answers from what was added before the last seal().
    void seal();

    // True when `path` ("C:\Docs\a.pdf"; runs of '\', '|' and '/' separate names) names a file of the table: the
    // first name must be the drive name exactly and the depth must be the file's.
    bool exists(const QString& path) const;

    const QString& driveName() const { return m_driveName; }
    std::uint64_t rootReference() const { return m_rootReference; }
    // Every folder and file added, in the table's order: fn(reference, parent, folder, name).
    template <class Fn>
    void forEachEntry(Fn fn) const {
        for (const Entry& e : m_entries) fn(e.reference, e.parent, e.folder, nameOf(e));
    }
    int fileCount() const { return m_files; }
    // Hands the entries (in the table's order) and the block of names over to `entries` and `names`, and is left
    // empty: it knows no path afterwards. For the volume enumerator that takes over the table once the pass is over.
    void release(std::vector<VolumeEntry>& entries, std::vector<char16_t>& names);
    // Bytes the table holds (entries and names), for the benchmarks.
    std::size_t tableBytes() const {
        return m_entries.capacity() * sizeof(Entry) + m_names.capacity() * sizeof(char16_t);
    }

private:
    using Entry = VolumeEntry;
    std::u16string_view nameOf(const Entry& e) const { return {m_names.data() + e.nameOffset, e.nameLength}; }
    // The entries under `parent` named `name` (folders or files as `folder` says): [first, last) of m_entries.
    std::pair<std::size_t, std::size_t> range(std::uint64_t parent, bool folder, std::u16string_view name) const;

    QString m_driveName;
    std::uint64_t m_rootReference;
    std::vector<Entry> m_entries;   // sorted by (parent, folder, name) once sealed
    std::vector<char16_t> m_names;  // every name, back to back
    int m_files = 0;
};
