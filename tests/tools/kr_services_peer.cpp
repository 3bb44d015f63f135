// A second program for the shared-services tests: holds shared-memory blocks and the config lock, and does
// counted work under that lock, so tests can see them from another process and kill it while it holds them.
//   shm <kind> <name> [<found> <done>]  open a block, print its values, optionally write the counters (state 2),
//                                        print "ready", then answer "show" lines until "quit" or end of input
//   shm 1 <name> [<ext> <count> ...]    open the counts block and write the counts; "written" or "failed"
//   hold-lock                           take the config lock, print "locked", wait to be killed
//   lock-inc <file> <n>                 n times: under the config lock, add 1 to the number in <file>
//   config-open <config.db>             open the settings store, print "open <0|1> <BuildNo>"
//   config-inc <config.db> <ext> <n>    n times: under the config lock, reload and raise the extension's total by 1
//   log <file> <n>                      write n rows to a log database, then close it
#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "common/documents/memeryshare.h"
#include "common/log.h"
#include "common/settings/configdb.h"
#include "common/settings/configlock.h"

namespace {

void say(const std::string& line) {
    std::cout << line << std::endl;  // endl flushes: the test reads line by line
}

void showStatus(const CMemeryShare& m) {
    const SmtIndexBlock* b = m.status();
    if (!b) return say("noview");
    say("status " + std::to_string(b->indexState) + " " + std::to_string(b->docsFound) + " " +
        std::to_string(b->docsDone) + " " + std::to_string(b->checkState));
}

int runShm(int argc, char** argv) {
    CMemeryShare m(std::atoi(argv[2]), QString::fromUtf8(argv[3]));
    if (!m.view()) return say("noview"), 1;
    if (m.kind() == CMemeryShare::StatusBlock) {
        showStatus(m);
        if (argc >= 6) {
            m.status()->indexState = CMemeryShare::StateBusy;
            m.status()->docsFound = quint32(std::atoi(argv[4]));
            m.status()->docsDone = quint32(std::atoi(argv[5]));
        }
    }
    if (m.kind() == CMemeryShare::CountsBlock) {
        QMap<QString, int> counts;
        for (int i = 4; i + 1 < argc; i += 2) counts.insert(QString::fromUtf8(argv[i]), std::atoi(argv[i + 1]));
        say(m.writeExtCounts(counts) ? "written" : "failed");
    }
    say("ready");
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        if (line == "show") showStatus(m);
    }
    return 0;
}

int runLockInc(const char* path, int n) {
    QFile f(QString::fromUtf8(path));
    for (int i = 0; i < n; ++i) {
        kr::CConfigLockGuard guard;
        if (!f.open(QIODevice::ReadWrite)) return 1;
        const int value = f.readAll().trimmed().toInt();
        f.resize(0);
        f.write(QByteArray::number(value + 1));
        f.close();
    }
    return 0;
}

int runConfigInc(const char* path, const QString& ext, int n) {
    kr::openConfigDb(QString::fromUtf8(path));
    CConfigDB* config = kr::configDb();
    if (!config->isOpen()) return 1;
    for (int i = 0; i < n; ++i) {
        kr::CConfigLockGuard guard;
        config->reload();
        kr::setExtTotal(ext, kr::getExtTotal(ext) + 1);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc >= 4 && !std::strcmp(argv[1], "log")) {
        CLog log(QString::fromUtf8(argv[2]));
        for (int i = 0, n = std::atoi(argv[3]); i < n; ++i) log.log(QStringLiteral("peer %1").arg(i));
        return log.isOpen() ? 0 : 1;
    }
    if (argc >= 4 && !std::strcmp(argv[1], "shm")) return runShm(argc, argv);
    if (argc >= 2 && !std::strcmp(argv[1], "hold-lock")) {
        kr::waitConfigLock();
        say("locked");
        for (;;) QThread::sleep(60);
    }
    if (argc >= 4 && !std::strcmp(argv[1], "lock-inc")) return runLockInc(argv[2], std::atoi(argv[3]));
    if (argc >= 3 && !std::strcmp(argv[1], "config-open")) {
        kr::openConfigDb(QString::fromUtf8(argv[2]));
        QString buildNo;
        kr::getSetting(kr::kSettingBuildNo, buildNo);
        say("open " + std::to_string(int(kr::configDb()->isOpen())) + " " + buildNo.toStdString());
        return 0;
    }
    if (argc >= 5 && !std::strcmp(argv[1], "config-inc")) {
        return runConfigInc(argv[2], QString::fromUtf8(argv[3]), std::atoi(argv[4]));
    }
    std::fprintf(stderr, "unknown command\n");
    return 2;
}
