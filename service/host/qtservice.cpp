/*
 * Hosts a QtServiceBase either under the platform's service dispatcher or in a console, and
 * implements exec's command-line options. As a service, a HandlerThread runs the dispatcher. Its
 * serviceMain copies the start arguments, releases argsReceived, waits on appReady until the main
 * thread has built the application, then registers controlHandler. Each control becomes an event
 * number stored in pendingType under sys->mutex and queued to onControl on the main thread, and
 * the dispatcher thread waits until the handled counter reaches its ticket. g_sys is what the
 * dispatcher callbacks read; it is null whenever no service state is live.
 */
#include "service/host/qtservice.h"

#include "common/sysutils.h"
#include "platform/paths.h"
#include "platform/servicedispatcher.h"
#include "platform/servicemanager.h"
#include "platform/termsignal.h"
#include "platform/userinfo.h"
#include "service/host/qtservice_p.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <vector>

using platform::CServiceDispatcher;
using platform::CServiceManager;
using platform::ServiceError;
using platform::ServiceState;

namespace {

// Set by the constructor and cleared by the destructor; serviceMain does nothing while it is null.
QtServiceBase* g_instance = nullptr;
// The state of the run as a service, for the dispatcher's callbacks; set and cleared by the main thread.
std::atomic<QtServiceSysPrivate*> g_sys{nullptr};

constexpr int kEventBase = 1000;
// Equals kEventBase + kInternalStart (1000 + 256). onControl tests for it before the user-command
// range, so it is never passed to processCommand.
constexpr int kEventStart = 1256;
constexpr int kInternalStart = 256;
// How long startAsService waits for the dispatcher to deliver arguments or fail before giving up.
constexpr int kArgumentsTimeoutMs = 20000;
// How long the main thread waits for the dispatcher thread after the application ends; it may not
// have returned by then.
constexpr int kHandlerThreadEndMs = 1000;

// The warning form of the host: the message and, in parentheses, why the last manager call failed.
void warning(const char* message) {
    // Used for failures of the service manager, where the last service error explains the cause.
    qCritical("%s (%s)", message, qPrintable(platform::serviceErrorText(platform::lastServiceError())));
}

// Arguments as 8-bit strings kept alive for an argv.
struct Argv {
    explicit Argv(const QStringList& list) {
        for (const QString& s : list) store.push_back(s.toLocal8Bit());
        // Pointers are taken only after store has stopped growing, so later growth of the vector
        // cannot affect them.
        for (QByteArray& s : store) pointers.push_back(s.data());
        pointers.push_back(nullptr);
        // argc counts the strings only; the trailing null pointer ends argv as C expects. In both
        // callers the object outlives executeApplication.
        argc = int(store.size());
    }
    std::vector<QByteArray> store;
    std::vector<char*> pointers;
    int argc = 0;
};

void controlHandler(int code);

// The service main: runs on the dispatcher's service-main thread.
void serviceMain(const QStringList& args) {
    QtServiceSysPrivate* sys = g_sys.load();
    if (!g_instance || !sys) return;
    // As the manager passes them: the service name first, then the start arguments.
    sys->serviceArgs << g_instance->serviceName() << args;
    // This release lets startAsService build the argv; appReady is released only once the
    // controller handler exists, so queued controls have a receiver.
    sys->argsReceived.release();
    sys->appReady.acquire();
    if (!CServiceDispatcher::registerHandler(&controlHandler)) return;
    // The start goes through controlHandler itself: it is reported StartPending, run on the main
    // thread, then reported Running.
    controlHandler(kInternalStart);
}

// Posts the control event and waits until the main thread has handled it. REQUIRES: `lock` holds sys->mutex.
void postAndWait(QtServiceSysPrivate* sys, std::unique_lock<std::mutex>& lock, int type) {
    // posted counts posts and handled counts finished ones, so waiting for handled >= ticket
    // returns once this post is done. For example, with posted at 2 the ticket is 3, and the wait
    // returns when onControl raises handled to 3. The wait releases the mutex meanwhile.
    const quint64 ticket = ++sys->posted;
    sys->pendingType = type;
    // Queued, so onControl runs in the main thread's event loop.
    QMetaObject::invokeMethod(sys->controllerHandler, "onControl", Qt::QueuedConnection);
    sys->condition.wait(lock, [&] { return sys->handled >= ticket; });
}

// The control handler: runs on the dispatcher's thread (the internal start on the service-main thread).
void controlHandler(int code) {
    QtServiceSysPrivate* sys = g_sys.load();
    if (!sys) return;
    {
        // The whole switch holds the mutex, so controls are posted one at a time.
        std::unique_lock lock(sys->mutex);
        switch (code) {
        case kInternalStart:
            sys->report(ServiceState::StartPending);
            postAndWait(sys, lock, kEventStart);
            sys->report(ServiceState::Running);
            break;
        case platform::ServiceControl::Stop:
            // Stopped is not reported here: startAsService reports it once the application has
            // returned.
            sys->report(ServiceState::StopPending);
            postAndWait(sys, lock, kEventBase + code);
            break;
        case platform::ServiceControl::Pause:
            sys->report(ServiceState::PausePending);
            postAndWait(sys, lock, kEventBase + code);
            sys->report(ServiceState::Paused);
            break;
        case platform::ServiceControl::Continue:
            sys->report(ServiceState::ContinuePending);
            postAndWait(sys, lock, kEventBase + code);
            sys->report(ServiceState::Running);
            break;
        case platform::ServiceControl::Interrogate:
            // Nothing is posted; the current state is re-reported below.
            break;
        case platform::ServiceControl::Shutdown:
            // A shutdown stops the service without reporting stop pending.
            postAndWait(sys, lock, kEventBase + platform::ServiceControl::Stop);
            break;
        default:
            if (code >= platform::ServiceControl::UserFirst && code <= platform::ServiceControl::UserLast)
                postAndWait(sys, lock, kEventBase + code);
            break;
        }
    }
    const ServiceState now = sys->state();
    // The current state is re-reported after each control (an interrogate gets its answer this
    // way), but never Stopped, which the main thread reports itself.
    if (now != ServiceState::Stopped) sys->report(now);
}

}  // namespace

