// The bounds KRDHelper2 keeps whatever document it is given, so that a hostile or broken document can neither take
// the machine's memory nor hold the caller until its own time-out.
//
//   time      the engines stop KR_DOCTEXT_TIMEOUT_MS milliseconds (default 120000) after the helper's start and the
//             text so far is handed over; a converter stuck inside a library is ended by a hard exit (exit code 1,
//             block untouched) a grace period later
//   memory    the address space is capped at KR_DOCTEXT_MEMORY_MB MiB (default 1024; 0 leaves it uncapped); not in
//             sanitizer builds, whose shadow memory needs far more address space
// Both variables exist for tests; a normal caller leaves them unset.
#pragma once

#include <cstdint>

constexpr std::int64_t kDefaultHelperTimeoutMs = 120000;
constexpr std::int64_t kDefaultHelperMemoryMiB = 1024;

// Applies both bounds. Call once at the start of the program, before any engine runs and before other threads
// exist (it publishes the deadline in the environment, kr::doctext::kDeadlineVariable).
void applyHelperLimits();

// The hard exit's delay after the deadline for a time-out of `timeoutMs`.
std::int64_t helperGraceMs(std::int64_t timeoutMs);
