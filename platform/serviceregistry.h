// The files of the service manager: one folder per installed service in the user's state folder, holding the
// installed record and the last reported status, plus the event log. Used by the manager (client side) and by the
// dispatcher inside a service's process; callers of the manager never need it.
//
// Layout under the root ($KR_SCM_ROOT, else $XDG_STATE_HOME/koriva/services, else ~/.local/state/koriva/services):
//   <name>/config.json   the record install wrote (JSON object; rewritten atomically: new file, sync, rename)
//   <name>/status.json   the last status the service reported, with its process id, the process's start time
//                        (so that a recycled process id never passes for the service) and its control socket
//   <name>/start.lock    held by a start from its first look at the status until the service serves
//   events.log           one line per event-log entry: "<ISO time> <name>: <message>"
// Folders are made with mode 0700 and files with 0600; a folder or file of another owner is never used.
//
// The control socket of a service lives in the runtime folder (platform/filelock.h runtimeDir()), named after a
// hash of root and name, so that two registries (a test machine beside the user's) never share one.
//
// Thread rules: every function may be called from any thread; files are replaced atomically, so a reader sees an
// old or a new file, never half of one.
#pragma once

#include "platform/servicetypes.h"

#include <QString>
#include <QStringList>

namespace platform {

// What a service's status file holds.
struct StoredStatus {
    ServiceStatus status;     // as reported (pid included)
    qint64 startTime = 0;     // the process's start time (clock ticks after boot), 0 when unknown
    QString socketPath;       // the dispatcher's control socket, empty before it serves
};

class CServiceRegistry {
public:
    // `root` empty: defaultRoot().
    explicit CServiceRegistry(const QString& root = QString());

    // $KR_SCM_ROOT when set, else $XDG_STATE_HOME/koriva/services, else $HOME/.local/state/koriva/services.
    static QString defaultRoot();
    const QString& root() const { return m_root; }

    // Makes the root folder (and missing parents) with mode 0700. False when it cannot be made or belongs to
    // another user.
    bool ensureRoot() const;

    // True for a name that can be a service name (see ServiceConfig::name).
    static bool isValidName(const QString& name);

    QString serviceDir(const QString& name) const;
    QString startLockPath(const QString& name) const;
    // The control socket path of the service under this root; empty when there is no runtime folder.
    QString socketPath(const QString& name) const;

    // The names of the installed services, sorted.
    QStringList names() const;

    // Reads the record; NotInstalled when there is none, Io when it cannot be read. `markedForDelete` (optional)
    // tells whether the service is waiting to go.
    ServiceError readConfig(const QString& name, ServiceConfig* config, bool* markedForDelete = nullptr) const;
    // Writes the record (making the service's folder when missing).
    ServiceError writeConfig(const ServiceConfig& config, bool markedForDelete) const;
    // Removes the service's folder with everything in it. True when it is gone.
    bool removeService(const QString& name) const;

    // The status file as written; false when there is none or it cannot be read.
    bool readStoredStatus(const QString& name, StoredStatus* stored) const;
    bool writeStoredStatus(const QString& name, const StoredStatus& stored) const;

    // The status as a caller must see it: a process that is gone or was replaced reads as stopped (pid 0, no
    // controls); one that reported stopped but still runs reads as stop pending, so that "stopped" never meets a
    // process that is still closing its files. `stored` (optional) receives the file's content.
    ServiceStatus effectiveStatus(const QString& name, StoredStatus* stored = nullptr) const;

    // Appends a line to the event log under the root and sends the message to the system log (error level,
    // tagged with the service name). Nothing is reported on failure.
    void logEvent(const QString& name, const QString& message) const;

private:
    QString m_root;
};

// The start time of a live process (clock ticks after boot, from its stat record); 0 when there is no such process
// or it has ended and waits to be reaped.
qint64 processStartTime(qint64 pid);

// Writes `bytes` to `path` atomically with mode 0600: a new file beside it, written, synced when `sync`, renamed
// over the old one. False on failure (nothing of the new file is left).
bool writeFileAtomically(const QString& path, const QByteArray& bytes, bool sync);

// Makes the folder and its missing parents, the last with mode 0700 (parents that must be made get 0700 too). True
// when it is then a folder of this user.
bool makePrivateDir(const QString& path);

}  // namespace platform
