/*
 * Wraps POSIX calls to give Windows-style file operations on native paths. Each function converts
 * the path to UTF-8, calls stat, open, ioctl, mkdir or realpath, and reports failure as 0, -1 or
 * false, in some cases with a reason. The functions share no state and need no order of calls.
 */
#include "platform/fileinfo.h"

#include <QList>

#include <cerrno>
#include <cstdlib>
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

bool sameFile(const QString& a, const QString& b) {
    struct stat sa {}, sb {};
    if (a.isEmpty() || b.isEmpty() || stat(a.toUtf8().constData(), &sa) != 0 || stat(b.toUtf8().constData(), &sb) != 0)
        return false;
    // Inode numbers repeat across file systems, so the device must match as well.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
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
    // A file whose compression flag is already set is left untouched and counts as success.
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        err = errno;
    } else if (!(flags & FS_COMPR_FL)) {
        flags |= FS_COMPR_FL;
        if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = errno;
        // Some file systems accept the request and ignore the flag: only a flag that reads back counts.
        else if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || !(flags & FS_COMPR_FL)) err = EOPNOTSUPP;
    }
    // The descriptor is closed on every path before the result is reported; err carries the first
    // failure's errno past close().
    close(fd);
    const bool ok = err == 0;
    return ok ? true : fail(err);
}

bool createPrivateFile(const QString& nativePath) {
    if (nativePath.isEmpty()) return false;
    const QByteArray path = nativePath.toUtf8();
    // O_EXCL makes the open fail with EEXIST for any name already present, so an existing file's
    // mode and content are not touched.
    const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600);  // the umask may have taken the owner's bits too
        close(fd);
        return true;
    }
    struct stat st {};
    // Any other failure, or an existing name that stat cannot reach, gives false.
    return errno == EEXIST && stat(path.constData(), &st) == 0;
}

bool makePrivateDirs(const QString& nativePath) {
    if (nativePath.isEmpty()) return false;
    const QByteArray path = nativePath.toUtf8();
    struct stat st {};
    // An existing path ends the recursion: the result is true only when it is a folder, and its
    // mode is left as it is.
    if (stat(path.constData(), &st) == 0) return S_ISDIR(st.st_mode);
    const qsizetype slash = nativePath.lastIndexOf(QLatin1Char('/'));
    // Parents are created first, from the top down; slash > 0 stops at the root, so "/a/b"
    // recurses to "/a" and ends there.
    if (slash > 0 && !makePrivateDirs(nativePath.left(slash))) return false;
    if (mkdir(path.constData(), 0700) != 0)
        return errno == EEXIST && stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
    // mkdir's mode is reduced by the umask, so the mode is set again.
    chmod(path.constData(), 0700);
    return true;
}

bool isTrustedFile(const QString& nativePath, QString* resolved, QString* why) {
    auto refuse = [&](const QString& reason) {
        if (why) *why = reason;
        return false;
    };
    auto failed = [&](const QString& at) { return refuse(at + ": " + QString::fromLocal8Bit(strerror(errno))); };
    if (nativePath.isEmpty()) return refuse(QStringLiteral("no path"));
    // realpath fails on a missing component or a link loop, and errno then names the cause in why.
    char* real = realpath(nativePath.toUtf8().constData(), nullptr);
    if (!real) return failed(nativePath);
    const QByteArray path(real);
    free(real);
    // For "/usr/lib/x.so" the split gives empty parts, which are dropped, and one empty part is
    // put back first for the root: parts become "", "usr", "lib", "x.so", and walked grows through
    // "/", "/usr", "/usr/lib" and "/usr/lib/x.so" for the messages.
    QList<QByteArray> parts = path.split('/');
    parts.removeAll(QByteArray());
    parts.prepend(QByteArray());  // the root itself
    QByteArray walked;
    int fd = -1;
    bool ok = true;
    for (qsizetype i = 0; ok && i < parts.size(); ++i) {
        walked += i == 0 ? QByteArray("/") : (walked.size() > 1 ? "/" : "") + parts[i];
        const QString here = QString::fromUtf8(walked);
        // Each component is opened relative to its parent's descriptor with O_PATH and O_NOFOLLOW,
        // so the checks apply to the object actually reached; a link met here is opened as the
        // link itself and fails the kind check below.
        const int next = i == 0 ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                : openat(fd, parts[i].constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        // Only the newest descriptor stays open; the parent's is closed once the child is open.
        if (fd >= 0) close(fd);
        fd = next;
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            ok = failed(here);
            break;
        }
        const bool last = i == parts.size() - 1;
        // 022 tests the group and other write bits; a folder others may write passes only when
        // root owns it and it has the sticky bit.
        const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && st.st_uid == 0;
        if (st.st_uid != 0 && st.st_uid != geteuid()) ok = refuse(here + " belongs to another user");
        else if ((st.st_mode & 022) && !sticky) ok = refuse(here + " may be written by others");
        else if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) ok = refuse(here + " is not of the expected kind");
    }
    if (fd >= 0) close(fd);
    if (ok && resolved) *resolved = QString::fromUtf8(path);
    return ok;
}

int fileMode(const QString& nativePath) {
    struct stat st {};
    // lstat reports a symbolic link's own mode; 07777 keeps the permission bits together with
    // setuid, setgid and sticky.
    if (nativePath.isEmpty() || lstat(nativePath.toUtf8().constData(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
}

int openRegularFile(const QString& nativePath, bool* notRegular) {
    if (notRegular) *notRegular = false;
    if (nativePath.isEmpty()) return -1;
    // O_NONBLOCK keeps the open from waiting, as on a named pipe without a writer; O_NOCTTY keeps
    // a terminal device from becoming the controlling terminal.
    const int fd = open(nativePath.toUtf8().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // A socket cannot be opened at all; it is still a file that is not regular.
        struct stat st {};
        if (notRegular && errno == ENXIO && stat(nativePath.toUtf8().constData(), &st) == 0) *notRegular = true;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // When fstat fails, st stays zeroed, its file type is 0, and notRegular stays false.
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
