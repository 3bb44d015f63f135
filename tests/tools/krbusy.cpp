// Keeps one processor busy until killed: a process whose processor time grows, for the processor-use sampler.
#include <atomic>

int main() {
    std::atomic<unsigned long> n{0};
    for (;;) n.fetch_add(1, std::memory_order_relaxed);
}
