#include "platform/childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace platform {

CChildProcess::~CChildProcess() { release(); }

bool CChildProcess::start(const QString& program, const QStringList& args, bool hidden,
                          const QStringList* environment) {
    std::lock_guard lk(m_lock);
    releaseLocked();
    const ProcessId pid = spawnProcess(program, args, hidden, environment);
    if (pid < 0) return false;
    // Until it is reaped, the child's id cannot be given to another process, so the descriptor opened now
    // names this very child.
    m_pid = pid;
    m_pidfd = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
    m_reaped = false;
    m_exit = ProcessExit{};
    return true;
}

bool CChildProcess::isHeld() const {
    std::lock_guard lk(m_lock);
    return m_pid > 0;
}

ProcessId CChildProcess::pid() const {
    std::lock_guard lk(m_lock);
    return m_pid > 0 ? m_pid : -1;
}

ProcessExit CChildProcess::reapLocked(bool block) {
    if (m_reaped) return m_exit;
    int status = 0;
    pid_t rc;
    do rc = waitpid(pid_t(m_pid), &status, block ? 0 : WNOHANG);
    while (rc < 0 && errno == EINTR);
    if (rc != pid_t(m_pid)) return {};
    m_reaped = true;
    m_exit.finished = true;
    if (WIFEXITED(status)) {
        m_exit.exited = true;
        m_exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        m_exit.signal = WTERMSIG(status);
    }
    return m_exit;
}

ProcessExit CChildProcess::wait(int timeoutMs) {
    int fd = -1;
    {
        std::lock_guard lk(m_lock);
        if (m_pid <= 0) return {};
        if (m_reaped) return m_exit;
        // The wait runs on a descriptor of its own, so that a release meanwhile does not pull it away.
        if (m_pidfd >= 0) fd = fcntl(m_pidfd, F_DUPFD_CLOEXEC, 0);
    }
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        int rc;
        do rc = poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
        while (rc < 0 && errno == EINTR);
        close(fd);
    } else {
        // No process descriptors (old kernel): look every 10 ms.
        for (int waited = 0; timeoutMs < 0 || waited < timeoutMs; waited += 10) {
            {
                std::lock_guard lk(m_lock);
                if (m_pid <= 0 || m_reaped || reapLocked(false).finished) break;
            }
            usleep(10000);
        }
    }
    std::lock_guard lk(m_lock);
    if (m_pid <= 0) return {};
    return reapLocked(false);
}

bool CChildProcess::terminate() {
    std::lock_guard lk(m_lock);
    if (m_pid <= 0 || m_reaped) return false;
    if (m_pidfd >= 0) return syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0) == 0;
    return kill(pid_t(m_pid), SIGKILL) == 0;  // not reaped yet: the id is still this child's
}

void CChildProcess::release() {
    std::lock_guard lk(m_lock);
    releaseLocked();
}

void CChildProcess::releaseLocked() {
    if (m_pid <= 0) return;
    if (!m_reaped) {
        if (m_pidfd >= 0)
            syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0);
        else
            kill(pid_t(m_pid), SIGKILL);
        reapLocked(true);
    }
    if (m_pidfd >= 0) close(m_pidfd);
    m_pidfd = -1;
    m_pid = -1;
    m_reaped = false;
    m_exit = ProcessExit{};
}

}  // namespace platform
