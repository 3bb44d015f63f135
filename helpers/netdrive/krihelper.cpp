#include "helpers/netdrive/krihelper.h"

#include <QEventLoop>

#include "common/logsink.h"
#include "helpers/netdrive/indexmgr.h"

int runNetDriveHelper(CIndexMgr& manager) {
    QEventLoop loop;
    // Queued: the signals come from other threads, and one that comes before exec() still ends the loop.
    QObject::connect(&manager, &CIndexMgr::msgEnumFinished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QObject::connect(&manager, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    if (!manager.launch()) {
        kr::writeLog(QStringLiteral("NetDrive index manager cannot start."));
        return 0;
    }
    loop.exec();
    manager.finishRun();
    return 0;
}
