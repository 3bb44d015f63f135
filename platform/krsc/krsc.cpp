// krsc: the command line of the service manager (platform/servicemanager.h), installed beside KRService.
//
//   krsc [--root <folder>] [--wait <s>] ...        how long start and stop wait (default 60 seconds)
//   krsc [--root <folder>] query <name>            the installed record and the status
//   krsc [--root <folder>] start <name> [args...]  start; waits until the service runs or has failed
//   krsc [--root <folder>] stop <name>             stop control; waits until the process has ended
//   krsc [--root <folder>] pause|continue <name>
//   krsc [--root <folder>] control <name> <code>   a control code: 128 + n sends user command n
//   krsc [--root <folder>] delete <name>           remove (a running service goes when it stops)
//   krsc [--root <folder>] boot                    start every service of automatic start (the login entry)
//
// Exit codes: 0 done, 1 the manager refused or failed, or the service did not start or stop within the wait
// (stderr says why), 2 wrong usage.
#include "platform/servicemanager.h"

#include <QStringList>

#include <cstdio>

using namespace platform;

namespace {

const char* stateName(ServiceState state) {
    switch (state) {
    case ServiceState::Stopped: return "stopped";
    case ServiceState::StartPending: return "start pending";
    case ServiceState::StopPending: return "stop pending";
    case ServiceState::Running: return "running";
    case ServiceState::ContinuePending: return "continue pending";
    case ServiceState::PausePending: return "pause pending";
    case ServiceState::Paused: return "paused";
    }
    return "unknown";
}

QString acceptedText(int accepted) {
    QStringList names;
    if (accepted & ServiceAccept::Stop) names << QStringLiteral("stop");
    if (accepted & ServiceAccept::PauseContinue) names << QStringLiteral("pause/continue");
    if (accepted & ServiceAccept::Shutdown) names << QStringLiteral("shutdown");
    return names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", "));
}

int usage() {
    fprintf(stderr,
            "usage: krsc [--root <folder>] [--wait <seconds>] query|start|stop|pause|continue|delete <name>\n"
            "       krsc [--root <folder>] [--wait <seconds>] start <name> [arguments...]\n"
            "       krsc [--root <folder>] control <name> <code>\n"
            "       krsc [--root <folder>] boot\n");
    return 2;
}

int failed(const QString& what, const QString& why) {
    fprintf(stderr, "krsc: %s: %s\n", what.toLocal8Bit().constData(), why.toLocal8Bit().constData());
    return 1;
}

int failed(const QString& what, ServiceError error) { return failed(what, serviceErrorText(error)); }

void printStatus(const QString& name, const ServiceStatus& s) {
    printf("Name:         %s\n", name.toLocal8Bit().constData());
    printf("State:        %d (%s)\n", int(s.state), stateName(s.state));
    if (s.pid > 0) printf("Process:      %lld\n", static_cast<long long>(s.pid));
    printf("Accepts:      %s\n", acceptedText(s.controlsAccepted).toLocal8Bit().constData());
    printf("Exit code:    %d\n", s.win32ExitCode);
}

}  // namespace

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    QString root;
    if (args.size() >= 2 && args.at(0) == QLatin1String("--root")) {
        root = args.at(1);
        args = args.mid(2);
    }
    // How long a start or a stop waits for the service to get there.
    int waitSeconds = 60;
    if (args.size() >= 2 && args.at(0) == QLatin1String("--wait")) {
        bool ok = false;
        waitSeconds = args.at(1).toInt(&ok);
        if (!ok || waitSeconds < 0 || waitSeconds > 24 * 3600) return usage();
        args = args.mid(2);
    }
    const int waitMs = waitSeconds * 1000;
    if (args.isEmpty()) return usage();
    CServiceManager manager(root);
    const QString command = args.at(0);

    if (command == QLatin1String("boot")) {
        if (args.size() != 1) return usage();
        const int failures = manager.boot();
        return failures == 0 ? 0 : 1;
    }
    if (args.size() < 2) return usage();
    const QString name = args.at(1);
    const QString what = command + QLatin1Char(' ') + name;

    if (command == QLatin1String("query")) {
        if (args.size() != 2) return usage();
        ServiceConfig config;
        ServiceError e = manager.queryConfig(name, &config);
        if (e != ServiceError::None) return failed(what, e);
        ServiceStatus status;
        e = manager.queryStatus(name, &status);
        if (e != ServiceError::None) return failed(what, e);
        printStatus(name, status);
        printf("Display name: %s\n", config.displayName.toLocal8Bit().constData());
        printf("Program:      %s\n", config.program.toLocal8Bit().constData());
        printf("Start type:   %s\n", config.startType == StartType::Automatic ? "automatic" : "on demand");
        for (const QString& entry : config.environment)
            printf("Environment:  %s\n", (entry.contains(QLatin1Char('=')) ? entry : entry + QStringLiteral(" (not set)"))
                                               .toLocal8Bit()
                                               .constData());
        return 0;
    }
    if (command == QLatin1String("start")) {
        const ServiceError e = manager.start(name, args.mid(2));
        if (e != ServiceError::None) return failed(what, e);
        // The process serves; the start is done only once the service says it runs (or has given up).
        ServiceStatus status;
        const ServiceError started = manager.waitStarted(name, waitMs, &status);
        if (started == ServiceError::StartFailed) {
            printStatus(name, status);
            return failed(what, QStringLiteral("the service stopped while it was starting (exit code %1, service "
                                               "exit code %2).")
                                    .arg(status.win32ExitCode)
                                    .arg(status.serviceExitCode));
        }
        if (started == ServiceError::Timeout) {
            printStatus(name, status);
            return failed(what, QStringLiteral("the service has not finished starting within %1 seconds; it is "
                                               "still starting.")
                                    .arg(waitSeconds));
        }
        if (started != ServiceError::None) return failed(what, started);
        printStatus(name, status);
        return 0;
    }
    if (command == QLatin1String("delete")) {
        if (args.size() != 2) return usage();
        const ServiceError e = manager.remove(name);
        return e == ServiceError::None ? 0 : failed(what, e);
    }
    int code = 0;
    if (command == QLatin1String("stop")) code = ServiceControl::Stop;
    else if (command == QLatin1String("pause")) code = ServiceControl::Pause;
    else if (command == QLatin1String("continue")) code = ServiceControl::Continue;
    else if (command == QLatin1String("control")) {
        if (args.size() != 3) return usage();
        bool ok = false;
        code = args.at(2).toInt(&ok);
        if (!ok) return usage();
    } else {
        return usage();
    }
    if (command != QLatin1String("control") && args.size() != 2) return usage();
    ServiceStatus status;
    if (code == ServiceControl::Stop) {
        // A stop is done when the process has ended, not when it says it is stopping.
        const ServiceError e = manager.stop(name, waitMs, &status, [&] {
            fprintf(stderr, "krsc: %s: waiting up to %d seconds for the service to stop\n",
                    name.toLocal8Bit().constData(), waitSeconds);
        });
        if (e == ServiceError::Timeout) {
            printStatus(name, status);
            return failed(what, QStringLiteral("the service did not stop within %1 seconds; it is still %2.")
                                    .arg(waitSeconds)
                                    .arg(QLatin1String(stateName(status.state))));
        }
        if (e != ServiceError::None) return failed(what, e);
        printStatus(name, status);
        return 0;
    }
    const ServiceError e = manager.control(name, code, &status);
    if (e != ServiceError::None) return failed(what, e);
    printStatus(name, status);
    return 0;
}
