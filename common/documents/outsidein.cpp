#include "common/documents/outsidein.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <cstdlib>

#include "common/loadedlibrary.h"
#include "common/logsink.h"
#include "common/sysutils.h"
#include "platform/fileinfo.h"
#include "platform/paths.h"

namespace {

QMutex g_lock;
// The first holder is initialised through "FIInit"; the second only keeps the library loaded until exit.
CLoadedLibrary g_fileIdInit;          // guarded by g_lock
bool g_fileIdInitialised = false;     // guarded by g_lock
bool g_firstCallDone = false;         // guarded by g_lock
CLoadedLibrary g_fileIdKeeper;        // guarded by g_lock

using FiEntry = int (*)();

// The component keeps its Windows file names in its folder.
QString fileIdLibraryPath() { return outsideInLibrary(QStringLiteral("sccfi.dll")); }

QMutex g_refusedLock;
QSet<QString> g_refused;  // guarded by g_refusedLock: the refused libraries already logged

void deinitAtExit() { deinitOitFileId(); }

}  // namespace

QString outsideInFolder() {
    const QString installed = platform::toNativePath(kr::getOotiDir());
    if (!installed.isEmpty() && QFileInfo(installed).isDir()) return installed;
    const QString configured = qEnvironmentVariable("KR_OOTI_DIR");
    if (!configured.isEmpty()) return configured;
    return platform::exeDir() + "/ooti";
}

QString outsideInLibrary(const QString& fileName) {
    const QString path = outsideInFolder() + "/" + fileName;
    QString resolved, why;
    if (platform::isTrustedFile(path, &resolved, &why)) return resolved;
    if (QFileInfo::exists(path)) {
        QMutexLocker lock(&g_refusedLock);
        if (!g_refused.contains(path)) {
            g_refused.insert(path);
            kr::writeLog(QStringLiteral("The document-export component %1 is not loaded: %2.").arg(path, why));
        }
    }
    return {};
}

QProcessEnvironment outsideInEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("OIT_DATA_PATH"), QDir::tempPath());
    return env;
}

bool initOitFileId() {
    QMutexLocker lock(&g_lock);
    g_fileIdInitialised = false;
    if (!g_fileIdInit.load(fileIdLibraryPath())) return false;
    if (auto init = g_fileIdInit.function<FiEntry>("FIInit")) g_fileIdInitialised = init() == 0;
    return g_fileIdInitialised;
}

void deinitOitFileId() {
    QMutexLocker lock(&g_lock);
    if (g_fileIdInitialised) {
        if (auto deinit = g_fileIdInit.function<FiEntry>("FIDeInit")) deinit();
    }
    g_fileIdInitialised = false;
    g_fileIdInit.unload();
    g_fileIdInit.setPath(QString());
}

bool prepareOutsideIn() {
    // The data folder starts with a dot, which hides it on Linux.
    platform::makePrivateDirs(QDir::tempPath() + "/.oit");
    bool firstCall = false;
    {
        QMutexLocker lock(&g_lock);
        firstCall = !g_firstCallDone;
        g_firstCallDone = true;
    }
    if (firstCall) {
        initOitFileId();
        std::atexit(deinitAtExit);
    }
    QMutexLocker lock(&g_lock);
    return g_fileIdKeeper.load(fileIdLibraryPath());
}
