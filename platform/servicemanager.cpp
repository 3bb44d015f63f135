/*
 * Implements the client side of the service manager on top of CServiceRegistry. Each call checks
 * the registry, reads the service's record and its effective status, and returns through done() so
 * the thread's last error matches the result. A start takes the per-service start lock and builds
 * the environment. It then spawns the program detached through a launcher and records a
 * start-pending status with the process's start time. Finally it hands the encoded arguments over
 * a socket pair and waits for a ready byte. Controls travel as fixed-size request and reply
 * structs over the service's own control socket, after a peer-credential check. Services marked
 * for removal are reaped lazily by services(), create, queryConfig, queryStatus, control and stop
 * once their process has ended, and each change of the service set recomputes the login entry.
 */
#include "platform/servicemanager.h"

#include "platform/autostart.h"
#include "platform/filelock.h"
#include "platform/servicechannel.h"

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// How long a start waits for an earlier process of the service that reported stopped to end.
constexpr int kEarlierExitWaitMs = 30000;

// Error-returning calls end here, so lastServiceError() always equals what they return;
// done(ServiceError::Exists) records Exists and returns it.
ServiceError done(ServiceError error) {
    setLastServiceError(error);
    return error;
}

// Two ranges pass: Stop through Shutdown, and UserFirst through UserLast. A code between Shutdown
// and UserFirst, or outside both, is rejected before any socket is opened, so control() answers
// InvalidParameter for it.
bool isValidControl(int code) {
    return (code >= ServiceControl::Stop && code <= ServiceControl::Shutdown) ||
           (code >= ServiceControl::UserFirst && code <= ServiceControl::UserLast);
}

// Kills the process `pid` when it is still the one that started at `startTime`. The process descriptor pins it,
// so a recycled id is never hit.
void killService(qint64 pid, qint64 startTime) {
    // Ids of zero or below never name a single service process, so nothing is signalled for them.
    if (pid <= 0) return;
    // The descriptor is opened before the start times are compared, so the check and the signal
    // concern the same process. A failed open, for example because the process is already gone,
    // leaves nothing to do.
    const int pidfd = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (pidfd < 0) return;
    // processStartTime returns 0 for a missing or zombie process, so a zero start time never
    // counts as a match.
    if (processStartTime(pid) == startTime && startTime != 0) syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
}

// Waits until the process is gone (or replaced); false when it still runs after `timeoutMs`.
bool waitProcessGone(qint64 pid, qint64 startTime, int timeoutMs) {
    // The deadline is absolute, so time spent in processStartTime counts against the wait.
    const std::int64_t deadline = channel::nowMs() + timeoutMs;
    // The loop ends when the process is gone or a zombie (start time 0) or when its id belongs to
    // a newer process (another start time). A stored start time of 0 counts as already gone.
    while (processStartTime(pid) == startTime && startTime != 0) {
        if (channel::nowMs() >= deadline) return false;
        // Polls every 20 ms, so kEarlierExitWaitMs of 30000 allows at most about 1500 checks.
        usleep(20000);
    }
    return true;
}

