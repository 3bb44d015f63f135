/*
 * Stops the service on a thread of its own; the destructor waits for run() to end.
 */
#include "gui/dialogs/stopservie.h"

#include "common/iservicecontrol.h"

CStopServie::CStopServie(std::unique_ptr<IServiceControl> service) : m_service(std::move(service)) {}

CStopServie::~CStopServie() { wait(); }

void CStopServie::run() {
    if (m_service && m_service->isRunning()) m_service->stop();
}
