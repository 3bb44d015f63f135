// KRService: the indexing service. Refuses to run beside another KRService of the user (before any switch is
// looked at), opens its log and config.db, and hands over to the service host (service/host/qtservice.h).
#include "common/log.h"
#include "common/settings/configdb.h"
#include "common/sysutils.h"
#include "platform/filelock.h"
#include "service/program/indexservice.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (kr::isAnotherInstanceRunning()) {
        const QString unguarded = kr::instanceGuardError();
        if (!unguarded.isEmpty()) {
            fprintf(stderr, "KRService does not run: %s.\n", qPrintable(unguarded));
            return 1;
        }
        // The running service is left alone; a switch given here is not carried out.
        if (argc > 1)
            fprintf(stderr, "KRService is running: '%s' was not carried out (use krsc to control the service).\n",
                    argv[1]);
        return 0;
    }
    kr::initLog(QStringLiteral("KRSLog.db"));
    for (const QString& refused : platform::CFileLock::refusedRuntimeDirs())
        krLog(QStringLiteral("The runtime folder %1 belongs to another user or is no folder: not used.").arg(refused));
    kr::openConfigDb();
    int result;
    {
        CIndexService service(argc, argv, &app);
        result = service.exec();
    }
    kr::flushProcessLog();
    return result;
}