// Starts `program` detached: a launcher child makes a new session and forks the service process, sends its id
// over the channel and exits, so the service is never a child (or a zombie) of the caller. The service process
// gets the channel as descriptor 3, /dev/null as its standard streams, default signal handling and `env`.
// Returns the service process's id, or -1. `managerEnd` receives the caller's end of the channel.
qint64 spawnDetached(const QString& program, const QStringList& env, int* managerEnd) {
    int sv[2];
    // SOCK_CLOEXEC keeps both ends out of the executed program; the service's end is made
    // inheritable again below, explicitly as descriptor 3.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    // Close-on-exec here does not reach the service's streams: the copies dup2 makes onto 0, 1 and
    // 2 lose the flag.
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) {
        ::close(sv[0]);
        ::close(sv[1]);
        return -1;
    }
    // Everything the children need is made before the fork: after it only async-signal-safe calls are made.
    const QByteArray path = QFile::encodeName(program);
    // The environment is converted to bytes in full before pointers into it are taken, so envp
    // stays valid through the fork and execve.
    std::vector<QByteArray> envStore;
    for (const QString& e : env) envStore.push_back(e.toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program gets only its own path as argument; the start arguments travel over the channel
    // instead.
    char* argv[] = {const_cast<char*>(path.constData()), nullptr};
    const int childEnd = sv[1];

    // Two forks: the launcher is the caller's child and is reaped below, while the service becomes
    // the launcher's child and is reparented when the launcher exits.
    const pid_t launcher = fork();
    if (launcher == 0) {
        // The launcher becomes a session leader. The service it forks is in that new session but
        // is not its leader, so signals for the caller's process group or terminal do not reach
        // it.
        setsid();
        const pid_t service = fork();
        if (service != 0) {
            // A failed second fork sends -1, which the caller's pid <= 0 check turns into a failed
            // spawn; exit status 1 also marks it, though the caller reads only the id.
            const qint64 id = service;
            const ssize_t n = ::write(childEnd, &id, sizeof(id));
            (void)n;
            _exit(service > 0 ? 0 : 1);
        }
        // Any blocked signals and changed dispositions inherited from the caller are reset, so the
        // service starts with defaults; SIGKILL and SIGSTOP cannot be changed and are skipped.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
        }
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // dup2 onto the same descriptor would leave close-on-exec set, so when the channel already
        // is descriptor 3 the flag is cleared directly; otherwise dup2 makes an inheritable copy.
        if (childEnd == 3) fcntl(3, F_SETFD, 0);
        else dup2(childEnd, 3);
        // The service runs with / as its working folder, which is why create() accepts only
        // absolute program paths; 127 is the usual status for a program that could not be run.
        if (chdir("/") != 0) _exit(127);
        // execve returns only on failure; the manager then sees the channel close before any ready
        // byte.
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    ::close(devnull);
    ::close(childEnd);
    // When the fork fails there is no child, and the caller's end is closed as well.
    if (launcher < 0) {
        ::close(sv[0]);
        return -1;
    }
    int status = 0;
    // Reaping the launcher keeps it from lingering as a zombie of the caller; the wait is retried
    // after EINTR. The launcher wrote the id before exiting, so the read below finds it already
    // buffered.
    while (waitpid(launcher, &status, 0) < 0 && errno == EINTR) {
    }
    qint64 pid = -1;
    // A short read, an expired deadline or an id of zero or below all count as a failed spawn.
    if (!channel::readExact(sv[0], &pid, sizeof(pid), channel::nowMs() + channel::kStartTimeoutMs) || pid <= 0) {
        ::close(sv[0]);
        return -1;
    }
    *managerEnd = sv[0];
    return pid;
}

}  // namespace

CServiceManager::CServiceManager(const QString& root) : m_registry(root) {}

// Nearly every call checks this first, and it creates the registry folder, so even a query makes
// the folder.
bool CServiceManager::available() const { return m_registry.ensureRoot(); }

QStringList CServiceManager::services() const {
    // Set first because reapMarked below does not touch the last error.
    setLastServiceError(ServiceError::None);
    QStringList result;
    for (const QString& name : m_registry.names()) {
        // Marked services whose process has ended are removed on the way and left out; the rest
        // keep names()' order, sorted by name.
        if (!reapMarked(name)) result << name;
    }
    return result;
}

bool CServiceManager::reapMarked(const QString& name) const {
    bool marked = false;
    // An unreadable record, an unmarked one or a live process all leave the service in place and
    // return false. True means the caller should treat the service as not installed.
    if (m_registry.readConfig(name, nullptr, &marked) != ServiceError::None || !marked) return false;
    if (m_registry.effectiveStatus(name).state != ServiceState::Stopped) return false;
    if (!m_registry.removeService(name)) return false;
    // The removed service may have been the one the login entry points at, so the entry is
    // recomputed.
    refreshAutostart();
    return true;
}

