// Cross-process locks on lock files (flock), the Linux stand-in for named events and mutexes in the "Global\"
// namespace. A lock belongs to the open file, so the kernel drops it when its holder exits or is killed: a
// crash never leaves a lock taken. Lock files live in the per-user runtime folder, created with mode 0600.
#pragma once

#include <QString>
#include <QStringList>

namespace platform {

class CFileLock {
public:
    CFileLock() = default;
    ~CFileLock();  // closes the file, which releases any lock it holds
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;

    // Opens (creating when missing, mode 0600 whatever the umask, close-on-exec) the lock file at `path`. Closes a
    // file opened before. A lock file that belongs to another user or that others may read or write is refused.
    // False on failure (errorText() says why).
    bool open(const QString& path);
    // Opens the lock file of the named object `name` ("Global\KRS-ConfigMutex") in runtimeDir().
    bool openNamed(const QString& name);
    void close();
    bool isOpen() const { return m_fd >= 0; }

    // Takes the exclusive lock, waiting for it when `wait`, else returning false at once when another open
    // file holds a lock. Each CFileLock is its own open file, so two objects exclude each other also inside one
    // process. Changing a held lock from shared to exclusive or back is not atomic (the old lock is dropped
    // first); callers that care serialise such changes with a lock of their own. A lock taken on a file that was
    // removed (removeLocked) meanwhile is let go, and the lock is taken on the file now at the path.
    bool lockExclusive(bool wait);
    // Takes the shared lock (many holders at once, none while an exclusive lock is held).
    bool lockShared(bool wait);
    void unlock();
    // Removes the lock file from its folder. REQUIRES: this object holds the exclusive lock. Objects that have the
    // old file open and wait for its lock find it gone once they get it, and lock the file created anew instead.
    bool removeLocked();

    const QString& errorText() const { return m_error; }

    // The per-user runtime folder for lock files: $XDG_RUNTIME_DIR/koriva, else /tmp/koriva-<uid>, else (when
    // that one belongs to another user, who made it first) $XDG_STATE_HOME/koriva/run (~/.local/state/koriva/run);
    // created with mode 0700 when missing (an existing one of this user is brought back to 0700). Empty when none
    // can be made.
    static QString runtimeDir();
    // The runtime folders this process refused so far (they belong to another user or are not folders), for the
    // program's log.
    static QStringList refusedRuntimeDirs();
    // The lock file path of a named object: runtimeDir() + "/" + name with '\' and '/' replaced by '_' + ".lock".
    static QString namedPath(const QString& name);

private:
    bool lock(int op, bool wait);
    bool openFile();
    // True while the open file is still the one at m_path.
    bool stillAtPath() const;

    int m_fd = -1;
    QString m_path;
    QString m_error;
};

}  // namespace platform
