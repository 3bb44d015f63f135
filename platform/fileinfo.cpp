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
    const int fd = open(nativePath.toUtf8().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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

}  // namespace platform
