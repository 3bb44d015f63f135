/*
 * Sets up the process once, through a static whose initialiser runs a lambda, and captures log
 * lines into a locked list with an optional hook.
 */
#include "support/serviceprocess.h"

#include <QCoreApplication>
#include <mutex>

#include "common/logsink.h"
#include "common/settings/configdb.h"
#include "support/testutil.h"

namespace kr::test {
namespace {

std::mutex g_logLock;
QStringList g_log;                              // guarded by g_logLock
std::function<void(const QString&)> g_logHook;  // guarded by g_logLock; called outside it

void captureLog(const QString& line) {
    std::function<void(const QString&)> hook;
    {
        std::lock_guard lk(g_logLock);
        g_log << line;
        // The hook is copied under the lock and called after it, so a hook that logs re-enters
        // captureLog without deadlocking on the non-recursive mutex.
        hook = g_logHook;
    }
    if (hook) hook(line);
}

}  // namespace

void startServiceTestProcess(const char* programName) {
    static bool done = [programName] {
        // Static because QCoreApplication keeps referring to argc and argv after construction.
        static int argc = 1;
        static QByteArray name(programName);
        static char* argv[] = {name.data(), nullptr};
        static TempDir runtimeDir;
        // Set before the application exists, so every lock file made later lands in the private
        // runtime folder.
        qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
        new QCoreApplication(argc, argv);
        static TempDir configDir;
        kr::openConfigDb(configDir.file(QStringLiteral("config.db")));
        kr::setLogSink(&captureLog);
        return true;
    }();
    (void)done;
}

QStringList capturedLog() {
    std::lock_guard lk(g_logLock);
    return g_log;
}

void clearCapturedLog() {
    std::lock_guard lk(g_logLock);
    g_log.clear();
}

void setLogHook(std::function<void(const QString&)> hook) {
    std::lock_guard lk(g_logLock);
    g_logHook = std::move(hook);
}

}  // namespace kr::test
