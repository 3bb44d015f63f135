// Who is at the other end of a local (Unix-domain) socket: the kernel records the connecting process's user when
// the connection is made, so a peer cannot claim another user's identity. Servers of one user's programs use it
// to talk only to that user's processes.
#pragma once

#include <QtGlobal>

namespace platform {

// The user id of the peer of the connected local socket `fd`, as of the moment the connection was made
// (SO_PEERCRED). False, leaving *uid alone, when fd is no connected local socket.
bool socketPeerUserId(qintptr fd, unsigned int* uid);

// True when the peer of the connected local socket `fd` runs as this process's real user; false for another user
// and when the peer cannot be told.
bool isSocketPeerOfThisUser(qintptr fd);

}  // namespace platform
