#include "platform/process.h"

#include <QByteArray>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform {
namespace {

int openPidFd(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

bool sendSignalByPidFd(int pidfd, int sig) { return syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

// The start of the record /proc/<pid>/<name>, zero-terminated; false when the process is gone.
bool readProcRecord(long long pid, const char* name, char (&buf)[4096]) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%lld/%s", pid, name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    return true;
}

// Real user id of a process from /proc/<pid>/status; false when the process is gone.
bool processRealUid(pid_t pid, uid_t* uid) {
    char buf[4096];
    if (!readProcRecord(pid, "status", buf)) return false;
    const char* line = strstr(buf, "\nUid:");
    if (!line) return false;
    unsigned long real = 0;
    if (sscanf(line + 5, "%lu", &real) != 1) return false;
    *uid = uid_t(real);
    return true;
}

// File name of the process's executable; empty when it cannot be read (gone, a kernel thread, a zombie).
QByteArray processExeName(pid_t pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/exe", int(pid));
    char buf[4096];
    const ssize_t n = readlink(path, buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    QByteArray target(buf, int(n));
    // A running program whose file was replaced or removed reads as "<path> (deleted)".
    if (target.endsWith(" (deleted)")) target.chop(10);
    return target.mid(target.lastIndexOf('/') + 1);
}

bool isOwnProcessNamed(pid_t pid, const QByteArray& name) {
    uid_t uid = 0;
    return processRealUid(pid, &uid) && uid == getuid() && processExeName(pid) == name;
}

// The parent process id from /proc/<pid>/stat (the field after the state, which follows the name's last ')');
// -1 when the process is gone.
pid_t processParent(pid_t pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", int(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    int parent = -1;
    char state = 0;
    if (!p || sscanf(p + 1, " %c %d", &state, &parent) != 2) return -1;
    return pid_t(parent);
}

int killMatching(const QString& imageName, bool childrenOnly) {
    const QByteArray name = linuxImageName(imageName).toUtf8();
    const pid_t self = getpid();
    int killed = 0;
    for (const ProcessId pid : findProcessesByName(imageName)) {
        const int pidfd = openPidFd(pid_t(pid));
        if (pidfd < 0) continue;  // already gone
        // The descriptor pins this very process: check again that it is ours and named so before signalling.
        const bool match = isOwnProcessNamed(pid_t(pid), name) && (!childrenOnly || processParent(pid_t(pid)) == self);
        if (match && sendSignalByPidFd(pidfd, SIGKILL)) ++killed;
        close(pidfd);
    }
    return killed;
}

}  // namespace

QString linuxImageName(const QString& imageName) {
    if (imageName.endsWith(QLatin1String(".exe"))) return imageName.chopped(4);
    return imageName;
}

ProcessId spawnProcess(const QString& program, const QStringList& args, bool hidden, const QStringList* environment) {
    if (!program.startsWith('/')) return -1;
    std::vector<QByteArray> store;
    store.push_back(program.toUtf8());
    for (const QString& a : args) store.push_back(a.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> envStore;
    std::vector<char*> envp;
    if (environment) {
        for (const QString& e : *environment) envStore.push_back(e.toUtf8());
        for (QByteArray& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    // The child starts with no blocked signals and default dispositions, whatever the calling thread had.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (hidden) {
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    // glibc's posix_spawn starts the child in our address space (no copy of it, no copy-on-write faults in our
    // threads afterwards) and reports a program that cannot be run as an error.
    const int rc = posix_spawn(&pid, argv[0], &files, &attr, argv.data(), environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

ProcessExit waitForProcess(ProcessId pid, int timeoutMs) {
    ProcessExit result;
    const int pidfd = openPidFd(pid_t(pid));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int rc;
        do rc = poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
        while (rc < 0 && errno == EINTR);
        close(pidfd);
        if (rc == 0) return result;  // still running
    }
    int status = 0;
    pid_t rc;
    if (pidfd >= 0 || timeoutMs < 0) {
        do rc = waitpid(pid_t(pid), &status, 0);
        while (rc < 0 && errno == EINTR);
    } else {
        // No process descriptors (old kernel): poll the child's state.
        int waited = 0;
        while ((rc = waitpid(pid_t(pid), &status, WNOHANG)) == 0 && waited < timeoutMs) {
            usleep(10000);
            waited += 10;
        }
    }
    if (rc != pid_t(pid)) return result;
    result.finished = true;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

QList<ProcessId> findProcessesByName(const QString& imageName) {
    QList<ProcessId> found;
    const QByteArray name = linuxImageName(imageName).toUtf8();
    if (name.isEmpty()) return found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != 0) continue;
        if (isOwnProcessNamed(pid_t(pid), name)) found.append(pid);
    }
    closedir(proc);
    return found;
}

int killProcessesByName(const QString& imageName) { return killMatching(imageName, false); }

int killChildProcessesByName(const QString& imageName) { return killMatching(imageName, true); }

bool isProcessAlive(ProcessId pid) {
    if (pid <= 0) return false;
    // EPERM: it exists but belongs to another user.
    return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

void exitProcessAfter(int ms, int code) {
    std::thread([ms, code] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        _exit(code);
    }).detach();
}

bool processCpuTime(ProcessId pid, std::uint64_t* time100ns) {
    if (pid <= 0) return false;
    char buf[4096];
    if (!readProcRecord(pid, "stat", buf)) return false;
    // The command name (field 2) stands in parentheses and may itself hold blanks and parentheses: the fields
    // after it are counted from the last ')'. utime and stime are fields 14 and 15.
    const char* p = strrchr(buf, ')');
    if (!p) return false;
    ++p;
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; field <= 15; ++field) {
        while (*p == ' ') ++p;
        if (!*p) return false;
        char* end = nullptr;
        if (field == 14 || field == 15) {
            const unsigned long long v = strtoull(p, &end, 10);
            if (end == p) return false;
            (field == 14 ? utime : stime) = v;
        } else {
            end = const_cast<char*>(p);
            while (*end && *end != ' ') ++end;
        }
        p = end;
    }
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) return false;
    *time100ns = (utime + stime) * 10000000ULL / static_cast<unsigned long long>(ticksPerSecond);
    return true;
}

int onlineProcessorCount() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

bool processEnvironmentValue(ProcessId pid, const QByteArray& name, QByteArray* value) {
    uid_t uid = 0;
    if (pid <= 0 || name.isEmpty() || !processRealUid(pid_t(pid), &uid) || uid != getuid()) return false;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%lld/environ", static_cast<long long>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    QByteArray all;
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, qsizetype(n));
    close(fd);
    if (n < 0) return false;
    const QByteArray prefix = name + '=';
    for (const QByteArray& entry : all.split('\0')) {
        if (entry.startsWith(prefix)) {
            *value = entry.mid(prefix.size());
            return true;
        }
    }
    *value = QByteArray();
    return true;
}

}  // namespace platform
