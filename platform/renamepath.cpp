#include "platform/renamepath.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace platform {

RenameResult renamePath(const QString& from, const QString& to) {
    const QByteArray src = QFile::encodeName(from), dst = QFile::encodeName(to);
    if (src.isEmpty() || dst.isEmpty()) return RenameResult::Failed;
    int rc = renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace flag: look first. The gap between the look and the rename is the
        // best such a file system allows.
        struct stat st;
        if (lstat(dst.constData(), &st) == 0) return RenameResult::TargetTaken;
        rc = rename(src.constData(), dst.constData());
    }
    if (rc == 0) return RenameResult::Renamed;
    if (errno == EEXIST || errno == ENOTEMPTY) return RenameResult::TargetTaken;
    if (errno == EXDEV) return RenameResult::CrossDevice;
    return RenameResult::Failed;
}

}  // namespace platform
