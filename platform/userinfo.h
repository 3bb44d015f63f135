// Who runs the process: the login name of the real user and the machine's name, which an install compares with
// the account it is given.
#pragma once

#include <QString>

namespace platform {

// The login name of the process's real user ("ann"); empty when the user database has no entry for it.
QString currentUserName();

// The machine's host name; empty when it cannot be read.
QString machineName();

}  // namespace platform
