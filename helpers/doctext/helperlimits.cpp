/*
 * Turns the two environment overrides into process bounds: an address-space cap, a deadline
 * published in the environment for the engines, and a hard exit a grace period after that
 * deadline.
 */
#include "helpers/doctext/helperlimits.h"

#include <QByteArray>
#include <QtGlobal>
#include <algorithm>

#include "helpers/doctext/convert/limits.h"
#include "platform/memory.h"
#include "platform/process.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

std::int64_t setting(const char* name, std::int64_t fallback) {
    bool ok = false;
    const qlonglong value = qEnvironmentVariable(name).toLongLong(&ok);
    // An unparsable or negative value falls back to the default; 0 is accepted.
    return ok && value >= 0 ? value : fallback;
}

}  // namespace

// The grace is a quarter of the time-out, held to 2 to 30 s: 120000 ms gives 30000, and 4000 ms
// gives 2000.
std::int64_t helperGraceMs(std::int64_t timeoutMs) { return std::clamp<std::int64_t>(timeoutMs / 4, 2000, 30000); }

void applyHelperLimits() {
    const std::int64_t memoryMiB = setting("KR_DOCTEXT_MEMORY_MB", kDefaultHelperMemoryMiB);
    if (!kSanitizerBuild && memoryMiB > 0) platform::limitAddressSpace(std::uint64_t(memoryMiB) << 20);

    const std::int64_t timeoutMs = setting("KR_DOCTEXT_TIMEOUT_MS", kDefaultHelperTimeoutMs);
    qputenv(kr::doctext::kDeadlineVariable, QByteArray::number(qlonglong(kr::doctext::deadlineAfterMs(timeoutMs))));
    // With the defaults, the exit comes after 150000 ms.
    platform::exitProcessAfter(int(std::min<std::int64_t>(timeoutMs + helperGraceMs(timeoutMs), INT32_MAX)), 1);
}
