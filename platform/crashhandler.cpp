/*
 * Installs a handler for five fatal signals that writes a text report to a fresh file and then
 * re-delivers the signal under its default action. Installation copies the report prefix and
 * program name into static buffers and loads the unwinder ahead, because the handler works only
 * with fixed buffers and descriptor calls. The first crashing thread claims g_crashingThread and
 * writes the report; any other thread that faults meanwhile parks in pause() until the process
 * dies.
 */
#include "platform/crashhandler.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 128;

// installCrashHandler rejects a prefix that comes within 32 bytes of this size, leaving room for
// the pid and number suffixes.
char g_prefix[4096];       // "<folder>/<program>", set at installation
char g_program[256];
// Kernel thread id of the thread writing the report; 0 while none is.
std::atomic<long> g_crashingThread{0};
// Alternate signal stack, so that the handler can still run when the faulting thread's own stack
// is exhausted.
alignas(16) char g_altStack[64 * 1024];

// Small async-signal-safe formatting into a fixed buffer.
struct Out {
    char buf[1024];
    unsigned len = 0;
    Out& str(const char* s) {
        while (*s && len < sizeof(buf)) buf[len++] = *s++;
        return *this;
    }
    Out& num(unsigned long long v, unsigned base = 10, unsigned minDigits = 1) {
        char tmp[32];
        unsigned n = 0;
        // Digits are collected least significant first and copied back in reverse; minDigits pads
        // with zeros, e.g. num(255, 16, 4) gives "00ff".
        do {
            tmp[n++] = "0123456789abcdef"[v % base];
            v /= base;
        } while (v || n < minDigits);
        while (n && len < sizeof(buf)) buf[len++] = tmp[--n];
        return *this;
    }
    // A negative value is negated as -(v+1)+1 so that the most negative value cannot overflow: v =
    // -5 gives 4 + 1, printed "-5".
    Out& snum(long long v) { return v < 0 ? str("-").num((unsigned long long)(-(v + 1)) + 1) : num((unsigned long long)v); }
    void flush(int fd) {
        unsigned off = 0;
        while (off < len) {
            const ssize_t n = write(fd, buf + off, len - off);
            // An interrupted write is retried; any other failure ends the flush instead of
            // looping.
            if (n <= 0 && errno != EINTR) break;
            if (n > 0) off += unsigned(n);
        }
        len = 0;
    }
};

const char* signalName(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

void dieBy(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // The default action is restored first so that the re-delivered signal ends the process
    // instead of re-entering this handler.
    sigaction(sig, &dfl, nullptr);
    // A fault re-runs the faulting instruction on return and dies by it; a raised signal is pending until then.
    raise(sig);
}

// The report writer: the counterpart of the minidump writer of the Windows build.
void writeMiniDump(int sig, siginfo_t* info) {
    Out name;
    name.str(g_prefix).str("-").num((unsigned long long)getpid());
    // A name that fills the whole buffer leaves no room for its terminator, so no report is
    // written.
    if (name.len >= sizeof(name.buf)) return;
    name.buf[name.len] = 0;
    char path[1100];
    const int fd = createCrashReportFile(name.buf, path, sizeof(path));
    if (fd < 0) return;
    Out o;
    o.str(g_program).str(" crashed\nsignal: ").num((unsigned)sig).str(" (").str(signalName(sig)).str(")\n");
    o.str("code: ").snum(info ? info->si_code : 0).str("\n");
    // The address is printed as 16 zero-padded hex digits.
    o.str("address: 0x").num((unsigned long long)(uintptr_t)(info ? info->si_addr : nullptr), 16, 16).str("\n");
    o.str("pid: ").num((unsigned long long)getpid()).str("\nthread: ").num((unsigned long long)syscall(SYS_gettid));
    o.str("\nbacktrace:\n");
    o.flush(fd);
    void* frames[kMaxFrames];
    const int n = backtrace(frames, kMaxFrames);
    backtrace_symbols_fd(frames, n, fd);
    // Flushed to disk before the process dies by the signal.
    fsync(fd);
    close(fd);
    Out msg;
    msg.str(g_program).str(": fatal ").str(signalName(sig)).str(", crash report written to ").str(path).str("\n");
    msg.flush(STDERR_FILENO);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
    const int savedErrno = errno;
    const long self = long(syscall(SYS_gettid));
    long expected = 0;
    // Only the thread that swaps 0 for its own id writes the report. If that same thread faults
    // again while writing, expected equals self, so it goes straight to dieBy instead of waiting
    // forever.
    if (g_crashingThread.compare_exchange_strong(expected, self)) {
        writeMiniDump(sig, info);
    } else if (expected != self) {
        // Another thread is writing the report; it ends the process when done.
        for (;;) pause();
    }
    errno = savedErrno;
    dieBy(sig);
}

}  // namespace

int createCrashReportFile(const char* prefix, char* nameOut, unsigned long nameSize) {
    for (unsigned n = 0; n < 1000; ++n) {
        Out o;
        o.str(prefix);
        // n = 0 gives "<prefix>.crash" and n = 3 gives "<prefix>-3.crash".
        if (n) o.str("-").num(n);
        o.str(".crash");
        if (o.len >= sizeof(o.buf)) return -1;
        o.buf[o.len] = 0;
        // O_EXCL together with O_NOFOLLOW means an existing file or link at that name is never
        // opened. EEXIST moves on to the next number; any other error gives up.
        const int fd = open(o.buf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            if (nameOut && nameSize) {
                // The copied path is cut to nameSize - 1 bytes and always terminated.
                const unsigned long k = o.len < nameSize ? o.len : nameSize - 1;
                memcpy(nameOut, o.buf, k);
                nameOut[k] = 0;
            }
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

bool installCrashHandler(const QString& reportDir, const QString& programName) {
    const QByteArray prefix = (reportDir + "/" + programName).toUtf8();
    const QByteArray program = programName.toUtf8();
    // Room for "-<pid>-<n>.crash" behind the prefix.
    if (prefix.size() + 32 >= int(sizeof(g_prefix)) || program.size() >= int(sizeof(g_program))) return false;
    // size() + 1 also copies the terminating zero that QByteArray keeps behind its data.
    memcpy(g_prefix, prefix.constData(), size_t(prefix.size()) + 1);
    memcpy(g_program, program.constData(), size_t(program.size()) + 1);

    // Load the unwinder now: its first use may allocate, which the signal path must not.
    void* warm[2];
    // The first backtrace call loads the unwinder here, outside any signal.
    backtrace(warm, 2);

    stack_t ss {};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof(g_altStack);
    sigaltstack(&ss, nullptr);

    struct sigaction sa {};
    sa.sa_sigaction = onFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    bool ok = true;
    // Every signal is attempted even after one fails; the result is true only when all succeed.
    for (int sig : kSignals) ok = sigaction(sig, &sa, nullptr) == 0 && ok;
    return ok;
}

}  // namespace platform