void CServiceManager::refreshAutostart() const {
    QString program;
    // The first unmarked automatic service in names() order wins. With "a" on demand and "b"
    // automatic with program /opt/x/bin/svc, the entry runs /opt/x/bin/krsc against this root.
    for (const QString& name : m_registry.names()) {
        ServiceConfig config;
        bool marked = false;
        if (m_registry.readConfig(name, &config, &marked) == ServiceError::None && !marked &&
            config.startType == StartType::Automatic) {
            program = config.program;
            break;
        }
    }
    if (program.isEmpty())
        removeAutostartEntry();
    else
        writeAutostartEntry(QFileInfo(program).absolutePath() + QStringLiteral("/krsc"), m_registry.root());
}

ServiceError CServiceManager::create(const ServiceConfig& config) {
    if (!available()) return done(ServiceError::Unavailable);
    if (!CServiceRegistry::isValidName(config.name)) return done(ServiceError::InvalidName);
    // The service's working folder is /, so a relative program path would not resolve as given.
    if (!config.program.startsWith(QLatin1Char('/'))) return done(ServiceError::InvalidParameter);
    bool marked = false;
    const ServiceError existing = m_registry.readConfig(config.name, nullptr, &marked);
    if (existing == ServiceError::None) {
        // A marked predecessor whose process has ended is reaped so its name can be reused; one
        // still running keeps the name busy.
        if (marked && !reapMarked(config.name)) return done(ServiceError::MarkedForDelete);
        if (!marked) return done(ServiceError::Exists);
    } else if (existing != ServiceError::NotInstalled) {
        return done(existing);
    }
    // A folder left without a record (a remove cut short) is cleared first: it holds no service.
    if (QFileInfo::exists(m_registry.serviceDir(config.name))) m_registry.removeService(config.name);
    const ServiceError written = m_registry.writeConfig(config, false);
    if (written != ServiceError::None) return done(written);
    refreshAutostart();
    return done(ServiceError::None);
}

ServiceError CServiceManager::remove(const QString& name) {
    if (!available()) return done(ServiceError::Unavailable);
    ServiceConfig config;
    bool marked = false;
    const ServiceError read = m_registry.readConfig(name, &config, &marked);
    if (read != ServiceError::None) return done(read);
    if (marked) return done(ServiceError::MarkedForDelete);
    CFileLock lock;
    // The start lock keeps a concurrent start out between the status check and the mark or
    // removal. A lock file that cannot be opened does not block the removal.
    if (lock.open(m_registry.startLockPath(name))) lock.lockExclusive(true);
    // A service whose process still lives is only marked. start() refuses marked services, and
    // reapMarked deletes the folder once the process has ended.
    if (m_registry.effectiveStatus(name).state != ServiceState::Stopped) {
        // The whole record is rewritten with the mark set, keeping the fields read above.
        const ServiceError w = m_registry.writeConfig(config, true);
        refreshAutostart();
        return done(w);
    }
    // A folder that cannot be fully deleted reports Io.
    if (!m_registry.removeService(name)) return done(ServiceError::Io);
    refreshAutostart();
    return done(ServiceError::None);
}

ServiceError CServiceManager::queryConfig(const QString& name, ServiceConfig* config) const {
    if (!available()) return done(ServiceError::Unavailable);
    // A marked service whose process has ended is removed here and reported as not installed.
    if (reapMarked(name)) return done(ServiceError::NotInstalled);
    return done(m_registry.readConfig(name, config));
}

ServiceError CServiceManager::queryStatus(const QString& name, ServiceStatus* status) const {
    if (!available()) return done(ServiceError::Unavailable);
    if (reapMarked(name)) return done(ServiceError::NotInstalled);
    // The record must exist even though only the status is returned, so a status file without
    // config.json does not pass for a service.
    const ServiceError read = m_registry.readConfig(name, nullptr);
    if (read != ServiceError::None) return done(read);
    if (status) *status = m_registry.effectiveStatus(name);
    return done(ServiceError::None);
}

