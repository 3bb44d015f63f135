// KRIHelper: the network-drive helper. The service starts it as its own user after each enumeration; it indexes
// the documents of the network drives into their index databases, leaves the per-extension counts for the service
// in the counts block and exits with 0. Command-line arguments are ignored.
#include <QCoreApplication>

#include "common/configdb.h"
#include "common/log.h"
#include "helpers/netdrive/indexmgr.h"
#include "helpers/netdrive/krihelper.h"
#include "platform/appfolders.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The service's log file: both programs write it.
    CLog::openProcessLog(platform::appDataDir() + QStringLiteral("/KRSLog.db"));
    kr::openConfigDb();
    {
        CIndexMgr manager;
        runNetDriveHelper(manager);
    }
    return 0;
}
