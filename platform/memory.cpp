#include "platform/memory.h"

#include <cstdio>
#include <malloc.h>
#include <unistd.h>

namespace platform {

std::uint64_t workingSetSize() {
    FILE* f = fopen("/proc/self/statm", "re");
    if (!f) return 0;
    unsigned long long size = 0, resident = 0;
    const int n = fscanf(f, "%llu %llu", &size, &resident);
    fclose(f);
    if (n != 2) return 0;
    return std::uint64_t(resident) * std::uint64_t(sysconf(_SC_PAGESIZE));
}

void trimWorkingSet() { malloc_trim(0); }

}  // namespace platform
