/*
 * Finds the running executable through /proc/self/exe and chooses the data folder: KR_APP_DIR when
 * set, otherwise the executable's folder when writable, otherwise a folder under the XDG data
 * home.
 */
#include "platform/appfolders.h"

#include <QDir>
#include <QFileInfo>

#include "platform/fileinfo.h"
#include <unistd.h>

namespace platform {

QString exePath() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    // readlink does not terminate the buffer, so its length is passed explicitly; a failure yields
    // an empty path, which exeDir replaces by the current folder.
    if (n <= 0) return {};
    return QString::fromUtf8(buf, int(n));
}

QString exeDir() {
    const QString exe = exePath();
    if (exe.isEmpty()) return QDir::currentPath();
    return QFileInfo(exe).absolutePath();
}

QString appDataDir() {
    const QByteArray forced = qgetenv("KR_APP_DIR");
    if (!forced.isEmpty()) {
        const QString dir = QString::fromUtf8(forced);
        makePrivateDirs(dir);
        return QDir::cleanPath(dir);
    }
    const QString exe = exeDir();
    // Writability is judged for the real user with access(W_OK).
    if (access(exe.toUtf8().constData(), W_OK) == 0) return exe;
    QString base = QString::fromUtf8(qgetenv("XDG_DATA_HOME"));
    if (base.isEmpty()) base = QDir::homePath() + "/.local/share";
    const QString dir = base + "/koriva";
    makePrivateDirs(dir);
    return dir;
}

}  // namespace platform
