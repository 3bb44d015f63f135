// Drops a privilege for good, then tries to enable it again: exit 0 when enabling fails as it must, 1 when it
// succeeds, 2 when the privilege could not be dropped.
#include <QString>

#include "platform/privileges.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const QString name = QString::fromLatin1(argv[1]);
    if (!platform::dropPrivilege(name)) return 2;
    return platform::enablePrivilege(name) ? 1 : 0;
}