ServiceError CServiceManager::start(const QString& name, const QStringList& args) {
    if (!available()) return done(ServiceError::Unavailable);
    ServiceConfig config;
    bool marked = false;
    const ServiceError read = m_registry.readConfig(name, &config, &marked);
    if (read != ServiceError::None) return done(read);
    if (marked) return done(ServiceError::MarkedForDelete);
    // The record is read back from disk, so the absolute-path rule is checked again here rather
    // than trusted from create().
    if (!config.program.startsWith(QLatin1Char('/'))) return done(ServiceError::StartFailed);

    // One start of a service at a time, across processes.
    CFileLock lock;
    // Unlike remove(), a start fails with Io when the lock cannot be opened or taken.
    if (!lock.open(m_registry.startLockPath(name)) || !lock.lockExclusive(true)) return done(ServiceError::Io);

    StoredStatus stored;
    const ServiceStatus now = m_registry.effectiveStatus(name, &stored);
    // StopPending here means the earlier process reported stopped or is stopping but still lives.
    // It is waited for while the lock is held, and a process that outlives the wait gives
    // AlreadyRunning.
    if (now.state == ServiceState::StopPending) {
        if (!waitProcessGone(stored.status.pid, stored.startTime, kEarlierExitWaitMs))
            return done(ServiceError::AlreadyRunning);
    } else if (now.state != ServiceState::Stopped) {
        return done(ServiceError::AlreadyRunning);
    }

    QStringList env;
    // The installed environment holds whoever starts the service (a shell, the login entry, the window).
    QSet<QString> installed;
    // Keys are the text before the first '=', so an installed "PATH=/opt/bin" hides the caller's
    // PATH.
    for (const QString& entry : config.environment) installed.insert(entry.section(QLatin1Char('='), 0, 0));
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString& key : system.keys()) {
        // The marker, descriptor variable and root override are dropped from the caller's
        // environment, so only the values appended below reach the service.
        if (key == QLatin1String(channel::kEnvName) || key == QLatin1String(channel::kEnvFd) ||
            key == QLatin1String("KR_SCM_ROOT") || installed.contains(key))
            continue;
        env << key + QLatin1Char('=') + system.value(key);
    }
    for (const QString& entry : config.environment) {
        // Installed entries without '=' are skipped.
        if (entry.contains(QLatin1Char('='))) env << entry;
    }
    env << QStringLiteral("%1=%2").arg(QLatin1String(channel::kEnvName), name);
    // 3 matches the descriptor that spawnDetached places the service's channel end on.
    env << QStringLiteral("%1=3").arg(QLatin1String(channel::kEnvFd));
    // The service reports into the registry this start used, whatever the default would be in its process.
    env << QStringLiteral("KR_SCM_ROOT=") + m_registry.root();

    int managerEnd = -1;
    const qint64 pid = spawnDetached(config.program, env, &managerEnd);
    if (pid <= 0) {
        m_registry.logEvent(name, QStringLiteral("The service program %1 could not be started.").arg(config.program));
        return done(ServiceError::StartFailed);
    }
    StoredStatus pending;
    // The pending status is written before the arguments are sent, so a client querying during the
    // handshake sees start pending with this pid. If the process has already ended, the start time
    // is 0 and the status reads as stopped.
    pending.status.state = ServiceState::StartPending;
    pending.status.pid = pid;
    pending.startTime = processStartTime(pid);
    m_registry.writeStoredStatus(name, pending);

    const QByteArray encoded = channel::encodeArguments(args);
    // One deadline bounds the wait for the ready byte. A failed write, such as to a process
    // already gone, skips the read.
    const std::int64_t deadline = channel::nowMs() + channel::kStartTimeoutMs;
    char ready = 0;
    const bool sent = channel::writeAll(managerEnd, encoded.constData(), size_t(encoded.size()));
    const bool served = sent && channel::readExact(managerEnd, &ready, 1, deadline) && ready == channel::kReady;
    // timedOut tells an expired deadline from an early end of the channel; it picks Timeout or
    // StartFailed below.
    const bool timedOut = sent && !served && channel::nowMs() >= deadline;
    ::close(managerEnd);
    // From here on, the service's dispatcher writes its own status.
    if (served) return done(ServiceError::None);

    // Ended before it served, or silent for 30 s: it is ended and reads as stopped.
    killService(pid, pending.startTime);
    StoredStatus stopped;
    // A default StoredStatus has no pid, so the service reads as stopped and the pending record is
    // replaced.
    m_registry.writeStoredStatus(name, stopped);
    m_registry.logEvent(name, timedOut ? QStringLiteral("The service did not serve within 30 seconds; it was ended.")
                                       : QStringLiteral("The service process ended before it served."));
    return done(timedOut ? ServiceError::Timeout : ServiceError::StartFailed);
}

