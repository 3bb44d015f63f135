// Sleeps until killed. With "--uid <n>" it first becomes that user (started as root by tests that need a process
// of another user). With "--exit-after <ms> <code>" it ends itself with that exit code after that time
// (platform::exitProcessAfter). With "--ready" it writes "ready" and a line end to standard output once its main()
// runs: only then are its arguments and environment its own (a sanitizer's runtime may start the program again
// before main()).
#include <cstdio>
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
    if (argc >= 2 && strcmp(argv[1], "--ready") == 0) {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
    }
    for (;;) pause();
}
