// Weight-bounded task queue with one worker thread: the indexer's writer queue and its helper-extraction queue.
//
// Producers append tasks with push(); one worker thread (started by the owner) takes them from the head and hands
// each to the callback. The queue is bounded by the summed weight of its tasks rather than by their count: a push
// that respects the limit waits while the sum is at or above it. A callback that returns false has not done the
// task (its database was busy); the task then goes to the tail, behind everything queued meanwhile, so a
// single-worker queue applies tasks in order except for such retries.
#pragma once

#include "service/indextask.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

class CWorkQueue {
public:
    // Processes one task; `userData` is the value given to start(). False: not done, queue the task again.
    using Callback = bool (*)(void* userData, IndexTask& task);

    static constexpr std::uint32_t kDefaultLimit = 0x1400000;  // 20,971,520
    // Pause of the worker after a whole round of refused tasks (see processTask).
    static constexpr int kRefusedPauseMs = 1;

    CWorkQueue();
    // Stops the worker (the task in progress completes first), waits for it, drops the queued tasks.
    virtual ~CWorkQueue();
    CWorkQueue(const CWorkQueue&) = delete;
    CWorkQueue& operator=(const CWorkQueue&) = delete;

    // Appends a copy of `task` at the tail and wakes the worker; always true.
    // respectLimit true: first waits while the weight sum is at or above the limit. The test and the append are
    // one step, but a single task may carry the sum past the limit (a sum one below the limit takes any task).
    // respectLimit false (re-queue path): waits only while the queue holds 2 x limit tasks (by count; by weight
    // in CParallelWorkQueue).
    // Neither wait outlasts a stop: once stop has been requested the task is appended at once (and, unless the
    // worker is started again, never processed). Any thread.
    virtual bool push(const IndexTask& task, bool respectLimit);

    // Takes the head task into `out`, subtracts its weight and releases producers waiting for room; false when the
    // queue is empty. Any thread.
    bool pop(IndexTask& out);

    // Whether workers started from now on run at idle priority (the default). Benchmarks on a shared machine turn
    // it off to measure throughput rather than what the machine leaves over. Thread-safe.
    static void setWorkerIdlePriority(bool idle);
    static bool workerIdlePriority();

    // Sets the callback and its user data and, on the first call, creates the worker thread at idle priority.
    // Clears the stop flag. Called by the owner's thread.
    void start(Callback callback, void* userData);

    // Asks the worker to leave at its next turn (after the task in progress) and releases producers waiting for
    // room. Does not wait. Any thread.
    void requestStop();
    // With finish set, the worker leaves when it finds the queue empty instead of waiting for work.
    void setFinish();
    // From now on no push waits for room (producers waiting are released), while the worker goes on: its owner
    // stops the producers first and the worker after them. Any thread.
    void stopWaitingForRoom();
    // Waits up to `timeoutMs` (negative: no limit) for the worker thread to have left; true when it has (or was
    // never started). Joins it once it has left.
    bool waitStopped(int timeoutMs);
    // requestStop() then waitStopped(-1).
    void stop();

    // Drops every queued task, sets the weight sum to 0 and releases waiting producers. Tasks being processed
    // complete normally. Returns the dropped tasks (the indexer forgets what they would have written).
    std::deque<IndexTask> clear();

    std::size_t count() const;        // tasks queued now (under the queue lock)
    // No task queued and none being processed by a worker (a task whose callback runs is not in count()).
    bool idle() const;
    std::uint64_t weight() const;     // their summed weight
    std::uint32_t limit() const { return m_limit; }
    // Sets the bound (the network-drive helper uses a larger one). Before start().
    void setLimit(std::uint32_t limit) { m_limit = limit; }

protected:
    // The worker thread's loop; returns when the worker is to end.
    virtual void run();
    // Re-queue bound of push(respectLimit false): true while such a push must wait. Called under m_lock.
    virtual bool requeueMustWait() const;
    // Takes the head task together with the callback to run it with and counts it as being processed; false when
    // the queue is empty. Every true result is answered by one call of finishTask.
    bool popWithCallback(IndexTask& out, Callback& callback, void*& userData);
    // Runs the callback on a task taken by popWithCallback; a refused task goes back to the tail without waiting
    // (the queue does not grow by it), in the same step that ends its processing. When every queued task has been
    // refused in a row, pauses up to kRefusedPauseMs (less on stop) before returning. Returns the callback's result.
    bool processTask(IndexTask& task, Callback callback, void* userData);
    // Waits until the queue holds a task or stop/finish is set; false when the worker is to end.
    bool waitForWork();

    mutable std::mutex m_lock;
    std::deque<IndexTask> m_tasks;       // guarded by m_lock
    std::uint64_t m_weight = 0;          // guarded by m_lock
    int m_inFlight = 0;                  // tasks taken by a worker whose callback has not returned; m_lock
    Callback m_callback = nullptr;       // guarded by m_lock
    void* m_userData = nullptr;          // guarded by m_lock
    std::condition_variable m_itemCond;  // a task was appended, or stop/finish was set
    std::condition_variable m_spaceCond; // a task was removed, the queue was emptied, or stop was set
    std::condition_variable m_stopCond;  // stop was set (ends the pause after refused tasks)
    std::atomic<std::size_t> m_refusedInARow{0};  // tasks refused since the last one done
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finish{false};
    std::atomic<bool> m_noWait{false};
    std::uint32_t m_limit = kDefaultLimit;

private:
    void threadMain();

    std::thread m_thread;                // owner's thread only
    std::mutex m_exitLock;
    std::condition_variable m_exitCond;
    bool m_exited = false;               // guarded by m_exitLock
};