ServiceError CServiceManager::control(const QString& name, int code, ServiceStatus* status) {
    if (!available()) return done(ServiceError::Unavailable);
    if (reapMarked(name)) return done(ServiceError::NotInstalled);
    const ServiceError read = m_registry.readConfig(name, nullptr);
    if (read != ServiceError::None) return done(read);
    // The code is checked after the record, so an unknown service reports NotInstalled even for a
    // bad code.
    if (!isValidControl(code)) return done(ServiceError::InvalidParameter);
    StoredStatus stored;
    const ServiceStatus now = m_registry.effectiveStatus(name, &stored);
    if (now.state == ServiceState::Stopped) return done(ServiceError::NotActive);
    // Pending states are answered from the status file without contacting the service; only
    // interrogate succeeds there.
    if (isPendingState(now.state)) {
        if (code != ServiceControl::Interrogate) return done(ServiceError::CannotAcceptNow);
        if (status) *status = now;
        return done(ServiceError::None);
    }
    // The socket path is the one recorded in the status file by the running service.
    const int fd = channel::connectTo(stored.socketPath);
    if (fd < 0) return done(ServiceError::Io);
    // Only the service's own process, of this user, is talked to.
    ucred peer {};
    socklen_t len = sizeof(peer);
    // Besides the user, the peer's pid must equal the recorded service pid, so a socket at that
    // path held by any other process is refused.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid() ||
        qint64(peer.pid) != stored.status.pid) {
        ::close(fd);
        return done(ServiceError::AccessDenied);
    }
    channel::ControlRequest request;
    request.control = code;
    channel::ControlReply reply;
    const bool sent = channel::writeAll(fd, &request, sizeof(request));
    const bool answered =
        sent && channel::readExact(fd, &reply, sizeof(reply), channel::nowMs() + channel::kReplyTimeoutMs);
    ::close(fd);
    // No reply within kReplyTimeoutMs is Timeout; a failed send is Io.
    if (!answered) return done(sent ? ServiceError::Timeout : ServiceError::Io);
    // A reply without the channel's magic value is treated as a broken channel.
    if (reply.magic != channel::kMagic) return done(ServiceError::Io);
    if (status) {
        status->state = ServiceState(reply.state);
        status->controlsAccepted = reply.controlsAccepted;
        status->win32ExitCode = reply.win32ExitCode;
        status->serviceExitCode = reply.serviceExitCode;
        status->checkPoint = reply.checkPoint;
        status->waitHint = reply.waitHint;
        status->pid = stored.status.pid;
        // Stopped is what the service says; while its process lives it is still stopping.
        if (status->state == ServiceState::Stopped && processStartTime(stored.status.pid) == stored.startTime)
            status->state = ServiceState::StopPending;
    }
    // The service's own verdict, such as ControlRefused, becomes the result; `status` has been
    // filled even then.
    return done(ServiceError(reply.error));
}

