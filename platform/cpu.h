// Processor identification.
#pragma once

#include <cstdint>

namespace platform {

// Registers EAX and EDX of processor identification leaf 1 (family, model, stepping; feature flags). False, with
// both zero, where the processor has no such instruction (not x86).
bool cpuidLeaf1(std::uint32_t* eax, std::uint32_t* edx);

}  // namespace platform
