// Stands in for the network-drive helper KRIHelper in the service's enumeration tests (copied under the name
// "KRIHelper"). It leaves per-extension counts in the counts block, as KRIHelper does when its walk is over, then
// exits 0. Told what to do by the environment it inherits from the service:
//   KR_STUB_COUNTS_BLOCK  the counts block's name (default "Global\KR_SMT_NDIHELPER")
//   KR_STUB_COUNTS        "pdf=7,xyz=3"; when unset nothing is written
//   KR_STUB_SLEEP_MS      sleep this long first (a helper that takes its time)
//   KR_STUB_MARK          a file to create at start (so a test sees that it ran, and its standard streams)
#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdio>

#include "common/documents/memeryshare.h"

int main() {
    const QByteArray mark = qgetenv("KR_STUB_MARK");
    if (!mark.isEmpty()) {
        const int fd = open(mark.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Which standard streams it was given: a hidden start hands it /dev/null for all three.
            char line[4096];
            for (int stream = 0; stream <= 2; ++stream) {
                char link[64];
                snprintf(link, sizeof link, "/proc/self/fd/%d", stream);
                const ssize_t n = readlink(link, line, sizeof line - 2);
                if (n > 0) {
                    line[n] = '\n';
                    (void)!write(fd, line, size_t(n) + 1);
                }
            }
            close(fd);
        }
    }
    const int sleepMs = qEnvironmentVariableIntValue("KR_STUB_SLEEP_MS");
    if (sleepMs > 0) usleep(useconds_t(sleepMs) * 1000);
    const QByteArray countsText = qgetenv("KR_STUB_COUNTS");
    if (countsText.isNull()) return 0;
    QMap<QString, int> counts;
    for (const QString& item : QString::fromUtf8(countsText).split(',', Qt::SkipEmptyParts)) {
        const QStringList kv = item.split('=');
        if (kv.size() == 2) counts.insert(kv[0], kv[1].toInt());
    }
    const QByteArray name = qgetenv("KR_STUB_COUNTS_BLOCK");
    CMemeryShare block(CMemeryShare::CountsBlock,
                       name.isEmpty() ? QStringLiteral("Global\\KR_SMT_NDIHELPER") : QString::fromUtf8(name));
    return block.writeExtCounts(counts) ? 0 : 3;
}