// ---- QtServiceSysPrivate ----

QtServiceSysPrivate::QtServiceSysPrivate(QtServiceBase::ServiceFlags flags) {
    m_status.state = ServiceState::Stopped;
    m_status.controlsAccepted = acceptedControls(flags);
}

// For example, CanBeSuspended alone gives Stop | PauseContinue, and CannotBeStopped |
// NeedsStopOnShutdown gives Shutdown only.
int QtServiceSysPrivate::acceptedControls(QtServiceBase::ServiceFlags flags) {
    int accepted = 0;
    if (!(flags & QtServiceBase::CannotBeStopped)) accepted |= platform::ServiceAccept::Stop;
    if (flags & QtServiceBase::CanBeSuspended) accepted |= platform::ServiceAccept::PauseContinue;
    if (flags & QtServiceBase::NeedsStopOnShutdown) accepted |= platform::ServiceAccept::Shutdown;
    return accepted;
}

void QtServiceSysPrivate::report(ServiceState state) {
    std::lock_guard lock(m_statusLock);
    m_status.state = state;
    // The whole status is sent on each report, so values set by setAccepted or setExitCode take
    // effect at the next report.
    CServiceDispatcher::setStatus(m_status);
}

void QtServiceSysPrivate::setAccepted(int accepted) {
    std::lock_guard lock(m_statusLock);
    m_status.controlsAccepted = accepted;
}

void QtServiceSysPrivate::setExitCode(int code) {
    std::lock_guard lock(m_statusLock);
    m_status.win32ExitCode = code;
}

