// The weight-bounded work queues: bound, retry order, stop and finish, emptying, and a many-producer stress run.
#include "platform/threadpriority.h"
#include "service/parallelworkqueue.h"
#include "service/workqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

IndexTask task(std::uint64_t id, std::uint32_t weight = 1) {
    IndexTask t;
    t.drive = 'C';
    t.op = kOpDelete;
    t.crc = id;
    t.weight = weight;
    return t;
}

// Records what the callback saw; refuses a task the first `refusals[id]` times it is offered.
struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::uint64_t> order;        // every call, refused or not
    std::map<std::uint64_t, int> done;       // accepted calls per task
    std::map<std::uint64_t, int> refusals;   // remaining refusals per task
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::atomic<bool> idlePriority{true};
    std::chrono::milliseconds hold{0};       // time each callback takes
    std::atomic<bool> release{true};         // callbacks wait while this is false

    static bool callback(void* userData, IndexTask& t) {
        auto* self = static_cast<Recorder*>(userData);
        const int now = ++self->running;
        int seen = self->maxRunning.load();
        while (now > seen && !self->maxRunning.compare_exchange_weak(seen, now)) {}
        if (!platform::currentThreadHasIdlePriority()) self->idlePriority = false;
        while (!self->release) std::this_thread::sleep_for(1ms);
        if (self->hold.count()) std::this_thread::sleep_for(self->hold);
        bool accepted = true;
        {
            std::lock_guard lk(self->lock);
            self->order.push_back(t.crc);
            auto it = self->refusals.find(t.crc);
            if (it != self->refusals.end() && it->second > 0) {
                --it->second;
                accepted = false;
            } else {
                ++self->done[t.crc];
            }
        }
        --self->running;
        self->changed.notify_all();
        return accepted;
    }

    // Waits (generously) until `n` calls were recorded.
    bool waitCalls(std::size_t n) {
        std::unique_lock lk(lock);
        return changed.wait_for(lk, 60s, [&] { return order.size() >= n; });
    }
    std::size_t accepted() {
        std::lock_guard lk(lock);
        std::size_t n = 0;
        for (auto& [id, count] : done) n += count;
        return n;
    }
};

// Runs `push` on a thread and reports whether it has returned.
struct PushThread {
    std::atomic<bool> returned{false};
    std::thread thread;
    PushThread(CWorkQueue& q, IndexTask t, bool respectLimit)
        : thread([&q, t, respectLimit, this] {
              q.push(t, respectLimit);
              returned = true;
          }) {}
    ~PushThread() {
        if (thread.joinable()) thread.join();
    }
    // A blocked push is shown by its not returning within a while; this never decides success by timing.
    bool stillBlockedAfterAWhile() {
        std::this_thread::sleep_for(200ms);
        return !returned;
    }
    void join() { thread.join(); }
};

TEST(WorkQueue, PushRespectsTheWeightBoundAndTheBoundIsSoft) {
    CWorkQueue q;
    q.setLimit(100);
    q.push(task(1, 99), true);                  // sum 99: one below the limit
    q.push(task(2, 500), true);                 // appended at once, carrying the sum past the limit
    EXPECT_EQ(q.weight(), 599u);
    EXPECT_EQ(q.count(), 2u);

    PushThread blocked(q, task(3, 1), true);    // sum at or above the limit: waits for a removal
    EXPECT_TRUE(blocked.stillBlockedAfterAWhile());
    IndexTask out;
    ASSERT_TRUE(q.pop(out));                    // 500 left: still at or above the limit
    EXPECT_EQ(out.crc, 1u);
    EXPECT_TRUE(blocked.stillBlockedAfterAWhile());
    ASSERT_TRUE(q.pop(out));
    blocked.join();
    EXPECT_EQ(q.count(), 1u);
    EXPECT_EQ(q.weight(), 1u);

    // The re-queue path ignores the weight bound (a single-worker queue bounds it by count only).
    q.push(task(4, 1000), true);
    q.push(task(5, 1000), false);
    EXPECT_EQ(q.count(), 3u);
}

