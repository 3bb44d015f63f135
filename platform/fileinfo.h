// File attributes the system reads or sets through the Windows volume: the file index and compression.
#pragma once

#include <QString>
#include <cstdint>

namespace platform {

// The file's index on its volume: the inode number of the native path (files and folders alike, symbolic links
// followed). 0 when the path cannot be reached.
std::uint64_t fileIndex(const QString& nativePath);

// True when both paths reach the same file or folder (same device and inode, symbolic links followed): a bind
// mount, a case-insensitive file system or a hard link can give one file two names. False when either cannot be
// reached.
bool sameFile(const QString& a, const QString& b);

// Opens the file read-write, creating it empty when missing, and asks the file system to compress it (the inode
// flag FS_COMPR_FL). False when the file cannot be opened or the file system does not compress (most Linux file
// systems; btrfs does). `error` (optional) receives the reason.
bool setFileCompressed(const QString& nativePath, QString* error = nullptr);

// Opens a regular file for reading without ever waiting: the open itself does not block (a named pipe without a
// writer, a device), and what was opened is checked on the descriptor, so nothing can be swapped in between. Returns
// the descriptor (close-on-exec; the caller owns it), or -1 when the file cannot be opened or is not a regular file
// (then `notRegular`, when given, is set: a pipe, socket, device or folder).
int openRegularFile(const QString& nativePath, bool* notRegular = nullptr);

// Creates the file empty with mode 0600 (whatever the umask) when it does not exist yet; an existing file is left as
// it is. True when the file exists afterwards. Files that hold the user's documents are created this way, so that
// files the system derives from them (SQLite's -wal, -shm and journal files take the database's mode) are private
// too.
bool createPrivateFile(const QString& nativePath);

// Creates the folder and any missing parents, each one it creates with mode 0700 (whatever the umask); folders that
// exist are left as they are. True when the folder exists afterwards.
bool makePrivateDirs(const QString& nativePath);

// Whether code may be loaded from `nativePath`: the path is resolved (symbolic links followed) and then every
// component of the resolved path, from the root down, is opened without following links and checked: each belongs
// to root or to this process's user, and no other user may write it. A folder that others may write passes only
// when it is root's and has the sticky bit (as /tmp): no one else may rename or remove what lies in it. The last
// component must be a regular file. True with `resolved` set to the resolved path; false with `why` saying which
// component was refused.
bool isTrustedFile(const QString& nativePath, QString* resolved, QString* why);

// Mode bits (the lower 12) of a file or folder, symbolic links not followed; -1 when it cannot be read.
int fileMode(const QString& nativePath);

}  // namespace platform