ServiceState QtServiceSysPrivate::state() const {
    std::lock_guard lock(m_statusLock);
    return m_status.state;
}

// ---- HandlerThread ----

void HandlerThread::run() {
    // Blocks for as long as the dispatcher runs.
    const ServiceError error = CServiceDispatcher::run(&serviceMain);
    if (error != ServiceError::None) {
        success = false;
        // This error marks a launch from a console; startAsService then asks the manager to start
        // the service instead.
        if (error == ServiceError::NotStartedByManager) {
            console = true;
        } else if (QtServiceBase* service = QtServiceBase::instance()) {
            service->logMessage(
                QStringLiteral("The Service failed to start [%1]").arg(platform::serviceErrorText(error)));
        }
        // Wakes startAsService, which is waiting for arguments, so it reads success at once
        // instead of timing out. success and console are written before this release.
        if (QtServiceSysPrivate* sys = g_sys.load()) sys->argsReceived.release();
    }
    // Published with release ordering; startAsService reads it with acquire before deleting the
    // thread object.
    ended.store(true, std::memory_order_release);
}

// ---- QtServiceControllerHandler ----

QtServiceControllerHandler::QtServiceControllerHandler(QtServiceBase* service, QtServiceSysPrivate* sys)
    : m_service(service), m_sys(sys) {}

void QtServiceControllerHandler::onControl() {
    int type;
    {
        std::lock_guard lock(m_sys->mutex);
        type = m_sys->pendingType;
    }
    // Quitting the event loop makes executeApplication return in startAsService.
    if (type == kEventBase + platform::ServiceControl::Stop) {
        m_service->stop();
        QCoreApplication::quit();
    } else if (type == kEventBase + platform::ServiceControl::Pause) {
        m_service->pause();
    } else if (type == kEventBase + platform::ServiceControl::Continue) {
        m_service->resume();
    } else if (type == kEventStart) {
        m_service->start();
    } else if (type >= kEventBase + platform::ServiceControl::UserFirst) {
        m_service->processCommand(type - kEventBase - platform::ServiceControl::UserFirst);
    }
    {
        std::lock_guard lock(m_sys->mutex);
        // Incremented under the mutex before notifying, so the waiter's predicate cannot miss it.
        ++m_sys->handled;
    }
    m_sys->condition.notify_all();
}

// ---- QtServiceStarter ----

QtServiceStarter::QtServiceStarter(QtServiceBase* service) : m_service(service) {}

void QtServiceStarter::slotStart() {
    m_service->start();
    // From now on SIGINT and SIGTERM end the run the way the stop control ends a service.
    const int fd = platform::terminationSignalFd(true);
    // A negative descriptor leaves signals unwatched.
    if (fd >= 0) {
        m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &QtServiceStarter::slotTerminate);
    }
}

void QtServiceStarter::slotTerminate() {
    // A wake-up that drained no signal is ignored, and m_stopped makes stop run at most once.
    if (platform::drainTerminationSignals(int(m_notifier->socket())) == 0 || m_stopped) return;
    m_stopped = true;
    // Disabled so that further signals do not fire again while the loop ends.
    m_notifier->setEnabled(false);
    m_service->stop();
    QCoreApplication::quit();
}

// ---- QtServiceBasePrivate ----

QtServiceBasePrivate::QtServiceBasePrivate(QtServiceBase* q, const QString& name, const QStringList& arguments)
    : q_ptr(q), serviceName(name), args(arguments), controller(name) {}