ServiceError CServiceManager::stop(const QString& name, int timeoutMs, ServiceStatus* status,
                                   const std::function<void()>& waiting) {
    if (!available()) return done(ServiceError::Unavailable);
    // The deadline is taken before any work, so the time spent sending the stop counts against
    // timeoutMs.
    const std::int64_t deadline = channel::nowMs() + timeoutMs;
    if (reapMarked(name)) return done(ServiceError::NotInstalled);
    const ServiceError read = m_registry.readConfig(name, nullptr);
    if (read != ServiceError::None) return done(read);
    StoredStatus stored;
    const ServiceStatus before = m_registry.effectiveStatus(name, &stored);
    if (status) *status = before;
    if (before.state == ServiceState::Stopped) return done(ServiceError::NotActive);
    // The pid and start time are captured now, so the wait below follows this exact process even
    // if the status file is rewritten meanwhile.
    const qint64 pid = stored.status.pid;
    const qint64 startTime = stored.startTime;
    // A service already stop pending gets no second control; the call only waits.
    if (before.state != ServiceState::StopPending) {
        const ServiceError error = control(name, ServiceControl::Stop, status);
        // Turned away, or no answer: another stop may have got there first (the service then answers that it
        // is stopping, or closes its socket as it ends). Only the process's own state tells.
        const bool gone = processStartTime(pid) != startTime;
        // Suppose a concurrent stop has made the service stop pending, so control() returns
        // CannotAcceptNow. The status now reads StopPending, so the call goes on to wait instead
        // of failing.
        if (error != ServiceError::None && !gone &&
            m_registry.effectiveStatus(name).state != ServiceState::StopPending) {
            if (status) *status = m_registry.effectiveStatus(name);
            return done(error);
        }
    }
    if (waiting) waiting();
    // The remaining time is clamped at 0, so a control that used up the budget still gets one
    // check of the process.
    const bool ended = waitProcessGone(pid, startTime, int(std::max<std::int64_t>(0, deadline - channel::nowMs())));
    // A service deleted while it ran went with its process: it reads as stopped.
    ServiceStatus after;
    // A service reaped here, or whose record is gone, reports a default status.
    if (reapMarked(name) || m_registry.readConfig(name, nullptr) != ServiceError::None) after = ServiceStatus{};
    else after = m_registry.effectiveStatus(name);
    // A process that has ended means stopped, even when its file still says otherwise.
    if (ended) after.state = ServiceState::Stopped;
    if (status) *status = after;
    return done(ended ? ServiceError::None : ServiceError::Timeout);
}

ServiceError CServiceManager::waitStarted(const QString& name, int timeoutMs, ServiceStatus* status) {
    const std::int64_t deadline = channel::nowMs() + timeoutMs;
    for (;;) {
        ServiceStatus now;
        // queryStatus also reaps and sets the last error on each pass; done() below overwrites it.
        const ServiceError read = queryStatus(name, &now);
        if (read != ServiceError::None) return done(read);
        if (status) *status = now;
        // A service that gives up while starting is waited for until it has stopped, so that its exit codes
        // are the ones it reported last.
        const bool settled = now.state != ServiceState::StartPending && now.state != ServiceState::StopPending;
        // Running or Paused gives None, Stopped or StopPending gives StartFailed, and StartPending
        // still at the deadline gives Timeout.
        if (settled || channel::nowMs() >= deadline) {
            if (now.state == ServiceState::Stopped || now.state == ServiceState::StopPending)
                return done(ServiceError::StartFailed);
            return done(now.state == ServiceState::StartPending ? ServiceError::Timeout : ServiceError::None);
        }
        usleep(20000);
    }
}

int CServiceManager::boot() {
    int failed = 0;
    // services() reaps marked services first, so they are never started here.
    for (const QString& name : services()) {
        ServiceConfig config;
        if (m_registry.readConfig(name, &config) != ServiceError::None || config.startType != StartType::Automatic)
            continue;
        // Only stopped services are started; a live one is left alone and not counted.
        if (m_registry.effectiveStatus(name).state != ServiceState::Stopped) continue;
        const ServiceError error = start(name);
        // AlreadyRunning is not counted: another start may win the race between the check above
        // and this one.
        if (error != ServiceError::None && error != ServiceError::AlreadyRunning) {
            ++failed;
            m_registry.logEvent(name, QStringLiteral("The service could not be started at login: %1")
                                          .arg(serviceErrorText(error)));
        }
    }
    // Set last, because each start() call overwrote the thread's last error.
    setLastServiceError(failed ? ServiceError::StartFailed : ServiceError::None);
    return failed;
}

}  // namespace platform
