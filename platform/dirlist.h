// Listing a folder the way the system's enumerators need it: raw names checked before they are decoded, so that a
// name that cannot stand in a Windows path (a '\' in it, bytes that are not UTF-8) is skipped instead of turning
// into a path that names another file or none.
#pragma once

#include <QList>
#include <QString>
#include <cstdint>

namespace platform {

struct DirEntry {
    QString name;               // the entry's name (never "." or "..")
    bool isDir = false;         // a folder (a symbolic link is never reported as one)
    bool isSymLink = false;
    std::uint64_t size = 0;     // bytes, for files
    std::int64_t mtimeMs = 0;   // last modification, milliseconds since 1970-01-01 UTC
    std::uint64_t inode = 0;    // the entry's file index on its volume
};

// Lists the entries of `nativeDir` (symbolic links are not followed). Entries whose names cannot be part of a
// Windows path are left out and counted in `*skipped` (optional); entries that vanish while listed are left out.
// False when the folder cannot be opened or read.
bool listDirectory(const QString& nativeDir, QList<DirEntry>* entries, int* skipped = nullptr);

}  // namespace platform