bool QtServiceBasePrivate::install(const QString& account, const QString& password) {
    Q_UNUSED(password);  // the service runs as the installing user: no password is needed, none is stored
    CServiceManager manager;
    if (!manager.available()) return false;
    QString act = account;
    if (!act.isEmpty() && !act.contains(QLatin1Char('\\'))) act.prepend(QStringLiteral(".\\"));
    // An empty account or LocalSystem installs with no account and marks the service interactive.
    const bool useAccount = !act.isEmpty() && !act.endsWith(QLatin1String("\\LocalSystem"));
    if (useAccount) {
        // Only the installing user can be named: a service never runs as anyone else.
        const QString domain = act.section(QLatin1Char('\\'), 0, -2);
        const QString user = act.section(QLatin1Char('\\'), -1);
        const bool thisMachine = domain == QLatin1String(".") ||
                                 domain.compare(platform::machineName(), Qt::CaseInsensitive) == 0;
        if (!thisMachine || user.isEmpty() || user != platform::currentUserName()) {
            // Recorded so that the failure message shows why the install was refused.
            platform::setLastServiceError(ServiceError::InvalidParameter);
            return false;
        }
    }
    platform::ServiceConfig config;
    config.name = serviceName;
    config.displayName = displayName;
    config.description = description;
    config.program = platform::exePath();
    config.startType = startupType == QtServiceBase::AutoStartup ? platform::StartType::Automatic
                                                                 : platform::StartType::Demand;
    config.interactive = !useAccount;
    config.account = useAccount ? act : QString();
    for (const QString& name : environmentNames) {
        const QByteArray native = name.toLocal8Bit();
        // A name set in this process is stored as NAME=value with its current value; one that is
        // not set is stored as the bare NAME.
        config.environment << (qEnvironmentVariableIsSet(native.constData())
                                   ? name + QLatin1Char('=') + qEnvironmentVariable(native.constData())
                                   : name);
    }
    return manager.create(config) == ServiceError::None;
}

bool QtServiceBasePrivate::startAsService() {
    auto* sys = new QtServiceSysPrivate(flags);
    // Published before the dispatcher starts, so serviceMain finds it; finish clears it before
    // deleting, so callbacks never read a freed pointer.
    g_sys = sys;
    auto finish = [sys](bool result) {
        g_sys = nullptr;
        delete sys;
        return result;
    };
    if (!CServiceManager().available()) return finish(false);

    auto* handlerThread = new HandlerThread;
    handlerThread->start(QThread::InheritPriority);
    // Wakes on either the arguments or a dispatcher failure, since HandlerThread releases the
    // semaphore on error.
    if (!sys->argsReceived.try_acquire_for(std::chrono::milliseconds(kArgumentsTimeoutMs))) {
        // The dispatcher is stuck: its thread and state stay as they are until the process ends.
        g_sys = nullptr;
        return false;
    }
    if (!handlerThread->success) {
        handlerThread->wait();
        while (!handlerThread->ended.load(std::memory_order_acquire)) QThread::yieldCurrentThread();
        const bool console = handlerThread->console;
        delete handlerThread;
        finish(false);
        if (!console) return false;
        // Started from a console: ask the manager to start the installed service. The instance it starts must
        // find this program's single-instance guard free.
        kr::releaseInstanceGuard();
        // mid(1) drops the program path.
        return controller.start(args.mid(1));
    }

    // Built from serviceArgs, so argv[0] is the service name, followed by the start arguments.
    Argv argv(sys->serviceArgs);
    q_ptr->createApplication(argv.argc, argv.pointers.data());
    if (!QCoreApplication::instance()) {
        g_sys = nullptr;  // the service main waits for the application for good; the process ends anyway
        return false;
    }
    // The log-off filter: a user's log-off never ends the service (the dispatcher ignores SIGHUP too).
    platform::ignoreHangup();
    // Created on the main thread once the application exists, so the queued onControl calls run
    // there.
    sys->controllerHandler = new QtServiceControllerHandler(q_ptr, sys);
    sys->appReady.release();

    // The exit code is stored before the Stopped report, so that report carries it.
    sys->setExitCode(q_ptr->executeApplication());
    sys->report(ServiceState::Stopped);

    handlerThread->wait(kHandlerThreadEndMs);
    delete sys->controllerHandler;
    sys->controllerHandler = nullptr;
    // The thread object is deleted only when the flag is set and QThread also reports the thread
    // finished.
    const bool ended = handlerThread->ended.load(std::memory_order_acquire) && handlerThread->wait(0);
    if (ended) delete handlerThread;
    QCoreApplication::quit();
    if (!ended) {
        g_sys = nullptr;  // the dispatcher may still touch the state: it is left to the process's end
        return true;
    }
    return finish(true);
}

