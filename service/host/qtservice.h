// The service host: turns a Qt console program into a service of the service manager (platform/servicemanager.h).
// It owns the program's command line: the switches install, uninstall, report on, control or run the service from
// a console; without a switch the program becomes the service when the manager started it, and otherwise asks the
// manager to start the installed service.
//
// As a service it runs the manager's dispatcher on a thread of its own (HandlerThread), hands each control to the
// main thread as an event (1000 + code: 1001 stop, 1002 pause, 1003 continue, 1128-1255 user commands 0-127, 1256
// start), keeps the control handler waiting until the main thread has handled it (so controls never overlap and a
// stop returns to its sender only when stop() has returned), and reports the states:
//   start: start pending (2) -> running (4); stop: stop pending (3) -> stopped (1) when the event loop has ended;
//   shutdown (SIGTERM): the stop without a stop-pending report; pause (6 -> 7) and continue (5 -> 4) only for a
//   service that can be suspended. A user's log-off (SIGHUP) never ends the service.
//
// Switches (argument 1, exact and case-sensitive; %s is the service name; exit codes as the process sees them):
//   -i / -install [account] [password]   install; "-1" (255) when it failed. The account may be empty, LocalSystem
//                                         or the installing user: the service always runs as that user; another
//                                         account fails the install. A password is never stored.
//   -u / -uninstall                      remove; -1 when the removal failed
//   -v / -version                        name, program, installed?, running?
//   -exec_debug                          run in the console: start() in the event loop; SIGINT or SIGTERM stop it
//                                        as the stop control does (stop(), then the loop ends: exit code 0)
//   -t / -terminate, -p / -pause, -r / -resume, -c / -command [num], -h / -help
//   anything else, or nothing            run as the service (-4, 252, when that failed)
//
// Thread rules: construct, exec() and every setter in the main thread. start(), stop(), pause(), resume() and
// processCommand() are called in the main thread, one at a time.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QFlags>
#include <QString>
#include <QStringList>

class QtServiceBasePrivate;

class QtServiceBase {
public:
    enum StartupType { AutoStartup = 0, ManualStartup = 1 };
    enum ServiceFlag {
        Default = 0x00,
        CanBeSuspended = 0x01,
        CannotBeStopped = 0x02,
        NeedsStopOnShutdown = 0x04,
    };
    Q_DECLARE_FLAGS(ServiceFlags, ServiceFlag)

    // `name` longer than 255 characters is cut (with a warning); backslashes in it become NUL characters (with a
    // warning), which no service manager accepts. `argv` is read with the local 8-bit encoding.
    QtServiceBase(int argc, char** argv, const QString& name);
    virtual ~QtServiceBase();
    QtServiceBase(const QtServiceBase&) = delete;
    QtServiceBase& operator=(const QtServiceBase&) = delete;

    QString serviceName() const;
    QString serviceDescription() const;
    void setServiceDescription(const QString& description);
    QString displayName() const;
    void setDisplayName(const QString& name);
    StartupType startupType() const;
    void setStartupType(StartupType type);
    ServiceFlags serviceFlags() const;
    // While running as a service, a change recomputes the accepted controls and reports the status again.
    void setServiceFlags(ServiceFlags flags);
    // The environment variables the service reads: install records each as it is then (its value, or that it is
    // not set), and the service manager starts the service with them whoever starts it.
    QStringList serviceEnvironment() const;
    void setServiceEnvironment(const QStringList& names);

    // Carries out the command line (above) and returns the process exit code.
    int exec();

    // Writes an error entry to the service manager's event log (and the system log).
    void logMessage(const QString& message, const QByteArray& data = QByteArray());

    // The one host of the process, null when there is none.
    static QtServiceBase* instance();

protected:
    virtual void start() = 0;
    virtual void stop();
    virtual void pause();
    virtual void resume();
    virtual void processCommand(int code);
    // Builds the application object from the arguments (the service's start arguments when run as a service).
    virtual void createApplication(int& argc, char** argv) = 0;
    // Runs the application's event loop; returns its exit code.
    virtual int executeApplication() = 0;

private:
    friend class QtServiceBasePrivate;
    friend class QtServiceControllerHandler;
    friend class QtServiceStarter;
    QtServiceBasePrivate* d_ptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(QtServiceBase::ServiceFlags)

// The host over an application class: it makes the application object and runs its event loop.
template <typename Application>
class QtService : public QtServiceBase {
public:
    QtService(int argc, char** argv, const QString& name) : QtServiceBase(argc, argv, name) {}
    ~QtService() override = default;

protected:
    Application* application() const { return m_app; }

    void createApplication(int& argc, char** argv) override { m_app = new Application(argc, argv); }
    int executeApplication() override { return Application::exec(); }

private:
    Application* m_app = nullptr;
};
