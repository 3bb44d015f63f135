// Processes: start a program by absolute path, wait for it, find or end the current user's processes by the
// image name the system knows them by ("KRDHelper2.exe" is the Linux executable "KRDHelper2"), and read how much
// processor time a process has used.
//
// Only processes whose real user id is the caller's are ever reported or signalled. Names are compared exactly
// (case-sensitive) with the file name of the process's executable (/proc/<pid>/exe).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace platform {

using ProcessId = std::int64_t;

// How a process ended.
struct ProcessExit {
    bool finished = false;  // false: still running when the wait timed out, or the wait failed
    bool exited = false;    // ended by exit(): `code` holds the exit code
    int code = -1;
    int signal = 0;         // ended by a signal: its number (SIGKILL is 9, SIGSEGV 11, ...)
};

// The Linux executable name for an image name: a trailing ".exe" is dropped ("KRIHelper.exe" -> "KRIHelper");
// other names are kept as they are.
QString linuxImageName(const QString& imageName);

// Starts `program` (an absolute path; PATH is never searched) with `args`, inheriting the environment, standard
// streams and nothing else of ours (every descriptor the system opens is close-on-exec). With `hidden` the
// program's standard input, output and error are /dev/null instead (a program started without a window). Returns
// the process id, or -1 when the program cannot be started. The caller must reap it with waitForProcess() (or
// hold it in a CChildProcess, platform/childprocess.h). With `environment` ("NAME=value" entries) the program gets
// exactly that environment instead of ours. The caller's address space is never copied (the child shares it until
// it runs the program), so starting a program costs the same from a large, many-threaded process as from a small
// one.
ProcessId spawnProcess(const QString& program, const QStringList& args, bool hidden = false,
                       const QStringList* environment = nullptr);

// Waits up to `timeoutMs` milliseconds (negative: no limit) for a child started by spawnProcess to end and reaps
// it when it has. Thread-safe for different children.
ProcessExit waitForProcess(ProcessId pid, int timeoutMs);

// Ids of the current user's processes whose executable name equals linuxImageName(imageName). The caller's own
// process is included when its name matches. Processes that end during the scan are left out.
QList<ProcessId> findProcessesByName(const QString& imageName);

// True when a process with this id exists (of any user).
bool isProcessAlive(ProcessId pid);

// Sends SIGKILL (the counterpart of terminating with exit code 9) to every process findProcessesByName reports.
// Each process is pinned by a process descriptor and its owner and name are checked again before the signal, so a
// recycled process id is never hit. Returns how many processes were signalled.
int killProcessesByName(const QString& imageName);

// As killProcessesByName, but only for the calling process's own children (their parent is this process): the
// helpers this process started, never another program's of the same name.
int killChildProcessesByName(const QString& imageName);

// Ends the process with exit code `code` once `ms` milliseconds have passed, from a thread of its own, whatever
// its other threads are doing (no destructors or exit handlers run). For programs that must end within a bound
// even when a library they call hangs. Call at most once.
void exitProcessAfter(int ms, int code);

// Processor time (user plus system) that the process `pid` has used so far, in 100-nanosecond units, read from
// /proc/<pid>/stat. The process is only read, never opened or signalled. False, with *time100ns untouched, when
// the process does not exist (or has just ended) or its record cannot be read. Thread-safe.
bool processCpuTime(ProcessId pid, std::uint64_t* time100ns);

// Number of processors online now; at least 1. Thread-safe.
int onlineProcessorCount();

// The value of the variable `name` in the environment the process `pid` of the current user started with (read
// from /proc/<pid>/environ). False when the process is gone, is another user's, or its environment cannot be
// read; then *value is untouched. True with an empty *value when the variable is not set (or set to nothing).
bool processEnvironmentValue(ProcessId pid, const QByteArray& name, QByteArray* value);

}  // namespace platform
