// The two byte streams of the service manager, shared by its client side (servicemanager.cpp) and the dispatcher
// in the service's process (servicedispatcher.cpp). Internal to platform/.
//
// Control socket (a Unix stream socket of the dispatcher, one connection per control, one control at a time):
//   request  ControlRequest  {magic 'KRC1', control code}
//   reply    ControlReply    {magic, error (ServiceError), the status after the control}
// e.g. user command 2: request {0x3143524B, 130}; reply {0x3143524B, 0, 4, 5, 0, 0, 0, 0} (done; running, accepts
// stop and shutdown). All fields are 32-bit integers in host order (both ends are on this machine).
//
// Start channel (a socket pair made by the start; the service's end is descriptor 3 of its process, named by the
// environment variable KR_SERVICE_FD beside KR_SERVICE_NAME):
//   launcher -> manager   the service process's id (64-bit)
//   manager  -> service   the start arguments: count, then per argument its UTF-8 length and bytes (32-bit counts)
//   service  -> manager   one byte 'R' once its dispatcher serves; the stream's end before it means failure
#pragma once

#include <QByteArray>
#include <QStringList>
#include <cstdint>

namespace platform::channel {

constexpr std::uint32_t kMagic = 0x3143524B;  // "KRC1"
constexpr char kReady = 'R';
constexpr int kStartTimeoutMs = 30000;
constexpr int kReplyTimeoutMs = 30000;
// Longest start argument list accepted (bytes on the channel).
constexpr std::uint32_t kMaxArgumentBytes = 1u << 20;

constexpr const char* kEnvName = "KR_SERVICE_NAME";
constexpr const char* kEnvFd = "KR_SERVICE_FD";

struct ControlRequest {
    std::uint32_t magic = kMagic;
    std::int32_t control = 0;
};

struct ControlReply {
    std::uint32_t magic = kMagic;
    std::int32_t error = 0;
    std::int32_t state = 1;
    std::int32_t controlsAccepted = 0;
    std::int32_t win32ExitCode = 0;
    std::int32_t serviceExitCode = 0;
    std::int32_t checkPoint = 0;
    std::int32_t waitHint = 0;
};

// Milliseconds of a monotonic clock.
std::int64_t nowMs();

// Writes all bytes (no SIGPIPE); false on failure.
bool writeAll(int fd, const void* data, std::size_t size);
// Reads exactly `size` bytes before the monotonic deadline `deadlineMs` (negative: none); false on the stream's
// end, an error or the deadline.
bool readExact(int fd, void* data, std::size_t size, std::int64_t deadlineMs);

// A connected stream socket to the control socket at `socketPath`; -1 when it cannot be reached.
int connectTo(const QString& socketPath);
// The listening control socket at `socketPath` (mode 0600), replacing a socket file left there; -1 on failure.
int listenAt(const QString& socketPath);

QByteArray encodeArguments(const QStringList& args);
// Reads an argument list written by encodeArguments; false on a malformed or oversized list.
bool readArguments(int fd, QStringList* args, std::int64_t deadlineMs);

}  // namespace platform::channel
