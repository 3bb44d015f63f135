// The names of one volume's file table, kept by the existence snapshot (CNtfsMft) for one consistency pass: the
// folders by file reference, each file and folder's parent, and the files by name (one name may stand for many
// files). A path exists in it when one of the files of its name climbs through folders named exactly as the path
// says (case-sensitive) to the root, whose name is the drive name ("C:").
//
// Thread rules: filled by one thread (addRecord), then only read; exists() may then run in many threads at once.
#pragma once

#include <QHash>
#include <QMultiHash>
#include <QString>
#include <cstdint>

class CVolumeRecord {
public:
    // `driveName` "C:"; `rootReference` the root folder's file reference, entered among the folders under the
    // drive name.
    CVolumeRecord(const QString& driveName, std::uint64_t rootReference);

    // One record of the file table: its parent, and its name among the folders (attribute 0x10) or the files.
    // A record for the root itself is ignored (the root keeps the drive name).
    void addRecord(std::uint64_t reference, std::uint64_t parent, std::uint32_t attributes, const QString& name);

    // True when `path` ("C:\Docs\a.pdf"; runs of '\', '|' and '/' separate names) names a file of the table: the
    // first name must be the drive name exactly and the depth must be the file's.
    bool exists(const QString& path) const;

    const QString& driveName() const { return m_driveName; }
    int fileCount() const { return int(m_filesByName.size()); }

private:
    QString m_driveName;
    std::uint64_t m_rootReference;
    QHash<std::uint64_t, QString> m_dirNames;
    QHash<std::uint64_t, std::uint64_t> m_parents;
    QMultiHash<QString, std::uint64_t> m_filesByName;
};
