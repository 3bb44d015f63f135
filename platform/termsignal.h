// Termination requests by signal, turned into bytes on a pipe that an event loop can watch: SIGTERM (the system
// shutting the session or the machine down, `kill`) and, for console runs, SIGINT (Ctrl+C). The counterpart of
// the shutdown control and the console's close events. SIGHUP, which a session sends its processes when the user
// logs off, can be ignored, as a service ignores the log-off.
#pragma once

namespace platform {

// Routes SIGTERM, and SIGINT when `withInterrupt`, to a pipe and returns the pipe's read end (non-blocking,
// close-on-exec); one byte arrives per signal. The same pipe serves every call; a later call may add SIGINT.
// -1 when the pipe cannot be made.
int terminationSignalFd(bool withInterrupt);

// Reads the pending bytes of the pipe; returns how many signals they stand for.
int drainTerminationSignals(int fd);

// Gives SIGTERM its default action back and raises it: the process ends as it would have without the handler.
[[noreturn]] void terminateByDefault();

// Ignores SIGHUP for the rest of the process's life.
void ignoreHangup();

}  // namespace platform
