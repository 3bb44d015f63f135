/*
 * Provides the byte-level pieces shared by the service manager and the dispatcher: a monotonic
 * clock, a looping write, a deadline-bound read, the Unix control socket for either end, and the
 * length-prefixed argument encoding. readExact takes an absolute deadline from nowMs(), so one
 * deadline covers a message spread over several reads, as in readArguments. encodeArguments and
 * readArguments must agree on the layout: a 32-bit count, then for each argument a 32-bit byte
 * length and its UTF-8 bytes, all in host order.
 */
#include "platform/servicechannel.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::channel {

std::int64_t nowMs() {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // send() with MSG_NOSIGNAL: a peer that went away gives an error, not a signal that ends this process.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        // A descriptor that is not a socket, such as a pipe, makes send() fail with ENOTSOCK, so
        // the same bytes go through write() instead.
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written counts as failure, so the loop cannot spin forever.
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

bool readExact(int fd, void* data, std::size_t size, std::int64_t deadlineMs) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        int wait = -1;
        // The time left is recomputed on each pass: a deadline with 1200 ms left after a partial
        // read lets the next poll wait at most 1200 ms.
        if (deadlineMs >= 0) {
            const std::int64_t left = deadlineMs - nowMs();
            if (left <= 0) return false;
            wait = int(left);
        }
        pollfd pfd{fd, POLLIN, 0};
        const int rc = ::poll(&pfd, 1, wait);
        if (rc < 0 && errno == EINTR) continue;
        // rc == 0 is the poll timing out.
        if (rc <= 0) return false;
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // n == 0 means the peer closed before all the bytes arrived.
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

namespace {

// The address of the socket file `socketPath` and a new stream socket for it; -1 when the path does not fit.
int socketFor(const QString& socketPath, sockaddr_un* addr) {
    const QByteArray path = QFile::encodeName(socketPath);
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    // The struct is zeroed and sun_path must keep a terminating zero, so a path exactly as long as
    // sun_path is rejected.
    if (path.isEmpty() || size_t(path.size()) >= sizeof(addr->sun_path)) return -1;
    memcpy(addr->sun_path, path.constData(), size_t(path.size()));
    return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

}  // namespace

int connectTo(const QString& socketPath) {
    sockaddr_un addr;
    const int fd = socketFor(socketPath, &addr);
    if (fd < 0) return -1;
    int rc;
    do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int listenAt(const QString& socketPath) {
    sockaddr_un addr;
    const int fd = socketFor(socketPath, &addr);
    if (fd < 0) return -1;
    // A socket left by a process of the service that died is in the way: it is replaced. (The runtime folder is
    // the user's own, so nobody else can have put it there.)
    ::unlink(addr.sun_path);
    // With umask 0177 the socket file is created as 0600, so it is never open to others, even
    // briefly; chmod then sets the mode explicitly.
    const mode_t old = umask(0177);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    umask(old);
    if (!bound || ::chmod(addr.sun_path, 0600) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

QByteArray encodeArguments(const QStringList& args) {
    QByteArray out;
    auto put = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof(v)); };
    put(std::uint32_t(args.size()));
    for (const QString& a : args) {
        const QByteArray utf8 = a.toUtf8();
        put(std::uint32_t(utf8.size()));
        out.append(utf8);
    }
    return out;
}

bool readArguments(int fd, QStringList* args, std::int64_t deadlineMs) {
    std::uint32_t count = 0;
    // Every argument costs at least its 4-byte length, so a count above kMaxArgumentBytes / 4
    // cannot fit in the limit and is refused before any allocation.
    if (!readExact(fd, &count, sizeof(count), deadlineMs) || count > kMaxArgumentBytes / sizeof(std::uint32_t))
        return false;
    std::uint64_t total = 0;
    QStringList result;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = 0;
        if (!readExact(fd, &len, sizeof(len), deadlineMs)) return false;
        // The total counts each length field as well as the bytes, and it is checked before the
        // buffer is allocated, so an oversized length is refused without allocating it.
        total += len + sizeof(len);
        if (total > kMaxArgumentBytes) return false;
        QByteArray bytes(qsizetype(len), Qt::Uninitialized);
        if (len > 0 && !readExact(fd, bytes.data(), len, deadlineMs)) return false;
        result << QString::fromUtf8(bytes);
    }
    *args = result;
    return true;
}

}  // namespace platform::channel
