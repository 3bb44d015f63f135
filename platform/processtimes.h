// Processor time of a process and the number of processors: what a sampler needs to turn two readings of a
// process's time into a share of the whole machine.
#pragma once

#include "platform/process.h"

#include <cstdint>

namespace platform {

// Processor time (user plus system) that the process `pid` has used so far, in 100-nanosecond units, read from
// /proc/<pid>/stat. The process is only read, never opened or signalled. False, with *time100ns untouched, when
// the process does not exist (or has just ended) or its record cannot be read. Thread-safe.
bool processCpuTime(ProcessId pid, std::uint64_t* time100ns);

// Number of processors online now; at least 1. Thread-safe.
int onlineProcessorCount();

}  // namespace platform
