// Sleeps until killed. With "--uid <n>" it first becomes that user (started as root by tests that need a process
// of another user). With "--exit-after <ms> <code>" it ends itself with that exit code after that time
// (platform::exitProcessAfter).
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <unistd.h>

#include "platform/process.h"

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "--uid") == 0) {
        const uid_t uid = uid_t(atoi(argv[2]));
        if (setgroups(0, nullptr) != 0 || setgid(gid_t(uid)) != 0 || setuid(uid) != 0) return 2;
    }
    if (argc >= 4 && strcmp(argv[1], "--exit-after") == 0) platform::exitProcessAfter(atoi(argv[2]), atoi(argv[3]));
    for (;;) pause();
}
