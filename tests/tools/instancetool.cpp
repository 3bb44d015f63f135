// Runs the single-instance guard for the tests.
//   instancetool check                  exit 1 when another instance runs, 0 when not
//   instancetool hold <file> [--child]  takes the guard (exit 3 when it cannot), optionally starts krsleeper, then
//                                       writes "<child pid or 0>\n" to <file> and sleeps until killed
//   instancetool where <file>           writes the runtime folder, then each refused one, a line each, to <file>
#include <QFile>
#include <QFileInfo>
#include <cstring>
#include <unistd.h>

#include "common/sysutils.h"
#include "platform/filelock.h"
#include "platform/paths.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "check") == 0) {
        return kr::isAnotherInstanceRunning() ? 1 : 0;
    }
    if (argc >= 3 && strcmp(argv[1], "hold") == 0) {
        if (kr::isAnotherInstanceRunning()) return 3;
        platform::ProcessId child = 0;
        if (argc >= 4 && strcmp(argv[3], "--child") == 0) {
            child = platform::spawnProcess(platform::exeDir() + "/krsleeper", {});
            if (child <= 0) return 4;
        }
        // Write the ready file under another name first, so the test never reads it half written.
        const QString ready = QString::fromLocal8Bit(argv[2]);
        QFile f(ready + ".part");
        if (!f.open(QIODevice::WriteOnly)) return 5;
        f.write(QByteArray::number(child) + "\n");
        f.close();
        if (!QFile::rename(ready + ".part", ready)) return 6;
        for (;;) pause();
    }
    if (argc >= 3 && strcmp(argv[1], "where") == 0) {
        QFile f(QString::fromLocal8Bit(argv[2]));
        if (!f.open(QIODevice::WriteOnly)) return 5;
        QStringList lines{platform::CFileLock::runtimeDir()};
        lines += platform::CFileLock::refusedRuntimeDirs();
        f.write(lines.join('\n').toUtf8() + "\n");
        return 0;
    }
    return 2;
}
