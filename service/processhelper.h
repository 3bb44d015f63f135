// Starting a program in the interactive user's session and waiting for it: how the full enumeration runs the
// network-drive helper KRIHelper. The service runs as the user who installed it, so the interactive user is the
// service's own user: the program is started as that user (the session way), hidden (standard streams on
// /dev/null, no window), with the service's environment, when a session is active (platform/session.h). There are
// no split tokens on Linux, so the way through the shell's elevated token is never taken.
//
// The program is held by a process descriptor (platform/childprocess.h): ending it never hits a recycled process
// id, and every program started is reaped, whether it ended by itself, was terminated, or was still held when the
// helper was destroyed.
//
// Thread rules: one thread starts and waits; terminate() may be called from another thread at any time, also while
// waitForExit() runs, which then returns.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

namespace platform {
class CChildProcess;
}

class CProcessHelper {
public:
    CProcessHelper();
    // Terminates a program still held and reaps it.
    virtual ~CProcessHelper();
    CProcessHelper(const CProcessHelper&) = delete;
    CProcessHelper& operator=(const CProcessHelper&) = delete;

    // Starts `program` (an absolute path: the caller names the copy beside the service; nothing is searched and
    // the path is never cut) with `args` in the interactive user's session. A program held before is terminated
    // and let go first. False, with nothing held and nothing logged, when no session is active or the program
    // cannot be started.
    bool startAsUser(const QString& program, const QStringList& args = {});

    // Returns true once the held program has ended (at once when none is held). No time limit: a wait that must
    // not go on is ended by terminate() from another thread.
    bool waitForExit();

    // Ends the held program (SIGKILL, the counterpart of terminating with exit code 0) and forgets it. Does
    // nothing when none is held or it has already ended (it is then only forgotten). Any thread.
    void terminate();

    // True while a started program is held.
    bool isHolding() const;
    // Its process id, -1 when none is held.
    std::int64_t processId() const;

private:
    std::unique_ptr<platform::CChildProcess> m_process;
};

// True when the interactive user works under a split (limited and elevated) token. Linux has none: false.
bool isExplorerTokenSplit();

// The first active interactive session: true with its id, false when nobody is logged on.
bool getActiveSessionId(std::uint32_t* sessionId);
