// The names of one volume's file table, kept by the existence snapshot (CNtfsMft) for one consistency pass. A path
// exists in it when, from the root (whose name is the drive name, "C:"), each folder of the path is found by its
// name (exactly, case-sensitive) among the folders of the one before, and the file by its name among the files of
// the last one.
//
// The names are kept by (parent reference, name) rather than by name alone, so that a look-up costs one step per
// folder of the path whatever the number of files on the volume that share its name (index.html, file1.pdf, ...);
// the answers are those of climbing from every file of that name through its parents.
//
// Thread rules: filled by one thread (addRecord), then only read; exists() may then run in many threads at once.
#pragma once

#include <QMultiHash>
#include <QSet>
#include <QString>
#include <cstdint>
#include <utility>

class CVolumeRecord {
public:
    // `driveName` "C:"; `rootReference` the root folder's file reference.
    CVolumeRecord(const QString& driveName, std::uint64_t rootReference);

    // One record of the file table: a folder (attribute 0x10) or a file, under its parent. A record for the root
    // itself is ignored (the root keeps the drive name).
    void addRecord(std::uint64_t reference, std::uint64_t parent, std::uint32_t attributes, const QString& name);

    // True when `path` ("C:\Docs\a.pdf"; runs of '\', '|' and '/' separate names) names a file of the table: the
    // first name must be the drive name exactly and the depth must be the file's.
    bool exists(const QString& path) const;

    const QString& driveName() const { return m_driveName; }
    int fileCount() const { return int(m_files.size()); }

private:
    using Key = std::pair<std::uint64_t, QString>;  // parent reference, name

    QString m_driveName;
    std::uint64_t m_rootReference;
    QMultiHash<Key, std::uint64_t> m_folders;  // the folders under each parent, by name
    QSet<Key> m_files;                         // the files under each parent, by name
};