int QtServiceBasePrivate::runInConsole(const QStringList& arguments) {
    Argv argv(arguments);
    q_ptr->createApplication(argv.argc, argv.pointers.data());
    if (!QCoreApplication::instance()) return -1;
    QtServiceStarter starter(q_ptr);
    // A zero-delay timer makes slotStart run inside the event loop, after executeApplication has
    // begun.
    QTimer::singleShot(0, &starter, &QtServiceStarter::slotStart);
    return q_ptr->executeApplication();
}

// ---- QtServiceBase ----

QtServiceBase::QtServiceBase(int argc, char** argv, const QString& name) {
    // The most recently constructed object becomes the instance.
    g_instance = this;
    QString nm = name;
    // A 300-character name keeps its first 255 characters.
    if (nm.size() > 255) {
        qWarning("QtService: 'name' is longer than 255 characters.");
        nm.truncate(255);
    }
    if (nm.contains(QLatin1Char('\\'))) {
        qWarning("QtService: 'name' contains backslashes '\\'.");
        // Each backslash is replaced by a NUL character.
        nm.replace(QLatin1Char('\\'), QChar(u'\0'));
    }
    QStringList args;
    // argv[0] is kept, so args.at(1) is the first option.
    for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    d_ptr = new QtServiceBasePrivate(this, nm, args);
}

QtServiceBase::~QtServiceBase() {
    delete d_ptr;
    g_instance = nullptr;
}

QtServiceBase* QtServiceBase::instance() { return g_instance; }

QString QtServiceBase::serviceName() const { return d_ptr->controller.serviceName(); }
QString QtServiceBase::serviceDescription() const { return d_ptr->description; }
void QtServiceBase::setServiceDescription(const QString& description) { d_ptr->description = description; }
QString QtServiceBase::displayName() const { return d_ptr->displayName; }
void QtServiceBase::setDisplayName(const QString& name) { d_ptr->displayName = name; }
QStringList QtServiceBase::serviceEnvironment() const { return d_ptr->environmentNames; }
void QtServiceBase::setServiceEnvironment(const QStringList& names) { d_ptr->environmentNames = names; }
QtServiceBase::StartupType QtServiceBase::startupType() const { return d_ptr->startupType; }
void QtServiceBase::setStartupType(StartupType type) { d_ptr->startupType = type; }
QtServiceBase::ServiceFlags QtServiceBase::serviceFlags() const { return d_ptr->flags; }

void QtServiceBase::setServiceFlags(ServiceFlags flags) {
    // Unchanged flags cause no status report.
    if (d_ptr->flags == flags) return;
    d_ptr->flags = flags;
    // While running as a service, the new accepted controls are sent at once along with the
    // current state.
    if (QtServiceSysPrivate* sys = g_sys.load()) {
        sys->setAccepted(QtServiceSysPrivate::acceptedControls(flags));
        sys->report(sys->state());
    }
}

// These do nothing here; the control events call them.
void QtServiceBase::stop() {}
void QtServiceBase::pause() {}
void QtServiceBase::resume() {}
void QtServiceBase::processCommand(int) {}

void QtServiceBase::logMessage(const QString& message, const QByteArray& data) {
    CServiceManager manager;
    if (!manager.available()) return;
    QString text = message;
    // The data is appended in lower-case hex: bytes 0x01 0xAB give " [data: 01ab]".
    if (!data.isEmpty()) text += QStringLiteral(" [data: %1]").arg(QString::fromLatin1(data.toHex()));
    manager.registry().logEvent(serviceName(), text);
}

