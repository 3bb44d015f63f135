// The host's private parts: its state, the state of a run as a service, the dispatcher's thread, the receiver of
// control events in the main thread and the starter of a console run. Only qtservice.cpp uses them.
#pragma once

#include "common/qtservicecontroller.h"
#include "platform/servicetypes.h"
#include "service/host/qtservice.h"

#include <QObject>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <semaphore>

class QSocketNotifier;

// The state of a run as a service: from the start of the dispatcher until the host's exec() returns.
class QtServiceSysPrivate {
public:
    explicit QtServiceSysPrivate(QtServiceBase::ServiceFlags flags);

    // The accepted-control bits for `flags`.
    static int acceptedControls(QtServiceBase::ServiceFlags flags);

    // Sets the state (and the accepted controls) and reports the status to the manager.
    void report(platform::ServiceState state);
    void setAccepted(int accepted);
    void setExitCode(int code);
    platform::ServiceState state() const;

    // The standard library's primitives rather than Qt's: the race checker sees what they order.
    QStringList serviceArgs;      // from the manager; written before argsReceived is released
    std::counting_semaphore<> argsReceived{0};
    std::counting_semaphore<> appReady{0};

    // Control events: the handler sets the event's type, asks the receiver in the main thread to handle it, and
    // waits on `condition` until it has. One event at a time: controls come one by one.
    std::mutex mutex;
    std::condition_variable condition;
    int pendingType = 0;          // guarded by mutex
    quint64 posted = 0;           // guarded by mutex
    quint64 handled = 0;          // guarded by mutex
    class QtServiceControllerHandler* controllerHandler = nullptr;

private:
    mutable std::mutex m_statusLock;
    platform::ServiceStatus m_status;  // guarded by m_statusLock
};

// Runs the dispatcher; its run() lasts as long as the service.
class HandlerThread : public QThread {
public:
    std::atomic<bool> success{true};   // the dispatcher call succeeded
    std::atomic<bool> console{false};  // not started by the manager
    std::atomic<bool> ended{false};    // run() has done its last access to the service state

protected:
    void run() override;
};

// Receives the control events in the main thread and calls the service's operations.
class QtServiceControllerHandler : public QObject {
    Q_OBJECT
public:
    QtServiceControllerHandler(QtServiceBase* service, QtServiceSysPrivate* sys);

public slots:
    // Handles the pending event (1001 stop, 1002 pause, 1003 continue, 1128-1255 user commands, 1256 start), then
    // wakes the waiting handler. Queued from the handler's thread; the event's type travels in the service state
    // under its mutex rather than in the posted call, where the race checker could not see it handed over.
    void onControl();

private:
    QtServiceBase* m_service;
    QtServiceSysPrivate* m_sys;
};

// Starts a console run inside its event loop, and stops it on SIGINT or SIGTERM.
class QtServiceStarter : public QObject {
    Q_OBJECT
public:
    explicit QtServiceStarter(QtServiceBase* service);

public slots:
    void slotStart();

private slots:
    void slotTerminate();

private:
    QtServiceBase* m_service;
    QSocketNotifier* m_notifier = nullptr;
    bool m_stopped = false;
};

class QtServiceBasePrivate {
public:
    QtServiceBasePrivate(QtServiceBase* q, const QString& name, const QStringList& args);

    // Installs the service with this program; false when it cannot be installed.
    bool install(const QString& account, const QString& password);
    // Runs as the service (or hands over to the manager from a console); false when that failed.
    bool startAsService();
    // The console run; -1 when no application object could be made.
    int runInConsole(const QStringList& arguments);

    QtServiceBase* q_ptr;
    QString serviceName;
    QString displayName;
    QString description;
    QStringList environmentNames;
    QtServiceBase::StartupType startupType = QtServiceBase::ManualStartup;
    QtServiceBase::ServiceFlags flags = QtServiceBase::Default;
    QStringList args;
    QtServiceController controller;
};
