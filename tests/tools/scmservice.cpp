// A bare service on the service manager's dispatcher, without the Qt service host: the platform tests start it
// through CServiceManager::start. It reports running at once and appends what it receives to the file named by
// SCMSVC_LOG ("args <a> <b>", "control <code>", one a line). Further behaviour from the environment:
//   SCMSVC_ACCEPT       accepted-control bits (default 5: stop and shutdown)
//   SCMSVC_EXIT_EARLY   exit with code 3 before serving
//   SCMSVC_LINGER_MS    after reporting stopped, stay alive this long (a process still closing its files)
//   SCMSVC_START_GATE   a file: the service stays start pending until it exists
//   SCMSVC_START_FAIL   the service gives up while starting: stop pending, then stopped with exit codes 1064, 7
//   SCMSVC_STOP_GATE    a file: a stop reports stop pending at once and stopped only once the file exists
//   SCMSVC_SHOW_ENV     names of environment variables (comma-separated) recorded at start as "env <name>=<value>"
//                       ("env <name>" when it is not set)
// Stop and shutdown report stop pending, then stopped; pause and continue report paused and running.
#include "platform/servicedispatcher.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>

#include <thread>
#include <unistd.h>

using namespace platform;

namespace {

void record(const QString& line) {
    const QString path = qEnvironmentVariable("SCMSVC_LOG");
    if (path.isEmpty()) return;
    QFile f(path);
    if (f.open(QIODevice::Append)) f.write(line.toUtf8() + '\n');
}

ServiceStatus statusOf(ServiceState state, int accepted) {
    ServiceStatus s;
    s.state = state;
    s.controlsAccepted = accepted;
    return s;
}

// Waits until the file named by `variable` exists; nothing when the variable is not set. The test opens the gate
// whenever it is ready: there is no time limit.
void waitForGate(const char* variable) {
    const QByteArray path = qgetenv(variable);
    if (path.isEmpty()) return;
    while (access(path.constData(), F_OK) != 0) usleep(10000);
}

void recordEnvironment() {
    for (const QString& name : qEnvironmentVariable("SCMSVC_SHOW_ENV").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (qEnvironmentVariableIsSet(name.toLocal8Bit().constData()))
            record(QStringLiteral("env %1=%2").arg(name, qEnvironmentVariable(name.toLocal8Bit().constData())));
        else
            record(QStringLiteral("env ") + name);
    }
}

}  // namespace

int main() {
    if (qEnvironmentVariableIsSet("SCMSVC_EXIT_EARLY")) return 3;
    bool ok = false;
    int accepted = qEnvironmentVariableIntValue("SCMSVC_ACCEPT", &ok);
    if (!ok) accepted = ServiceAccept::Stop | ServiceAccept::Shutdown;
    const ServiceError error = CServiceDispatcher::run([accepted](const QStringList& args) {
        record(QStringLiteral("args ") + args.join(QLatin1Char(' ')));
        recordEnvironment();
        CServiceDispatcher::registerHandler([accepted](int control) {
            switch (control) {
            case ServiceControl::Stop:
            case ServiceControl::Shutdown:
                CServiceDispatcher::setStatus(statusOf(ServiceState::StopPending, 0));
                record(QStringLiteral("control %1").arg(control));
                if (qEnvironmentVariableIsSet("SCMSVC_STOP_GATE")) {
                    std::thread([] {
                        waitForGate("SCMSVC_STOP_GATE");
                        CServiceDispatcher::setStatus(statusOf(ServiceState::Stopped, 0));
                    }).detach();
                    return;
                }
                CServiceDispatcher::setStatus(statusOf(ServiceState::Stopped, 0));
                return;
            default:
                break;
            }
            record(QStringLiteral("control %1").arg(control));
            switch (control) {
            case ServiceControl::Pause:
                CServiceDispatcher::setStatus(statusOf(ServiceState::Paused, accepted));
                break;
            case ServiceControl::Continue:
                CServiceDispatcher::setStatus(statusOf(ServiceState::Running, accepted));
                break;
            default:
                break;
            }
        });
        if (qEnvironmentVariableIsSet("SCMSVC_START_FAIL")) {
            CServiceDispatcher::setStatus(statusOf(ServiceState::StopPending, 0));
            ServiceStatus failed = statusOf(ServiceState::Stopped, 0);
            failed.win32ExitCode = 1064;
            failed.serviceExitCode = 7;
            CServiceDispatcher::setStatus(failed);
            return;
        }
        waitForGate("SCMSVC_START_GATE");
        CServiceDispatcher::setStatus(statusOf(ServiceState::Running, accepted));
    });
    if (error != ServiceError::None) return 4;
    const int linger = qEnvironmentVariableIntValue("SCMSVC_LINGER_MS");
    if (linger > 0) usleep(useconds_t(linger) * 1000);
    return 0;
}