TEST(WorkQueue, EmptyingAFullQueueReleasesABlockedProducerAndReturnsTheDroppedTasks) {
    CWorkQueue q;
    q.setLimit(10);
    q.push(task(1, 6), true);
    q.push(task(2, 6), true);
    PushThread blocked(q, task(3, 2), true);
    EXPECT_TRUE(blocked.stillBlockedAfterAWhile());
    auto dropped = q.clear();
    blocked.join();
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].crc, 1u);
    EXPECT_EQ(dropped[1].crc, 2u);
    EXPECT_EQ(q.weight(), 2u);
    EXPECT_EQ(q.count(), 1u);
}

TEST(WorkQueue, StopReleasesAProducerBlockedOnTheBound) {
    CWorkQueue q;
    q.setLimit(1);
    q.push(task(1, 1), true);
    PushThread blocked(q, task(2, 1), true);
    EXPECT_TRUE(blocked.stillBlockedAfterAWhile());
    q.requestStop();
    blocked.join();
    EXPECT_EQ(q.count(), 2u);
}

// The stop of the indexer releases producers waiting for room in the writer's queue without stopping its
// worker, which then writes what they hand over.
TEST(WorkQueue, ProducersStopWaitingForRoomWhileTheWorkerGoesOn) {
    Recorder rec;
    rec.release = false;  // the worker holds the first task until the test lets it go
    CWorkQueue q;
    q.setLimit(1);
    q.start(&Recorder::callback, &rec);
    q.push(task(1, 1), true);
    q.push(task(2, 1), true);
    PushThread blocked(q, task(3, 1), true);
    EXPECT_TRUE(blocked.stillBlockedAfterAWhile());
    q.stopWaitingForRoom();
    blocked.join();
    q.push(task(4, 5), true);  // no wait either
    rec.release = true;
    ASSERT_TRUE(rec.waitCalls(4));
    EXPECT_EQ(rec.accepted(), 4u);
    q.stop();
}

TEST(WorkQueue, RefusedTaskGoesBehindTheTasksQueuedAfterIt) {
    Recorder rec;
    rec.refusals[1] = 1;
    CWorkQueue q;
    for (std::uint64_t id : {1, 2, 3}) q.push(task(id), true);
    q.start(&Recorder::callback, &rec);
    ASSERT_TRUE(rec.waitCalls(4));
    q.stop();
    EXPECT_EQ(rec.order, (std::vector<std::uint64_t>{1, 2, 3, 1}));
    EXPECT_TRUE(rec.idlePriority) << "worker not at idle priority";
    EXPECT_EQ(q.count(), 0u);
    EXPECT_EQ(q.weight(), 0u);
}

TEST(WorkQueue, FinishDrainsTheQueueStopLeavesItUntouched) {
    struct Case {
        const char* name;
        bool parallel;
    };
    for (const Case& c : {Case{"single", false}, Case{"parallel", true}}) {
        SCOPED_TRACE(c.name);
        {
            // Finish alone: every queued task is processed, then the worker leaves by itself.
            Recorder rec;
            std::unique_ptr<CWorkQueue> q(c.parallel ? new CParallelWorkQueue : new CWorkQueue);
            for (std::uint64_t id = 1; id <= 20; ++id) q->push(task(id), true);
            q->setFinish();
            q->start(&Recorder::callback, &rec);
            EXPECT_TRUE(q->waitStopped(-1));
            EXPECT_EQ(rec.accepted(), 20u);
            EXPECT_EQ(q->count(), 0u);
        }
        {
            // Stop: the task in progress completes, the queued ones stay unprocessed.
            Recorder rec;
            rec.release = false;
            std::unique_ptr<CWorkQueue> q(c.parallel ? new CParallelWorkQueue : new CWorkQueue);
            if (c.parallel) static_cast<CParallelWorkQueue*>(q.get())->setTeamSize(1);
            for (std::uint64_t id = 1; id <= 5; ++id) q->push(task(id), true);
            q->start(&Recorder::callback, &rec);
            while (rec.running == 0) std::this_thread::sleep_for(1ms);
            q->requestStop();
            rec.release = true;
            EXPECT_TRUE(q->waitStopped(-1));
            EXPECT_EQ(rec.accepted(), 1u);
            EXPECT_EQ(q->count(), 4u);
        }
    }
}

