// The service manager, service side: the dispatcher that a program started by the manager runs to become the
// service (the counterpart of the Windows service control dispatcher). One service per process.
//
// A process started by CServiceManager::start carries a marker in its environment (the service name and the
// start channel). run() reads the start arguments from the channel, opens the control socket in the runtime
// folder (peers of other users are refused), calls the service main on a thread of its own with the arguments,
// tells the starter that it serves, and then serves controls one at a time on the calling thread until the
// service reports stopped:
//   - interrogate is answered from the status, never passed on;
//   - a stopped service answers NotActive, a pending one CannotAcceptNow, and one without a control handler yet
//     CannotAcceptNow;
//   - stop, pause/continue and shutdown reach the handler only when the service accepts them (status bits),
//     else ControlRefused; user commands 128-255 only while the service is running;
//   - the reply is sent when the handler has returned, with the status as it then stands.
// SIGTERM becomes the shutdown control (delivered once the service no longer starts; a service that does not
// accept shutdown ends as SIGTERM ends any process); SIGHUP is ignored, so that a log-off never ends the service.
//
// Example, in the thread that will serve (the service main registers the handler and reports its states):
//   ServiceError e = CServiceDispatcher::run([](const QStringList& args) {
//       CServiceDispatcher::registerHandler([](int control) { ... CServiceDispatcher::setStatus(...); });
//       ... });
#pragma once

#include "platform/servicetypes.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace platform {

class CServiceDispatcher {
public:
    using ServiceMain = std::function<void(const QStringList& args)>;
    using ControlHandler = std::function<void(int control)>;

    // True when this process carries the manager's marker (and has not yet consumed it with run()).
    static bool startedByManager();

    // Becomes the service and serves until it reports stopped; then joins the service main's thread, removes the
    // control socket (and the service itself when it was deleted while running) and returns None. Without the
    // marker: NotStartedByManager at once (a program started from a console). Other errors: the start channel or
    // the socket failed (the starter then sees the process fail). The marker is removed from the environment, so
    // programs the service starts never pass for it. Once per process.
    static ServiceError run(const ServiceMain& serviceMain);

    // The service's name, from the marker; empty before run() or outside a service process.
    static QString serviceName();

    // Sets the control handler, called on run()'s thread for each control passed on. False outside run().
    static bool registerHandler(ControlHandler handler);

    // Records the service's status (the process id is filled in) in the status file, which clients read. A
    // stopped status ends run() once the control in progress, if any, has been answered. False outside run().
    static bool setStatus(const ServiceStatus& status);
    // The status last set.
    static ServiceStatus status();
};

}  // namespace platform
