/*
 * Single-instance locks. tryAcquire turns a name into a path with namedObjectPath, then
 * tryAcquireFile opens that file and attempts a non-blocking exclusive flock. On success the
 * descriptor stays in m_fd until release() or the destructor closes it.
 */
#include "platform/instancelock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/paths.h"

namespace platform {

CInstanceLock::~CInstanceLock() { release(); }

CInstanceLock::Result CInstanceLock::tryAcquire(const QString& name) {
    const QString path = namedObjectPath(name, QStringLiteral(".lock"));
    if (path.isEmpty()) {
        release();
        m_error = QStringLiteral("no private runtime folder for the lock");
        return Result::Failed;
    }
    return tryAcquireFile(path);
}

CInstanceLock::Result CInstanceLock::tryAcquireFile(const QString& lockFilePath) {
    // This object's previous lock is dropped first; otherwise a second open file of the same path
    // would conflict with it and report HeldElsewhere.
    release();
    m_error.clear();
    const QByteArray path = lockFilePath.toUtf8();
    // O_NOFOLLOW: a symbolic link in place of the lock file is refused rather than followed.
    int fd;
    // Without O_EXCL, an existing file is reused; mode 0600 applies only when the file is created.
    do fd = open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        m_error = QString::fromLocal8Bit(strerror(err));
        // EACCES or EPERM means the file exists but may not be opened by this user, for example a
        // mode-0600 file owned by another user.
        return err == EACCES || err == EPERM ? Result::AccessDenied : Result::Failed;
    }
    int rc;
    do rc = flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        // On failure the descriptor is closed at once, and m_fd remains -1.
        close(fd);
        m_error = QString::fromLocal8Bit(strerror(err));
        // With LOCK_NB, EWOULDBLOCK means another open file holds the lock.
        return err == EWOULDBLOCK ? Result::HeldElsewhere : Result::Failed;
    }
    m_fd = fd;
    return Result::Acquired;
}

void CInstanceLock::release() {
    if (m_fd >= 0) close(m_fd);  // closing the only descriptor of the open file drops the flock
    m_fd = -1;
}

}  // namespace platform
