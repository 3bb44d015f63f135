// KRIHelper: the network-drive helper. The service starts it as its own user after each enumeration; it indexes
// the documents of the network drives into their index databases, leaves the per-extension counts for the service
// in the counts block and exits with 0. Command-line arguments are ignored.
#include <QCoreApplication>

#include "common/log.h"
#include "common/settings/configdb.h"
#include "helpers/netdrive/indexmgr.h"
#include "helpers/netdrive/krihelper.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    kr::initLog(QStringLiteral("KRSLog.db"));  // the service's log file: both programs write it
    kr::openConfigDb();
    {
        CIndexMgr manager;
        runNetDriveHelper(manager);
    }
    kr::flushProcessLog();
    return 0;
}
