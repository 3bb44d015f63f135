/*
 * Lists one folder through a descriptor and fstatat, filtering names on their raw bytes before
 * decoding. It returns whether readdir reached the end without an error; entries already collected
 * are kept either way.
 */
#include "platform/dirlist.h"

#include <QFile>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"

namespace platform {

bool listDirectory(const QString& nativeDir, QList<DirEntry>* entries, int* skipped) {
    entries->clear();
    if (skipped) *skipped = 0;
    const int fd = open(QFile::encodeName(nativeDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    for (;;) {
        // errno is reset before each readdir, because a null return means the end only when errno
        // stays 0; that difference becomes the return value.
        errno = 0;
        dirent* e = readdir(dir);
        if (!e) break;
        const QByteArray raw(e->d_name);
        if (raw == "." || raw == "..") continue;
        if (!isWindowsCompatibleName(raw)) {
            if (skipped) ++*skipped;
            continue;
        }
        struct stat st {};
        // The link itself is described, not its target. An entry removed between readdir and
        // fstatat fails here and is skipped.
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        DirEntry d;
        d.name = QString::fromUtf8(raw);
        d.isSymLink = S_ISLNK(st.st_mode);
        d.isDir = S_ISDIR(st.st_mode);
        d.size = S_ISREG(st.st_mode) ? std::uint64_t(st.st_size) : 0;
        // Seconds and nanoseconds become milliseconds: tv_sec 10 with tv_nsec 250000000 gives
        // 10250.
        d.mtimeMs = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        d.inode = std::uint64_t(st.st_ino);
        entries->append(d);
    }
    const bool complete = errno == 0;
    closedir(dir);
    return complete;
}

}  // namespace platform
