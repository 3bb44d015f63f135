#include "platform/servicechannel.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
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
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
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
        if (deadlineMs >= 0) {
            const std::int64_t left = deadlineMs - nowMs();
            if (left <= 0) return false;
            wait = int(left);
        }
        pollfd pfd{fd, POLLIN, 0};
        const int rc = ::poll(&pfd, 1, wait);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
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
    if (!readExact(fd, &count, sizeof(count), deadlineMs) || count > kMaxArgumentBytes / sizeof(std::uint32_t))
        return false;
    std::uint64_t total = 0;
    QStringList result;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = 0;
        if (!readExact(fd, &len, sizeof(len), deadlineMs)) return false;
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
