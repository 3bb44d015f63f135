#include "platform/fileinfo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::uint64_t fileIndex(const QString& nativePath) {
    if (nativePath.isEmpty()) return 0;
    struct stat st {};
    if (stat(nativePath.toUtf8().constData(), &st) != 0) return 0;
    return std::uint64_t(st.st_ino);
}

bool setFileCompressed(const QString& nativePath, QString* error) {
    auto fail = [&](int err) {
        if (error) *error = QString::fromLocal8Bit(strerror(err));
        return false;
    };
    if (nativePath.isEmpty()) return fail(ENOENT);
    const int fd = open(nativePath.toUtf8().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errno);
    int flags = 0, err = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        err = errno;
    } else if (!(flags & FS_COMPR_FL)) {
        flags |= FS_COMPR_FL;
        if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = errno;
        // Some file systems accept the request and ignore the flag: only a flag that reads back counts.
        else if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || !(flags & FS_COMPR_FL)) err = EOPNOTSUPP;
    }
    close(fd);
    const bool ok = err == 0;
    return ok ? true : fail(err);
}

int openRegularFile(const QString& nativePath, bool* notRegular) {
    if (notRegular) *notRegular = false;
    if (nativePath.isEmpty()) return -1;
    const int fd = open(nativePath.toUtf8().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // A socket cannot be opened at all; it is still a file that is not regular.
        struct stat st {};
        if (notRegular && errno == ENXIO && stat(nativePath.toUtf8().constData(), &st) == 0) *notRegular = true;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (notRegular && (st.st_mode & S_IFMT) != 0) *notRegular = true;
        close(fd);
        return -1;
    }
    // Reads of a regular file never wait for a writer; back to blocking reads as any other file has.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace platform
