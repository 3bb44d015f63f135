// Process memory: the working set (resident set) and giving freed memory back to the system.
#pragma once

#include <cstdint>

namespace platform {

// Bytes of the process currently resident in memory (the working set); 0 when it cannot be read.
std::uint64_t workingSetSize();

// Returns free heap memory to the system, the counterpart of emptying the working set. The process keeps working
// and pages it touches again come back on demand. Thread-safe.
void trimWorkingSet();

}  // namespace platform
