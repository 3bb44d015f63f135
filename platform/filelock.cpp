/*
 * Cross-process locks built on flock() over per-user lock files. open() or openNamed() records the
 * path, and openFile() creates the file or opens and checks an existing one. lock() takes the
 * flock and then confirms that the open file is still the one at the path, reopening whenever a
 * holder removed it through removeLocked(). runtimeDir() picks a folder private to the user and
 * records each refused candidate in a mutex-guarded static list, which refusedRuntimeDirs() copies
 * out. A lock call needs an open file first, otherwise it fails with "not open".
 */
#include "platform/filelock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <mutex>

#include "platform/serviceregistry.h"

namespace platform {

namespace {

QString errnoText(int err) { return QString::fromLocal8Bit(strerror(err)); }

// Makes `dir` (mode 0700) when missing; true when it is then a folder of this user, private to it.
bool ensurePrivateDir(const QString& dir) {
    const QByteArray native = QFile::encodeName(dir);
    // EEXIST is accepted so that an existing folder goes on to the checks below; any other mkdir
    // failure, such as a missing parent or no permission, gives false.
    if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat rather than stat, so a symbolic link at `dir` is seen as a link and refused by S_ISDIR
    // instead of being followed.
    if (lstat(native.constData(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    // The mask 077 keeps the group and other bits: mode 0755 gives 055, which is nonzero, so chmod
    // back to 0700 is tried and its success decides the result.
    return (st.st_mode & 077) == 0 || chmod(native.constData(), 0700) == 0;
}

std::mutex& refusedLock() {
    static std::mutex lock;
    return lock;
}

QStringList& refusedDirs() {  // guarded by refusedLock()
    static QStringList dirs;
    return dirs;
}

void noteRefused(const QString& dir) {
    std::lock_guard lock(refusedLock());
    // Duplicates are skipped, so a folder refused on every runtimeDir() call is listed once.
    if (!refusedDirs().contains(dir)) refusedDirs() << dir;
}

}  // namespace

CFileLock::~CFileLock() { close(); }

bool CFileLock::open(const QString& path) {
    // Closing first means a failed open leaves no earlier file open, and isOpen() is false.
    close();
    m_error.clear();
    m_path = path;
    return openFile();
}

bool CFileLock::openFile() {
    const QByteArray native = QFile::encodeName(m_path);
    for (;;) {
        // With O_EXCL, success means this call created the file, so its mode may be fixed;
        // O_NOFOLLOW refuses a symbolic link as the last path component.
        m_fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd >= 0) {
            fchmod(m_fd, 0600);  // the umask may have taken the owner's bits too
            return true;
        }
        // Any error other than EEXIST ends the loop with m_fd below zero.
        if (errno != EEXIST) break;
        m_fd = ::open(native.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        // ENOENT here means the file vanished between the two opens, so the loop tries to create
        // it again.
        if (m_fd >= 0 || errno != ENOENT) break;  // removed in between: create it
    }
    if (m_fd < 0) {
        m_error = errnoText(errno);
        return false;
    }
    struct stat st {};
    // Only an existing file reaches this check, because a created one returned above. Mode 0644
    // gives 0644 & 077 = 044, so it is refused, as is a file owned by another uid.
    if (fstat(m_fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        m_error = QStringLiteral("refused: the lock file belongs to another user or is open to others");
        close();
        return false;
    }
    return true;
}

bool CFileLock::openNamed(const QString& name) {
    const QString path = namedPath(name);
    // An empty path means runtimeDir() found no usable folder; close() ensures no earlier file
    // stays open.
    if (path.isEmpty()) {
        close();
        m_error = QStringLiteral("no runtime folder");
        return false;
    }
    return open(path);
}

void CFileLock::close() {
    if (m_fd >= 0) ::close(m_fd);
    // Resetting to -1 lets close() run twice, as it does when the destructor follows an explicit
    // close.
    m_fd = -1;
}

bool CFileLock::lock(int op, bool wait) {
    if (m_fd < 0) {
        m_error = QStringLiteral("not open");
        return false;
    }
    // LOCK_NB makes flock fail with EWOULDBLOCK instead of blocking; `op` keeps it across the
    // reopen loop below.
    if (!wait) op |= LOCK_NB;
    for (;;) {
        int rc;
        // EINTR is retried, so a signal during a blocking wait is not reported as a failure.
        do rc = flock(m_fd, op);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            m_error = errnoText(errno);
            return false;
        }
        if (stillAtPath()) return true;
        // The holder before removed the file: the lock of a removed file excludes nobody. Take the file now there.
        ::close(m_fd);
        m_fd = -1;
        // Closing dropped the stale lock. openFile() opens or creates the file now at the path,
        // and the loop locks that file with the same op. On failure m_fd is -1 and m_error is set.
        if (!openFile()) return false;
    }
}

bool CFileLock::stillAtPath() const {
    struct stat open {}, named {};
    if (fstat(m_fd, &open) != 0) return false;
    // If the name is gone (ENOENT) or fstat fails, the result is false, so lock() reopens, which
    // creates the file anew.
    if (lstat(QFile::encodeName(m_path).constData(), &named) != 0) return false;
    // Device and inode identify the file; the same path with a different inode means the file was
    // replaced after it was opened.
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool CFileLock::removeLocked() {
    if (m_fd < 0 || m_path.isEmpty()) return false;
    // unlink removes only the name. This descriptor and its lock stay valid until close, and
    // waiters holding the old file then find stillAtPath() false.
    return unlink(QFile::encodeName(m_path).constData()) == 0;
}

bool CFileLock::lockExclusive(bool wait) { return lock(LOCK_EX, wait); }
bool CFileLock::lockShared(bool wait) { return lock(LOCK_SH, wait); }
void CFileLock::unlock() {
    // The file stays open, so the object can lock again without reopening.
    if (m_fd >= 0) flock(m_fd, LOCK_UN);
}

QString CFileLock::runtimeDir() {
    const QString xdg = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    // The runtime folder is used only when the variable is set and the folder exists; otherwise,
    // or when the folder is refused, the /tmp candidate follows.
    if (!xdg.isEmpty() && QDir(xdg).exists()) {
        const QString dir = QDir::cleanPath(xdg) + "/koriva";
        if (ensurePrivateDir(dir)) return dir;
        noteRefused(dir);
    }
    // The uid makes the name per user; uid 1000 gives a folder name ending in -1000.
    const QString dir = QStringLiteral("/tmp/koriva-%1").arg(getuid());
    if (ensurePrivateDir(dir)) return dir;
    // Another user may have made the shared name first: the user's own state folder serves instead.
    noteRefused(dir);
    QString state = QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"));
    // A relative or unset XDG_STATE_HOME is replaced by ~/.local/state, since XDG base directory
    // paths must be absolute.
    if (!state.startsWith(QLatin1Char('/'))) state = QDir::homePath() + QStringLiteral("/.local/state");
    const QString own = QDir::cleanPath(state) + QStringLiteral("/koriva/run");
    // Both calls must succeed; ensurePrivateDir() still checks owner and mode. An empty result
    // makes namedPath() and openNamed() fail.
    return makePrivateDir(own) && ensurePrivateDir(own) ? own : QString();
}

QStringList CFileLock::refusedRuntimeDirs() {
    std::lock_guard lock(refusedLock());
    // The list is returned by value while the mutex is held, so the caller reads its copy without
    // the lock.
    return refusedDirs();
}

QString CFileLock::namedPath(const QString& name) {
    const QString dir = runtimeDir();
    if (dir.isEmpty()) return {};
    QString safe = name;
    // "Global\KRS-ConfigMutex" becomes "Global_KRS-ConfigMutex.lock", which keeps the name a
    // single file name inside the folder.
    safe.replace('\\', '_').replace('/', '_');
    return dir + "/" + safe + ".lock";
}

}  // namespace platform
