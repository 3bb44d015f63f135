// The interactive user's session, which programs the service starts for the user run in. The service runs as the
// user who installed it, so that user's session is the service's own: it counts as active unless a test says
// otherwise (there is no session manager to ask on a machine without a desktop).
#pragma once

#include <cstdint>

namespace platform {

// True, with the session's id (the service's own session), when an interactive session is active.
bool activeSessionId(std::uint32_t* sessionId);

// Tests: false makes activeSessionId report that nobody is logged on; true (the default) restores. Thread-safe.
void setSessionActiveForTesting(bool active);

}  // namespace platform
