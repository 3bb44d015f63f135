/*
 * Looks up the process's real user name and the machine's host name; each is empty when the system
 * cannot supply it.
 */
#include "platform/userinfo.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform {

QString currentUserName() {
    passwd entry {};
    passwd* found = nullptr;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it sets no limit, and a 16384-byte buffer is then used.
    std::vector<char> buffer(size_t(size > 0 ? size : 16384));
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    return QString::fromLocal8Bit(found->pw_name);
}

QString machineName() {
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) return {};
    return QString::fromLocal8Bit(name);
}

}  // namespace platform
