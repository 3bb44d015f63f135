/*
 * Reads processor identification leaf 1 through the compiler's __get_cpuid on x86 builds; other
 * architectures return false with zeroed registers.
 */
#include "platform/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {

bool cpuidLeaf1(std::uint32_t* eax, std::uint32_t* edx) {
    *eax = *edx = 0;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    *eax = a;
    *edx = d;
    return true;
#else
    return false;
#endif
}

}  // namespace platform
