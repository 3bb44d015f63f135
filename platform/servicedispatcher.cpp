/*
 * Runs inside a process that the service manager started. run() reads the start arguments from the
 * channel descriptor named in the environment, opens the control socket and publishes
 * StartPending. It then starts serviceMain on its own thread, reports ready, and serves control
 * connections one at a time until the status becomes Stopped. All state lives in one process-wide
 * Dispatcher guarded by its mutex, so registerHandler and setStatus succeed only while run() is
 * active. setStatus stores the status in the registry and wakes the loop through a pipe, and
 * termination signals become a Shutdown control once the service is Running or Paused.
 */
#include "platform/servicedispatcher.h"

#include "platform/servicechannel.h"
#include "platform/servicemanager.h"
#include "platform/serviceregistry.h"
#include "platform/termsignal.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// How long a connected client may take to send its request.
constexpr int kRequestTimeoutMs = 5000;

// The single shared state used by run(), its control loop, and the calls serviceMain makes from
// its own thread.
struct Dispatcher {
    std::mutex lock;
    bool active = false;               // run() serves; guarded by lock
    QString name;                      // set before active
    std::unique_ptr<CServiceRegistry> registry;
    QString socketPath;
    qint64 startTime = 0;
    ServiceStatus current;             // guarded by lock
    CServiceDispatcher::ControlHandler handler;  // guarded by lock
    // A self-pipe: setStatus writes a byte to wake[1], so the loop's poll on wake[0] returns and
    // the loop rereads the status.
    int wake[2] = {-1, -1};            // a status was set
};

// Never destroyed: the dispatcher's thread may still be winding down when the process ends.
Dispatcher& dispatcher() {
    static Dispatcher* d = new Dispatcher;
    return *d;
}

// Every exit from run() passes through here, so the last service error always matches the value
// returned.
ServiceError done(ServiceError error) {
    setLastServiceError(error);
    return error;
}

void wakeUp(Dispatcher& d) {
    const char byte = 1;
    // The pipe is nonblocking, so a full pipe makes this write fail, which is harmless because a
    // waiting byte will already wake the loop.
    const ssize_t n = ::write(d.wake[1], &byte, 1);
    (void)n;
}

void drain(int fd) {
    char buf[64];
    // Reads until the nonblocking pipe is empty, so one wake-up consumes every pending
    // notification.
    while (::read(fd, buf, sizeof(buf)) > 0) {
    }
}

// What the dispatcher makes of a control in the current status: None when it goes to the handler.
ServiceError judge(int code, const ServiceStatus& status, bool haveHandler) {
    if (status.state == ServiceState::Stopped) return ServiceError::NotActive;
    // A pending state or a missing handler refuses every control, even an accepted one: Stop
    // during StartPending gives CannotAcceptNow, not ControlRefused.
    if (isPendingState(status.state) || !haveHandler) return ServiceError::CannotAcceptNow;
    const int accepted = status.controlsAccepted;
    switch (code) {
    case ServiceControl::Stop:
        return (accepted & ServiceAccept::Stop) ? ServiceError::None : ServiceError::ControlRefused;
    case ServiceControl::Pause:
    case ServiceControl::Continue:
        return (accepted & ServiceAccept::PauseContinue) ? ServiceError::None : ServiceError::ControlRefused;
    case ServiceControl::Shutdown:
        return (accepted & ServiceAccept::Shutdown) ? ServiceError::None : ServiceError::ControlRefused;
    default:
        break;
    }
    // User codes need no accept flag, only the Running state.
    if (code >= ServiceControl::UserFirst && code <= ServiceControl::UserLast)
        return status.state == ServiceState::Running ? ServiceError::None : ServiceError::CannotAcceptNow;
    return ServiceError::InvalidParameter;
}

