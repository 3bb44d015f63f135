// Sleeps until killed. With "--uid <n>" it first becomes that user (started as root by tests that need a process
// of another user).
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "--uid") == 0) {
        const uid_t uid = uid_t(atoi(argv[2]));
        if (setgroups(0, nullptr) != 0 || setgid(gid_t(uid)) != 0 || setuid(uid) != 0) return 2;
    }
    for (;;) pause();
}
