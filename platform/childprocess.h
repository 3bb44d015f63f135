// One started program held until it has ended and been reaped. The program is pinned by a process descriptor, so
// ending it can never hit another process that later got the same id, and every program it held is reaped (no
// zombie, no descriptor left) whether it ended by itself, was ended, or was still running when let go.
#pragma once

#include <QString>
#include <QStringList>
#include <mutex>

#include "platform/process.h"

namespace platform {

class CChildProcess {
public:
    CChildProcess() = default;
    // release().
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Starts `program` (absolute path; PATH is never searched) with `args` and the caller's environment; with
    // `hidden` its standard streams are /dev/null; with `environment` ("NAME=value" entries) it gets exactly that
    // environment (platform::spawnProcess). A program held before is released first. False when the program
    // cannot be started; nothing is held then.
    bool start(const QString& program, const QStringList& args, bool hidden,
               const QStringList* environment = nullptr);

    // True while a started program is held (also after it ended, until release()).
    bool isHeld() const;
    // The held program's process id; -1 when none is held.
    ProcessId pid() const;

    // Waits up to `timeoutMs` (negative: no limit) for the held program to end and reaps it. `finished` is true
    // once it has ended (also on later calls); false on a time-out or when nothing is held (also when another
    // thread released it meanwhile). May run while another thread calls terminate() or release().
    ProcessExit wait(int timeoutMs);

    // Sends SIGKILL to the held program unless it has already been reaped. True when a signal was sent. Any thread.
    bool terminate();

    // Lets the held program go: a program still running is killed (SIGKILL) and reaped first. Any thread.
    void release();

private:
    // REQUIRES: m_lock held.
    void releaseLocked();
    ProcessExit reapLocked(bool block);

    mutable std::mutex m_lock;
    ProcessId m_pid = -1;   // guarded by m_lock
    int m_pidfd = -1;       // guarded by m_lock
    bool m_reaped = false;  // guarded by m_lock
    ProcessExit m_exit;     // guarded by m_lock
};

}  // namespace platform
