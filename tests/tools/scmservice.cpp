// A bare service on the service manager's dispatcher, without the Qt service host: the platform tests start it
// through CServiceManager::start. It reports running at once and appends what it receives to the file named by
// SCMSVC_LOG ("args <a> <b>", "control <code>", one a line). Further behaviour from the environment:
//   SCMSVC_ACCEPT       accepted-control bits (default 5: stop and shutdown)
//   SCMSVC_EXIT_EARLY   exit with code 3 before serving
//   SCMSVC_LINGER_MS    after reporting stopped, stay alive this long (a process still closing its files)
// Stop and shutdown report stop pending, then stopped; pause and continue report paused and running.
#include "platform/servicedispatcher.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>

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

}  // namespace

int main() {
    if (qEnvironmentVariableIsSet("SCMSVC_EXIT_EARLY")) return 3;
    bool ok = false;
    int accepted = qEnvironmentVariableIntValue("SCMSVC_ACCEPT", &ok);
    if (!ok) accepted = ServiceAccept::Stop | ServiceAccept::Shutdown;
    const ServiceError error = CServiceDispatcher::run([accepted](const QStringList& args) {
        record(QStringLiteral("args ") + args.join(QLatin1Char(' ')));
        CServiceDispatcher::registerHandler([accepted](int control) {
            record(QStringLiteral("control %1").arg(control));
            switch (control) {
            case ServiceControl::Stop:
            case ServiceControl::Shutdown:
                CServiceDispatcher::setStatus(statusOf(ServiceState::StopPending, 0));
                CServiceDispatcher::setStatus(statusOf(ServiceState::Stopped, 0));
                break;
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
        CServiceDispatcher::setStatus(statusOf(ServiceState::Running, accepted));
    });
    if (error != ServiceError::None) return 4;
    const int linger = qEnvironmentVariableIntValue("SCMSVC_LINGER_MS");
    if (linger > 0) usleep(useconds_t(linger) * 1000);
    return 0;
}
