#include "platform/memory.h"

#include <cstdio>
#include <malloc.h>
#include <sys/resource.h>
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

// The programs link tcmalloc, whose free pages the C library's trim never sees: its own release call gives them
// back. Looked up weakly, so that a process without tcmalloc (the sanitizer builds) only trims the C heap.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

void trimWorkingSet() {
    if (MallocExtension_ReleaseFreeMemory) MallocExtension_ReleaseFreeMemory();
    malloc_trim(0);
}

extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));

std::uint64_t heapFreeBytes() {
    size_t bytes = 0;
    if (MallocExtension_GetNumericProperty)
        return MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &bytes) ? bytes : 0;
    return mallinfo2().fordblks;
}

bool limitAddressSpace(std::uint64_t bytes) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
    if (limit.rlim_max != RLIM_INFINITY && rlim_t(bytes) > limit.rlim_max) bytes = std::uint64_t(limit.rlim_max);
    if (limit.rlim_cur != RLIM_INFINITY && rlim_t(bytes) > limit.rlim_cur) return true;  // already lower
    limit.rlim_cur = rlim_t(bytes);
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

std::uint64_t childrenPeakMemory() {
    struct rusage usage {};
    if (getrusage(RUSAGE_CHILDREN, &usage) != 0) return 0;
    return std::uint64_t(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

}  // namespace platform
