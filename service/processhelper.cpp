/*
 * Holds at most one started program through a CChildProcess. Every start, terminate and
 * destruction releases the held one first, so no program outlives its helper.
 */
#include "service/processhelper.h"

#include "platform/childprocess.h"
#include "platform/session.h"

CProcessHelper::CProcessHelper() : m_process(std::make_unique<platform::CChildProcess>()) {}

CProcessHelper::~CProcessHelper() { m_process->release(); }

bool CProcessHelper::startAsUser(const QString& program, const QStringList& args) {
    m_process->release();
    std::uint32_t session = 0;
    if (isExplorerTokenSplit() || !getActiveSessionId(&session)) return false;
    return m_process->start(program, args, true);
}

bool CProcessHelper::waitForExit() {
    // Loops until the wait reports an end or the program is no longer held; this is how
    // terminate() from another thread ends the wait.
    while (m_process->isHeld()) {
        if (m_process->wait(-1).finished) break;
    }
    return true;
}

void CProcessHelper::terminate() { m_process->release(); }

bool CProcessHelper::isHolding() const { return m_process->isHeld(); }

std::int64_t CProcessHelper::processId() const { return m_process->pid(); }

bool isExplorerTokenSplit() { return false; }

bool getActiveSessionId(std::uint32_t* sessionId) { return platform::activeSessionId(sessionId); }