channel::ControlReply replyFor(ServiceError error, const ServiceStatus& s) {
    channel::ControlReply r;
    r.error = int(error);
    r.state = int(s.state);
    r.controlsAccepted = s.controlsAccepted;
    r.win32ExitCode = s.win32ExitCode;
    r.serviceExitCode = s.serviceExitCode;
    r.checkPoint = s.checkPoint;
    r.waitHint = s.waitHint;
    return r;
}

// Calls the handler with `code` when the status allows it; returns the verdict.
ServiceError deliver(Dispatcher& d, int code) {
    // The handler is copied under the lock and called after the lock is released, so it can call
    // setStatus, which takes the same lock, without deadlock.
    CServiceDispatcher::ControlHandler handler;
    ServiceError verdict;
    {
        std::lock_guard lk(d.lock);
        verdict = judge(code, d.current, bool(d.handler));
        handler = d.handler;
    }
    if (verdict == ServiceError::None) handler(code);
    return verdict;
}

void serveConnection(Dispatcher& d, int fd) {
    ucred peer {};
    socklen_t len = sizeof(peer);
    // Only peers with this process's user id are served; any other connection is closed with no
    // reply.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) return;
    channel::ControlRequest request;
    if (!channel::readExact(fd, &request, sizeof(request), channel::nowMs() + kRequestTimeoutMs) ||
        request.magic != channel::kMagic)
        return;
    ServiceError verdict = ServiceError::None;
    // Interrogate skips the handler and keeps the verdict None, so the reply just reports the
    // status.
    if (request.control != ServiceControl::Interrogate) verdict = deliver(d, request.control);
    // The status is read after delivery, so the reply shows whatever the handler set before
    // returning.
    ServiceStatus now;
    {
        std::lock_guard lk(d.lock);
        now = d.current;
    }
    const channel::ControlReply reply = replyFor(verdict, now);
    channel::writeAll(fd, &reply, sizeof(reply));
}

}  // namespace

bool CServiceDispatcher::startedByManager() { return qEnvironmentVariableIsSet(channel::kEnvName); }

QString CServiceDispatcher::serviceName() {
    Dispatcher& d = dispatcher();
    std::lock_guard lk(d.lock);
    return d.name;
}