TEST(WorkQueue, WaitStoppedTimesOutWhileACallbackRuns) {
    Recorder rec;
    rec.release = false;
    CWorkQueue q;
    q.push(task(1), true);
    q.start(&Recorder::callback, &rec);
    while (rec.running == 0) std::this_thread::sleep_for(1ms);
    q.requestStop();
    EXPECT_FALSE(q.waitStopped(50));
    rec.release = true;
    EXPECT_TRUE(q.waitStopped(-1));
}

TEST(WorkQueue, DestroyingQueuesThatNeverStartedWaitsForNothing) {
    CWorkQueue q;
    q.push(task(1), true);
    CParallelWorkQueue p;
    p.push(task(2), true);
    EXPECT_TRUE(q.waitStopped(0));
    EXPECT_TRUE(p.waitStopped(0));
}

TEST(ParallelWorkQueue, ATeamLargerThanTheQueueRunsOneCallbackPerTask) {
    Recorder rec;
    rec.release = false;  // both callbacks wait until the test has seen them run side by side
    CParallelWorkQueue q;
    q.setTeamSize(3);
    q.push(task(1), true);
    q.push(task(2), true);
    q.setFinish();
    q.start(&Recorder::callback, &rec);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (rec.running.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(rec.running.load(), 2) << "the two tasks run at the same time on two team threads";
    rec.release = true;
    ASSERT_TRUE(q.waitStopped(-1));
    EXPECT_EQ(rec.maxRunning.load(), 2) << "never more callbacks than tasks";
    EXPECT_EQ(rec.order.size(), 2u);
    EXPECT_EQ(rec.accepted(), 2u);
    EXPECT_TRUE(rec.idlePriority) << "team thread not at idle priority";
}

// A long task (a helper program running for seconds) holds only its own team thread: a task that arrives while it
// runs is taken at once by an idle team thread, and the rest of the team works through the queue meanwhile. The
// queue's other rules hold in a continuous team: never more callbacks at once than team threads, finish drains.
TEST(ParallelWorkQueue, ALongTaskHoldsOnlyItsOwnTeamThread) {
    struct Case {
        const char* name;
        int team;
        int queuedBefore;  // short tasks queued together with the long one
        int queuedAfter;   // short tasks pushed once the long one runs
    };
    const Case cases[] = {{"alone, then one more", 2, 0, 1}, {"with others", 2, 5, 0},
                          {"with others, then more", 3, 4, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Long {
            std::mutex lock;
            std::condition_variable changed;
            bool longRunning = false;
            bool release = false;
            int shortDone = 0;
            std::atomic<int> running{0};
            std::atomic<int> maxRunning{0};
            static bool callback(void* userData, IndexTask& t) {
                auto* self = static_cast<Long*>(userData);
                const int now = ++self->running;
                int seen = self->maxRunning.load();
                while (now > seen && !self->maxRunning.compare_exchange_weak(seen, now)) {}
                std::unique_lock lk(self->lock);
                if (t.crc == 0) {
                    self->longRunning = true;
                    self->changed.notify_all();
                    self->changed.wait(lk, [&] { return self->release; });
                } else {
                    ++self->shortDone;
                    self->changed.notify_all();
                }
                --self->running;
                return true;
            }
            // Waits for an event; the bound only keeps a broken queue from hanging the test.
            bool waitFor(const std::function<bool()>& pred) {
                std::unique_lock lk(lock);
                return changed.wait_for(lk, 120s, pred);
            }
        } l;
        CParallelWorkQueue q;
        q.setTeamSize(c.team);
        q.push(task(0), true);
        for (int i = 1; i <= c.queuedBefore; ++i) q.push(task(std::uint64_t(i)), true);
        q.start(&Long::callback, &l);
        ASSERT_TRUE(l.waitFor([&] { return l.longRunning; }));
        for (int i = 1; i <= c.queuedAfter; ++i) q.push(task(std::uint64_t(100 + i)), true);
        const int shortTasks = c.queuedBefore + c.queuedAfter;
        EXPECT_TRUE(l.waitFor([&] { return l.shortDone == shortTasks; }))
            << "short tasks done while the long one runs: " << l.shortDone << " of " << shortTasks;
        {
            std::lock_guard lk(l.lock);
            l.release = true;
        }
        l.changed.notify_all();
        q.setFinish();
        ASSERT_TRUE(q.waitStopped(-1));
        EXPECT_LE(l.maxRunning.load(), c.team) << "never more callbacks at once than team threads";
        EXPECT_TRUE(q.idle());
        EXPECT_EQ(q.weight(), 0u);
    }
}

TEST(ParallelWorkQueue, DefaultTeamSizeFollowsTheProcessorRule) {
    // (processors / 2) + 1 with more than two processors, else the processors.
    const std::pair<int, int> rule[] = {{1, 1}, {2, 2}, {3, 2}, {4, 3}, {8, 5}, {16, 9}, {64, 33}};
    for (const auto& [processors, team] : rule) EXPECT_EQ(CParallelWorkQueue::teamSizeFor(processors), team) << processors;
    const int processors = int(std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(CParallelWorkQueue::defaultTeamSize(), CParallelWorkQueue::teamSizeFor(processors));
    CParallelWorkQueue::setDefaultTeamSize(5);
    EXPECT_EQ(CParallelWorkQueue::defaultTeamSize(), 5);
    CParallelWorkQueue::setDefaultTeamSize(0);
    EXPECT_EQ(CParallelWorkQueue::defaultTeamSize(), CParallelWorkQueue::teamSizeFor(processors));
}

// Eight producers push tasks of random weight into a small-bounded queue whose consumer refuses some of them once
// or twice: every task is processed exactly once and the weight sum returns to zero.
TEST(WorkQueueStress, EveryTaskIsProcessedExactlyOnce) {
    struct Case {
        const char* name;
        bool parallel;
    };
    for (const Case& c : {Case{"single", false}, Case{"parallel", true}}) {
        SCOPED_TRACE(c.name);
        constexpr int kProducers = 8;
        constexpr int kPerProducer = 1000;
        Recorder rec;
        for (std::uint64_t id = 0; id < kProducers * kPerProducer; id += 7) rec.refusals[id] = 1 + (id % 2);
        std::unique_ptr<CWorkQueue> q(c.parallel ? new CParallelWorkQueue : new CWorkQueue);
        q->setLimit(1000);
        if (c.parallel) static_cast<CParallelWorkQueue*>(q.get())->setTeamSize(3);
        q->start(&Recorder::callback, &rec);
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&q, p] {
                std::mt19937 rng(1234 + p);
                std::uniform_int_distribution<std::uint32_t> weight(0, 120);
                for (int i = 0; i < kPerProducer; ++i)
                    q->push(task(std::uint64_t(p) * kPerProducer + i, weight(rng)), true);
            });
        }
        for (auto& t : producers) t.join();
        q->setFinish();
        ASSERT_TRUE(q->waitStopped(-1));
        EXPECT_EQ(q->count(), 0u);
        EXPECT_EQ(q->weight(), 0u);
        std::lock_guard lk(rec.lock);
        ASSERT_EQ(rec.done.size(), std::size_t(kProducers * kPerProducer));
        for (auto& [id, n] : rec.done) ASSERT_EQ(n, 1) << "task " << id;
        for (auto& [id, left] : rec.refusals) ASSERT_EQ(left, 0) << "task " << id;
    }
}

}  // namespace
