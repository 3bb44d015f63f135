/*
 * Turns SIGTERM, and SIGINT on request, into one byte each on a single non-blocking pipe made once
 * under the mutex; drainTerminationSignals counts the bytes and terminateByDefault restores the
 * default ending.
 */
#include "platform/termsignal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace platform {

namespace {

std::mutex g_lock;
int g_pipe[2] = {-1, -1};  // written by the handler; set once under g_lock

void onTerminationSignal(int) {
    // Saves errno because the write may change it beneath the interrupted code.
    const int saved = errno;
    const char byte = 1;
    // When the pipe is full the byte is dropped; the non-blocking end keeps the handler from
    // stalling.
    const ssize_t n = ::write(g_pipe[1], &byte, 1);
    (void)n;
    errno = saved;
}

void route(int sig) {
    struct sigaction sa {};
    sa.sa_handler = &onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

}  // namespace

int terminationSignalFd(bool withInterrupt) {
    std::lock_guard lk(g_lock);
    if (g_pipe[0] < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
        g_pipe[0] = fds[0];
        g_pipe[1] = fds[1];
        // The handler is installed only after g_pipe holds both ends, so it never writes to -1.
        route(SIGTERM);
    }
    if (withInterrupt) route(SIGINT);
    return g_pipe[0];
}

int drainTerminationSignals(int fd) {
    int count = 0;
    char buf[64];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        count += int(n);
    }
    return count;
}

void terminateByDefault() {
    signal(SIGTERM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTERM);
    _exit(128 + SIGTERM);
}

void ignoreHangup() { signal(SIGHUP, SIG_IGN); }

}  // namespace platform