ServiceError CServiceDispatcher::run(const ServiceMain& serviceMain) {
    Dispatcher& d = dispatcher();
    const QString name = qEnvironmentVariable(channel::kEnvName);
    const QByteArray fdText = qgetenv(channel::kEnvFd);
    // Both variables are removed so that programs the service starts do not take themselves for
    // manager-started services.
    if (name.isEmpty() || fdText.isEmpty()) return done(ServiceError::NotStartedByManager);
    qunsetenv(channel::kEnvName);
    qunsetenv(channel::kEnvFd);
    bool ok = false;
    const int chan = fdText.toInt(&ok);
    // The channel is made close-on-exec so it does not pass to the service's children.
    if (!ok || chan < 0 || fcntl(chan, F_SETFD, FD_CLOEXEC) != 0) return done(ServiceError::Io);
    if (!CServiceRegistry::isValidName(name)) {
        ::close(chan);
        return done(ServiceError::InvalidName);
    }

    auto registry = std::make_unique<CServiceRegistry>();
    QStringList args;
    if (!channel::readArguments(chan, &args, channel::nowMs() + channel::kStartTimeoutMs)) {
        ::close(chan);
        return done(ServiceError::Io);
    }
    const QString socketPath = registry->socketPath(name);
    const int listenFd = channel::listenAt(socketPath);
    int wake[2];
    if (listenFd < 0 || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (listenFd >= 0) ::close(listenFd);
        ::close(chan);
        return done(ServiceError::Io);
    }
    ignoreHangup();
    const int termFd = terminationSignalFd(false);

    {
        std::lock_guard lk(d.lock);
        d.name = name;
        d.registry = std::move(registry);
        d.socketPath = socketPath;
        d.startTime = processStartTime(getpid());
        d.wake[0] = wake[0];
        d.wake[1] = wake[1];
        d.current = ServiceStatus{};
        d.current.state = ServiceState::StartPending;
        d.current.pid = getpid();
        d.active = true;
        d.registry->writeStoredStatus(name, StoredStatus{d.current, d.startTime, d.socketPath});
    }

    // args is copied into the thread; serviceMain is held by reference, which stays valid because
    // run() joins the thread before returning.
    std::thread mainThread([&serviceMain, args] { serviceMain(args); });
    const char ready = channel::kReady;
    // 'R' is sent only after the socket listens and StartPending is stored, so the manager can
    // send controls as soon as it reads it.
    channel::writeAll(chan, &ready, 1);
    ::close(chan);

    bool shutdownWanted = false;
    for (;;) {
        ServiceStatus now;
        {
            std::lock_guard lk(d.lock);
            now = d.current;
        }
        if (now.state == ServiceState::Stopped) break;
        // A wanted shutdown waits until the state is Running or Paused; continue then rereads the
        // status the handler may have changed.
        if (shutdownWanted && (now.state == ServiceState::Running || now.state == ServiceState::Paused)) {
            shutdownWanted = false;
            if (!(now.controlsAccepted & ServiceAccept::Shutdown)) terminateByDefault();
            deliver(d, ServiceControl::Shutdown);
            continue;
        }
        pollfd fds[3] = {{d.wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}, {termFd, POLLIN, 0}};
        // A negative termFd leaves only the wake pipe and the listening socket to watch.
        const int count = termFd >= 0 ? 3 : 2;
        // There is no timeout: the loop advances only on a status change, a connection or a
        // termination signal.
        const int rc = ::poll(fds, nfds_t(count), -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            // Any other poll error ends the loop, which then waits for the service's thread.
            break;
        }
        if (fds[0].revents) drain(d.wake[0]);
        if (count == 3 && fds[2].revents && drainTerminationSignals(termFd) > 0) {
            // A stop already under way needs no shutdown; one that cannot be delivered yet waits for running.
            if (now.state != ServiceState::StopPending) shutdownWanted = true;
        }
        // Connections are served on this thread one at a time, so a silent client holds the loop
        // for up to kRequestTimeoutMs.
        if (fds[1].revents & POLLIN) {
            const int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                serveConnection(d, client);
                ::close(client);
            }
        }
    }

    // Stopped ends the loop but not serviceMain; its return is awaited here before the socket is
    // removed.
    mainThread.join();
    ::close(listenFd);
    ::unlink(QFile::encodeName(socketPath).constData());
    {
        std::lock_guard lk(d.lock);
        d.active = false;
        d.handler = nullptr;
        // Deleted while it ran: it goes now.
        bool marked = false;
        if (d.registry->readConfig(name, nullptr, &marked) == ServiceError::None && marked) {
            d.registry->removeService(name);
            // Once the marked service is removed, autostart is refreshed through a manager on the
            // registry's root.
            CServiceManager(d.registry->root()).refreshAutostart();
        }
    }
    return done(ServiceError::None);
}

bool CServiceDispatcher::registerHandler(ControlHandler handler) {
    Dispatcher& d = dispatcher();
    std::lock_guard lk(d.lock);
    // Fails before run() has published its state and after run() has ended.
    if (!d.active) return false;
    d.handler = std::move(handler);
    return true;
}

bool CServiceDispatcher::setStatus(const ServiceStatus& status) {
    Dispatcher& d = dispatcher();
    {
        std::lock_guard lk(d.lock);
        if (!d.active) return false;
        d.current = status;
        // pid is always replaced with this process's id, whatever the caller passed.
        d.current.pid = getpid();
        d.registry->writeStoredStatus(d.name, StoredStatus{d.current, d.startTime, d.socketPath});
    }
    // The loop is woken after the lock is released, so it can reread the status at once.
    wakeUp(d);
    return true;
}

ServiceStatus CServiceDispatcher::status() {
    Dispatcher& d = dispatcher();
    std::lock_guard lk(d.lock);
    return d.current;
}

}  // namespace platform
