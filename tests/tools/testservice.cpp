// A service on the service host, for the tests of the host and of the controller. Unlike KRService it has no
// single-instance guard, its name comes from KR_TESTSVC_NAME (default "KRTestService"), and it can be suspended
// when KR_TESTSVC_SUSPENDABLE is set. It accepts stop and shutdown.
//
// Each call of the host is recorded in the file KR_TESTSVC_LOG, one line each, written when it begins and ends:
//   "<op> begin <ms> <state>"   op: start, stop, pause, resume, command <n>; state: the status the service manager
//                               reports for the service at that moment (0 in a console run)
//   "<op> end <ms>"
//   "args <a>|<b>|..."          the application's arguments, at start
// ms: milliseconds of the monotonic clock, comparable between processes.
// Delays in milliseconds: KR_TESTSVC_START_MS, KR_TESTSVC_STOP_MS, KR_TESTSVC_COMMAND_MS inside those calls;
// KR_TESTSVC_EXIT_MS after the host has returned, before the process ends (a service still closing its files).
#include "platform/servicemanager.h"
#include "service/host/qtservice.h"

#include <QFile>
#include <QThread>

#include <ctime>

namespace {

qint64 nowMs() {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void record(const QString& line) {
    QFile f(qEnvironmentVariable("KR_TESTSVC_LOG"));
    if (f.open(QIODevice::Append)) f.write(line.toUtf8() + '\n');
}

void pauseFor(const char* variable) {
    const int ms = qEnvironmentVariableIntValue(variable);
    if (ms > 0) QThread::msleep(ulong(ms));
}

QString serviceNameFromEnvironment() {
    const QString name = qEnvironmentVariable("KR_TESTSVC_NAME");
    return name.isEmpty() ? QStringLiteral("KRTestService") : name;
}

class CTestService : public QtService<QCoreApplication> {
public:
    CTestService(int argc, char** argv) : QtService<QCoreApplication>(argc, argv, serviceNameFromEnvironment()) {
        setDisplayName(QStringLiteral("Koriva test service"));
        setServiceDescription(QStringLiteral("Records the calls of the service host."));
        ServiceFlags flags = NeedsStopOnShutdown;
        if (qEnvironmentVariableIsSet("KR_TESTSVC_SUSPENDABLE")) flags |= CanBeSuspended;
        setServiceFlags(flags);
    }

protected:
    void start() override {
        begin(QStringLiteral("start"));
        record(QStringLiteral("args ") + QCoreApplication::arguments().join(QLatin1Char('|')));
        pauseFor("KR_TESTSVC_START_MS");
        end(QStringLiteral("start"));
    }
    void stop() override {
        begin(QStringLiteral("stop"));
        pauseFor("KR_TESTSVC_STOP_MS");
        end(QStringLiteral("stop"));
    }
    void pause() override {
        begin(QStringLiteral("pause"));
        end(QStringLiteral("pause"));
    }
    void resume() override {
        begin(QStringLiteral("resume"));
        end(QStringLiteral("resume"));
    }
    void processCommand(int code) override {
        const QString op = QStringLiteral("command %1").arg(code);
        begin(op);
        pauseFor("KR_TESTSVC_COMMAND_MS");
        end(op);
    }

private:
    void begin(const QString& op) {
        platform::ServiceStatus status;
        status.state = platform::ServiceState(0);
        platform::CServiceManager().queryStatus(serviceName(), &status);
        record(QStringLiteral("%1 begin %2 %3").arg(op).arg(nowMs()).arg(int(status.state)));
    }
    void end(const QString& op) { record(QStringLiteral("%1 end %2").arg(op).arg(nowMs())); }
};

}  // namespace

int main(int argc, char** argv) {
    int result;
    {
        CTestService service(argc, argv);
        result = service.exec();
    }
    pauseFor("KR_TESTSVC_EXIT_MS");
    return result;
}
