/*
 * Holds the conversion deadline. The deadline is read once per process from the environment as
 * steady-clock milliseconds and compared with the current steady-clock time; deadlineAfterMs
 * produces the value a caller stores there.
 */
#include "helpers/doctext/convert/limits.h"

#include <chrono>
#include <cstdlib>
#include <string>

namespace kr::doctext {

namespace {

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t readDeadline() {
    const char* value = std::getenv(kDeadlineVariable);
    if (!value || !*value) return -1;
    char* end = nullptr;
    const long long ms = std::strtoll(value, &end, 10);
    // Any trailing character or a negative value disables the deadline, e.g. "1500ms" gives -1.
    return (end && *end == '\0' && ms >= 0) ? std::int64_t(ms) : -1;
}

}  // namespace

bool deadlinePassed() {
    static const std::int64_t deadline = readDeadline();
    return deadline >= 0 && nowMs() >= deadline;
}

std::int64_t deadlineAfterMs(std::int64_t ms) { return nowMs() + ms; }

}  // namespace kr::doctext