int QtServiceBase::exec() {
    const QByteArray name = serviceName().toLatin1();
    const QStringList& args = d_ptr->args;
    // Only the first option is examined; an unknown option falls through to starting as a service.
    if (args.size() > 1) {
        const QString a = args.at(1);
        if (a == QLatin1String("-i") || a == QLatin1String("-install")) {
            if (d_ptr->controller.isInstalled()) {
                fprintf(stderr, "The service %s is already installed\n", name.constData());
                return 0;
            }
            // A missing account or password reads as an empty string, which installs with no
            // account.
            if (!d_ptr->install(args.value(2), args.value(3))) {
                fprintf(stderr, "The service %s could not be installed\n", name.constData());
                return -1;
            }
            printf("The service %s has been installed under: %s\n", name.constData(),
                   platform::exePath().toLocal8Bit().constData());
            fflush(stdout);
            return 0;
        }
        if (a == QLatin1String("-u") || a == QLatin1String("-uninstall")) {
            if (!d_ptr->controller.isInstalled()) {
                fprintf(stderr, "The service %s is not installed\n", name.constData());
                return 0;
            }
            if (!d_ptr->controller.uninstall()) {
                fprintf(stderr, "The service %s could not be uninstalled\n", name.constData());
                return -1;
            }
            printf("The service %s has been uninstalled.\n", name.constData());
            fflush(stdout);
            return 0;
        }
        if (a == QLatin1String("-v") || a == QLatin1String("-version")) {
            printf("The service\n\t%s\n\t%s\n\n", name.constData(), args.at(0).toLocal8Bit().constData());
            printf("is %s", d_ptr->controller.isInstalled() ? "installed" : "not installed");
            printf(" and %s\n\n", d_ptr->controller.isRunning() ? "running" : "not running");
            fflush(stdout);
            return 0;
        }
        if (a == QLatin1String("-exec_debug")) {
            QStringList rest = args;
            // Only the option is removed, so the application sees the program path and the
            // remaining arguments.
            rest.removeAt(1);
            const int result = d_ptr->runInConsole(rest);
            if (result == -1) warning("The service could not be executed.");
            return result;
        }
        if (a == QLatin1String("-t") || a == QLatin1String("-terminate")) {
            if (!d_ptr->controller.stop()) warning("The service could not be stopped.");
            return 0;
        }
        if (a == QLatin1String("-p") || a == QLatin1String("-pause")) {
            d_ptr->controller.pause();
            return 0;
        }
        if (a == QLatin1String("-r") || a == QLatin1String("-resume")) {
            d_ptr->controller.resume();
            return 0;
        }
        if (a == QLatin1String("-c") || a == QLatin1String("-command")) {
            // A missing or non-numeric code is sent as 0.
            d_ptr->controller.sendCommand(args.value(2).toInt());
            return 0;
        }
        if (a == QLatin1String("-h") || a == QLatin1String("-help")) {
            printf("\n%s -[i|u|e|t|p|r|c|v|h]\n"
                   "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account and "
                   "password\n"
                   "\t-u(ninstall)\t: Uninstall the service.\n"
                   "\t-t(erminate)\t: Stop the service.\n"
                   "\t-p(ause)\t: Pause the service.\n"
                   "\t-r(esume)\t: Resume a paused service.\n"
                   "\t-c(ommand) num\t: Send command code num to the service.\n"
                   "\t-v(ersion)\t: Print version and status information.\n"
                   "\t-h(elp)   \t: Show this help\n"
                   "\tNo arguments\t: Start the service.\n",
                   args.at(0).toLocal8Bit().constData());
            fflush(stdout);
            return 0;
        }
    }
    if (!d_ptr->startAsService()) {
        fprintf(stderr, "The service %s could not start\n", name.constData());
        // Both a failed start and a console launch whose manager start fails end here.
        return -4;
    }
    return 0;
}
