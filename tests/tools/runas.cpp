// Runs a program as another user: runas <uid> <program> [args...]. Must be started as root.
#include <grp.h>
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3) return 126;
    const uid_t uid = uid_t(atoi(argv[1]));
    if (setgroups(0, nullptr) != 0 || setgid(gid_t(uid)) != 0 || setuid(uid) != 0) return 126;
    execv(argv[2], argv + 2);
    return 127;
}
