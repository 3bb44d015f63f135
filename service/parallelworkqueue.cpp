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

// The team: the worker thread itself plus (size - 1) member threads that live as long as the worker. A fork
// bumps the generation; every member runs the team body once for it and reports back; the worker joins when all
// have. Plain threads rather than the OpenMP runtime: they sleep instead of spinning between forks (which matters
// at idle priority) and every hand-off is visible to the race checker.
void CParallelWorkQueue::run() {
    const int size = m_teamSize > 0 ? m_teamSize : defaultTeamSize();
    std::mutex teamLock;
    std::condition_variable forked, joined;
    std::uint64_t generation = 0;  // guarded by teamLock
    int pending = 0;               // guarded by teamLock
    bool quit = false;             // guarded by teamLock

    std::vector<std::thread> members;
    for (int i = 1; i < size; ++i) {
        members.emplace_back([&] {
            if (workerIdlePriority()) platform::setCurrentThreadIdlePriority();
            std::uint64_t seen = 0;
            for (;;) {
                {
                    std::unique_lock lk(teamLock);
                    forked.wait(lk, [&] { return quit || generation != seen; });
                    if (quit) return;
                    seen = generation;
                }
                teamBody();
                {
                    std::lock_guard lk(teamLock);
                    --pending;
                }
                joined.notify_one();
            }
        });
    }

    for (;;) {
        {
            std::lock_guard lk(m_lock);
            if (m_stop || m_callback == nullptr) break;
        }
        if (!waitForWork()) break;
        {
            std::lock_guard lk(teamLock);
            ++generation;
            pending = size - 1;
        }
        forked.notify_all();
        teamBody();
        std::unique_lock lk(teamLock);
        joined.wait(lk, [&] { return pending == 0; });
    }

    {
        std::lock_guard lk(teamLock);
        quit = true;
    }
    forked.notify_all();
    for (auto& t : members) t.join();
}

void CParallelWorkQueue::teamBody() {
    IndexTask task;
    Callback callback = nullptr;
    void* userData = nullptr;
    if (popWithCallback(task, callback, userData)) processTask(task, callback, userData);
}
