// Thread scheduling: the idle priority of the indexer's worker threads.
#pragma once

namespace platform {

// Moves the calling thread to the lowest scheduling class (SCHED_IDLE, the counterpart of THREAD_PRIORITY_IDLE):
// it runs only when no ordinary thread wants the processor. Threads it creates afterwards inherit the class.
// False when the system refuses; the thread then keeps its priority.
bool setCurrentThreadIdlePriority();

// True when the calling thread runs in the idle scheduling class.
bool currentThreadHasIdlePriority();

}  // namespace platform
