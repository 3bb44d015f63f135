// The crash handler: on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) it writes a crash report - the
// signal, its code, the fault address, the process and thread ids and a backtrace - to a new file, then lets the
// process die by the same signal (its exit status and any core dump stay as without the handler).
//
// The report file is "<folder>/<program>-<pid>.crash"; when that name exists, "-<pid>-1.crash", "-2", ... are tried
// (never an existing file, never the program itself). The handler does no allocation and no locking; the backtrace
// comes from glibc's backtrace(), loaded at installation so that the signal path does not load it. Stack overflow
// of the installing thread is handled on an alternate signal stack; other threads have none.
#pragma once

#include <QString>

namespace platform {

// Installs the handler for the whole process. `reportDir`: the folder for reports (must exist and be writable);
// `programName`: the file name reports are named after. May be called again to change both; not thread-safe with
// respect to a crash in progress. False when the arguments are too long or a handler cannot be installed.
bool installCrashHandler(const QString& reportDir, const QString& programName);

// Creates a new report file "<prefix>.crash", or "<prefix>-<n>.crash" for the first n in 1..999 whose name is free,
// with mode 0600, exclusively (an existing file is never opened). Returns the descriptor, or -1. Async-signal-safe;
// the crash handler uses it, tests call it directly. `nameOut` (optional, `nameSize` bytes) receives the path.
int createCrashReportFile(const char* prefix, char* nameOut = nullptr, unsigned long nameSize = 0);

}  // namespace platform
