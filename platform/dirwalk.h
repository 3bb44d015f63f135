// The recursive folder walk of the enumerators that do not read a file table (drives that are not NTFS, and the
// network drives of KRIHelper): the files under a drive's root whose names end in one of the wanted extensions.
//
// What it lists: regular files only; no symbolic link is listed or followed; names with a leading dot, and
// everything in folders with a leading dot, are hidden and left out; the walk stays on the root's file system and
// lists each folder once (a folder met again through a bind mount of that file system is left out);
// a name that cannot stand in a Windows path ('\' in it, bytes that are not UTF-8) is left out with its
// subtree; folders that cannot be read are skipped. Paths come out in Windows form ("D:\dir\a.pdf").
#pragma once

#include <QChar>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

namespace platform {

struct WalkedFile {
    QString path;  // Windows form
    QString fileName;
    QString suffix;            // after the name's last dot, as it stands, without the dot
    std::uint64_t size = 0;    // bytes
    std::int64_t mtimeMs = 0;  // last modification, milliseconds since 1970-01-01 UTC
};

// Walks the drive `letter` of the drive table. `nameFilters` are "*" followed by a literal tail (".pdf"); a name
// is listed when it ends with one of the tails, compared ignoring case. `onFile` is called for each listed file,
// in the calling thread; when it returns false the walk ends at once. `interrupted` (may be empty) is asked before
// each folder is listed, so that a walk through folders without a wanted file can be ended too; true ends the
// walk. False when the letter is not in the drive table or its root cannot be read; true otherwise (also when
// ended early).
bool walkDriveFiles(QChar letter, const QStringList& nameFilters, const std::function<bool(const WalkedFile&)>& onFile,
                    const std::function<bool()>& interrupted = {});

}  // namespace platform
