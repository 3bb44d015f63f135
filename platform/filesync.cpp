/*
 * Helpers for durable file moves: syncFile and syncFolder open a path read-only and fsync it, and
 * replaceFile renames it with rename(2).
 */
#include "platform/filesync.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

bool syncPath(const QString& path, int flags) {
    int fd;
    do {
        fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // The descriptor is closed whether or not fsync succeeded; only the fsync result is returned.
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool syncFile(const QString& path) { return syncPath(path, O_RDONLY); }

bool syncFolder(const QString& path) { return syncPath(path, O_RDONLY | O_DIRECTORY); }

bool replaceFile(const QString& from, const QString& to) {
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

}  // namespace platform
