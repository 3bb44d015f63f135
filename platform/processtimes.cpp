#include "platform/processtimes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

bool processCpuTime(ProcessId pid, std::uint64_t* time100ns) {
    if (pid <= 0) return false;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%lld/stat", static_cast<long long>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    // The command name (field 2) stands in parentheses and may itself hold blanks and parentheses: the fields
    // after it are counted from the last ')'. utime and stime are fields 14 and 15.
    const char* p = strrchr(buf, ')');
    if (!p) return false;
    ++p;
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; field <= 15; ++field) {
        while (*p == ' ') ++p;
        if (!*p) return false;
        char* end = nullptr;
        if (field == 14 || field == 15) {
            const unsigned long long v = strtoull(p, &end, 10);
            if (end == p) return false;
            (field == 14 ? utime : stime) = v;
        } else {
            end = const_cast<char*>(p);
            while (*end && *end != ' ') ++end;
        }
        p = end;
    }
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) return false;
    *time100ns = (utime + stime) * 10000000ULL / static_cast<unsigned long long>(ticksPerSecond);
    return true;
}

int onlineProcessorCount() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

}  // namespace platform
