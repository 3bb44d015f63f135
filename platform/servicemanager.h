// The service manager, client side: our stand-in for the Windows service control manager. It keeps a registry of
// installed services in the user's state folder, starts a service's program as a detached process of the calling
// user, sends it controls over its control socket and reports its status. Nothing needs root: every service runs
// as the user who installed it.
//
// The service's own side (the dispatcher that serves the controls inside the started process) is
// platform/servicedispatcher.h; the files are described in platform/serviceregistry.h.
//
// Every call is blocking and sets lastServiceError() (platform/servicetypes.h) before it returns, None on success.
// Calls may come from any thread; two processes may call at once (starts of one service are serialised by a lock
// file, status and record files are replaced atomically).
#pragma once

#include "platform/serviceregistry.h"
#include "platform/servicetypes.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace platform {

class CServiceManager {
public:
    // `root` empty: CServiceRegistry::defaultRoot() ($KR_SCM_ROOT, else the user's state folder).
    explicit CServiceManager(const QString& root = QString());

    // True when the registry folder exists or can be made (mode 0700). Every other call fails with Unavailable
    // when this is false.
    bool available() const;

    // Installs a service. Exists when the name is taken (MarkedForDelete while its deleted predecessor still
    // runs), InvalidName for a name that cannot be one, InvalidParameter for a program that is not an absolute
    // path. A service with automatic start also gets the login entry (autostart.h) that runs `krsc boot` from the
    // program's folder.
    ServiceError create(const ServiceConfig& config);

    // Removes a service. A stopped one goes at once; a running one is marked and goes when it stops (no start is
    // accepted meanwhile). The login entry goes with the last service of automatic start.
    ServiceError remove(const QString& name);

    // The installed record; NotInstalled when there is none.
    ServiceError queryConfig(const QString& name, ServiceConfig* config) const;

    // The status as the service last reported it, corrected for its process: gone or replaced reads as stopped,
    // still running after reporting stopped reads as stop pending. NotInstalled when there is no such service.
    ServiceError queryStatus(const QString& name, ServiceStatus* status) const;

    // Starts the service's program with `args` handed to its service main (not on its command line). Refused
    // (AlreadyRunning) while the service runs; a process of the service that reported stopped but has not ended
    // yet is first waited for (up to 30 s). The program is started detached: a new session, standard streams on
    // /dev/null, the caller's environment with the installed record's environment over it, plus the marker naming
    // the service, in the root folder. Returns once
    // its dispatcher serves; when the process ends before that or does not serve within 30 s, it is killed and
    // the start fails (StartFailed, Timeout).
    ServiceError start(const QString& name, const QStringList& args = {});

    // Sends a control (1 stop, 2 pause, 3 continue, 4 interrogate, 5 shutdown, 128-255 a user command) and waits
    // up to 30 s for the service to have handled it. NotActive when it is stopped, CannotAcceptNow in a pending
    // state, ControlRefused for a control it does not accept, InvalidParameter for another code. `status`
    // (optional) receives the status after the control.
    ServiceError control(const QString& name, int code, ServiceStatus* status = nullptr);

    // Stops the service and waits up to `timeoutMs` until its process has ended. A stop that finds the service
    // already stopping (another stop at the same moment, a shutdown), or whose control is turned away because
    // another stop got there first, reads the state again and waits the same way. `waiting` (optional) is called
    // once when the wait begins. None once the process has ended (also when the service went with it because it
    // was deleted while it ran); Timeout when it still runs after `timeoutMs` (`status`: stop pending); NotActive
    // when it was stopped before; the control's error when the service refused the stop.
    ServiceError stop(const QString& name, int timeoutMs, ServiceStatus* status = nullptr,
                      const std::function<void()>& waiting = {});

    // After a start: waits up to `timeoutMs` while the service reports start pending (or, having given up, stop
    // pending). None when it then runs (or is paused); StartFailed when it stopped instead (`status` holds its
    // exit codes) or is still stopping; Timeout when it is still start pending.
    ServiceError waitStarted(const QString& name, int timeoutMs, ServiceStatus* status = nullptr);

    // The installed services, sorted by name.
    QStringList services() const;

    // Starts every service of automatic start that is stopped (the login hook). Returns how many could not be
    // started; each failure is written to the event log.
    int boot();

    // Writes the login entry when a service of automatic start (not marked for removal) is installed, for the
    // first such service's folder, and removes it when none is.
    void refreshAutostart() const;

    const CServiceRegistry& registry() const { return m_registry; }

private:
    // Removes a marked service once it has stopped. True when it went.
    bool reapMarked(const QString& name) const;

    CServiceRegistry m_registry;
};

}  // namespace platform
