/*
 * Turns each controller operation into one request to a service manager that the private half
 * makes on first use, and maps the manager's error code to a boolean. Every operation first goes
 * through manager(). When the manager cannot be reached, manager() records Unavailable as the last
 * service error and returns null, and the operation returns false. stop() sends the control and
 * then polls the status until the service is stopped or the polls run out. sendCommand() checks
 * the code's range and the running state before it sends anything.
 */
#include "common/qtservicecontroller.h"

#include "platform/servicemanager.h"

#include <QThread>
#include <QtGlobal>

using platform::CServiceManager;
using platform::ServiceError;
using platform::ServiceState;
using platform::ServiceStatus;

class QtServiceControllerPrivate {
public:
    QtServiceControllerPrivate(const QString& name, QtServiceController* q) : serviceName(name), q_ptr(q) {}

    // The manager, when it can be reached (the counterpart of loading the service functions); null otherwise.
    // A later call after a failure tries again.
    CServiceManager* manager() {
        if (!m_manager) m_manager = std::make_unique<CServiceManager>();
        if (!m_manager->available()) {
            platform::setLastServiceError(ServiceError::Unavailable);
            return nullptr;
        }
        return m_manager.get();
    }

    QString serviceName;
    QtServiceController* q_ptr;

private:
    std::unique_ptr<CServiceManager> m_manager;
};

QtServiceController::QtServiceController(const QString& name) : d_ptr(new QtServiceControllerPrivate(name, this)) {}

QtServiceController::~QtServiceController() { delete d_ptr; }

QString QtServiceController::serviceName() const { return d_ptr->serviceName; }

bool QtServiceController::isInstalled() const {
    CServiceManager* m = d_ptr->manager();
    // A null output pointer makes this a presence check only: any error from the query reads as
    // not installed.
    return m && m->queryConfig(d_ptr->serviceName, nullptr) == ServiceError::None;
}

bool QtServiceController::isRunning() const {
    CServiceManager* m = d_ptr->manager();
    ServiceStatus status;
    // A status query that fails reads as not running, whatever state the service is really in.
    return m && m->queryStatus(d_ptr->serviceName, &status) == ServiceError::None &&
           status.state != ServiceState::Stopped;
}

bool QtServiceController::uninstall() {
    CServiceManager* m = d_ptr->manager();
    return m && m->remove(d_ptr->serviceName) == ServiceError::None;
}

bool QtServiceController::start(const QStringList& arguments) {
    CServiceManager* m = d_ptr->manager();
    return m && m->start(d_ptr->serviceName, arguments) == ServiceError::None;
}

bool QtServiceController::start() { return start(QStringList()); }

bool QtServiceController::stop() {
    CServiceManager* m = d_ptr->manager();
    if (!m) return false;
    ServiceStatus status;
    const ServiceError error = m->control(d_ptr->serviceName, platform::ServiceControl::Stop, &status);
    if (error != ServiceError::None) {
        qCritical("stopping (%s)", qPrintable(platform::serviceErrorText(error)));
        return false;
    }
    // The reply tells the state right after the service took the control; it is stopped only once its process
    // has ended, which the manager's status shows.
    m->queryStatus(d_ptr->serviceName, &status);
    // The reply may already say stopped. In that case the loop never runs and no time is spent
    // sleeping.
    bool stopped = status.state == ServiceState::Stopped;
    // Worked number: 10 polls 200 ms apart watch a service that has not yet stopped for about 2 s
    // before false is returned.
    for (int polls = 0; !stopped && polls < kStopPolls; ++polls) {
        QThread::msleep(kStopPollIntervalMs);
        // A failed status query ends the polling early, and the result is then the last status
        // that was read.
        if (m->queryStatus(d_ptr->serviceName, &status) != ServiceError::None) break;
        stopped = status.state == ServiceState::Stopped;
    }
    return stopped;
}

bool QtServiceController::pause() {
    CServiceManager* m = d_ptr->manager();
    return m && m->control(d_ptr->serviceName, platform::ServiceControl::Pause) == ServiceError::None;
}

bool QtServiceController::resume() {
    CServiceManager* m = d_ptr->manager();
    return m && m->control(d_ptr->serviceName, platform::ServiceControl::Continue) == ServiceError::None;
}

bool QtServiceController::sendCommand(int code) {
    CServiceManager* m = d_ptr->manager();
    // isRunning() asks the manager for the status, so a service that is absent or stopped gets
    // false before any control is sent.
    if (!m || code < 0 || code > 127 || !isRunning()) return false;
    // User controls are counted from ServiceControl::UserFirst, so code 5 is sent as UserFirst +
    // 5.
    return m->control(d_ptr->serviceName, platform::ServiceControl::UserFirst + code) == ServiceError::None;
}
