// Process memory: the working set (resident set) and giving freed memory back to the system.
#pragma once

#include <cstdint>

namespace platform {

// Bytes of the process currently resident in memory (the working set); 0 when it cannot be read.
std::uint64_t workingSetSize();

// Returns free heap memory to the system, the counterpart of emptying the working set. The process keeps working
// and pages it touches again come back on demand. Thread-safe.
void trimWorkingSet();

// Bytes the allocator holds free and has not given back to the system: tcmalloc's free pages in the programs that
// link it, else the C heap's free chunks (which a trim hands back but still counts as free). 0 when unknown.
std::uint64_t heapFreeBytes();

// Caps the process's address space (virtual memory) at `bytes`: allocations beyond it fail (std::bad_alloc,
// null from malloc) instead of taking the machine's memory. Lowers the limit only; false when it cannot be set.
bool limitAddressSpace(std::uint64_t bytes);

// The peak resident memory of the largest child process this process has waited for so far (0 when none).
std::uint64_t childrenPeakMemory();

}  // namespace platform
