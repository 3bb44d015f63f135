#include "platform/peercred.h"

#include <sys/socket.h>
#include <unistd.h>

namespace platform {

bool socketPeerUserId(qintptr fd, unsigned int* uid) {
    if (fd < 0) return false;
    ucred peer {};
    socklen_t len = sizeof(peer);
    if (getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof(peer)) return false;
    // A socket that was never connected reports the "nobody known" id -1.
    if (peer.uid == uid_t(-1)) return false;
    if (uid) *uid = peer.uid;
    return true;
}

bool isSocketPeerOfThisUser(qintptr fd) {
    unsigned int uid = 0;
    return socketPeerUserId(fd, &uid) && uid == getuid();
}

}  // namespace platform
