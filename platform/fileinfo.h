// File attributes the system reads or sets through the Windows volume: the file index and compression.
#pragma once

#include <QString>
#include <cstdint>

namespace platform {

// The file's index on its volume: the inode number of the native path (files and folders alike, symbolic links
// followed). 0 when the path cannot be reached.
std::uint64_t fileIndex(const QString& nativePath);

// Opens the file read-write, creating it empty when missing, and asks the file system to compress it (the inode
// flag FS_COMPR_FL). False when the file cannot be opened or the file system does not compress (most Linux file
// systems; btrfs does). `error` (optional) receives the reason.
bool setFileCompressed(const QString& nativePath, QString* error = nullptr);

}  // namespace platform
