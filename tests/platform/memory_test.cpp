// Working-set size follows memory the process touches.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace platform;

TEST(Memory, WorkingSetGrowsWithTouchedMemory) {
    const std::uint64_t before = workingSetSize();
    ASSERT_GT(before, 0u);
    // 64 MiB; the check below asks for at least half of it, 32 MiB, to appear in the working set.
    constexpr std::size_t kBytes = 64u << 20;
    std::unique_ptr<char[]> block(new char[kBytes]);
    memset(block.get(), 1, kBytes);
    // The read through a volatile pointer keeps the compiler from dropping the memset as unused.
    const volatile char* touched = block.get();
    EXPECT_EQ(touched[kBytes - 1], 1);
    EXPECT_GE(workingSetSize(), before + kBytes / 2);
    block.reset();
    // Called after the block is freed; the test only requires the size to stay positive
    // afterwards.
    trimWorkingSet();
    EXPECT_GT(workingSetSize(), 0u);
}
