/*
 * Reports the calling process's own session as active unless a test has cleared the atomic flag.
 */
#include "platform/session.h"

#include <unistd.h>

#include <atomic>

namespace platform {
namespace {
std::atomic<bool> g_sessionActive{true};
}  // namespace

bool activeSessionId(std::uint32_t* sessionId) {
    if (!g_sessionActive) return false;
    const pid_t session = getsid(0);
    *sessionId = session > 0 ? std::uint32_t(session) : 0;
    return true;
}

void setSessionActiveForTesting(bool active) { g_sessionActive = active; }

}  // namespace platform
