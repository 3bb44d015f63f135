#include "service/parallelworkqueue.h"

#include "platform/threadpriority.h"

#include <thread>
#include <vector>

namespace {
std::atomic<int> g_defaultTeamSize{0};

int processorCount() {
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}
}  // namespace

CParallelWorkQueue::~CParallelWorkQueue() { stop(); }

int CParallelWorkQueue::teamSizeFor(int processors) { return processors > 2 ? processors / 2 + 1 : processors; }

int CParallelWorkQueue::defaultTeamSize() {
    const int set = g_defaultTeamSize.load();
    return set > 0 ? set : teamSizeFor(processorCount());
}

void CParallelWorkQueue::setDefaultTeamSize(int threads) { g_defaultTeamSize = threads; }

bool CParallelWorkQueue::requeueMustWait() const { return m_weight >= 2ull * m_limit; }

// The team: the worker thread itself plus (size - 1) member threads that live as long as the worker. Every team
// thread takes the next task as soon as its own is done and sleeps on the queue while it is empty, so one long task
// (a helper program running for seconds) holds only its own thread. Plain threads rather than the OpenMP runtime:
// they sleep instead of spinning while the queue is empty (which matters at idle priority) and every hand-off is
// visible to the race checker. The worker leaves once every member has left, so a stop's wait covers the whole team.
void CParallelWorkQueue::run() {
    const int size = m_teamSize > 0 ? m_teamSize : defaultTeamSize();
    std::vector<std::thread> members;
    for (int i = 1; i < size; ++i) {
        members.emplace_back([this] {
            if (workerIdlePriority()) platform::setCurrentThreadIdlePriority();
            CWorkQueue::run();
        });
    }
    CWorkQueue::run();
    for (auto& t : members) t.join();
}
