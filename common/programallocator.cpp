// Bounds the allocator's per-thread caches in the main programs, which use tcmalloc. Its default lets the thread
// caches together keep 32 MiB; the indexer's team hands every document to another thread, so much of that would
// sit in caches while the writer queue is full. 8 MiB keeps the speed (the caches still serve the small objects
// that make up most allocations) and leaves the memory to the queue.
// Built only when the programs link tcmalloc, into a library of its own that the CMake target kr_crashguard brings
// (asking the linker for the symbol below, since nothing else refers to this file).
#include <gperftools/malloc_extension_c.h>

extern "C" {
int kr_program_allocator_anchor = 0;
}

namespace {

constexpr size_t kThreadCacheBytes = 8 * 1024 * 1024;

struct ProgramAllocator {
    ProgramAllocator() { MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", kThreadCacheBytes); }
};

const ProgramAllocator g_programAllocator;

}  // namespace
