#include "service/workqueue.h"

#include "platform/threadpriority.h"

namespace {
std::atomic<bool> g_idlePriority{true};
}

CWorkQueue::CWorkQueue() = default;

void CWorkQueue::setWorkerIdlePriority(bool idle) { g_idlePriority = idle; }

bool CWorkQueue::workerIdlePriority() { return g_idlePriority.load(); }

CWorkQueue::~CWorkQueue() {
    stop();
    std::lock_guard lk(m_lock);
    m_tasks.clear();
    m_weight = 0;
}

bool CWorkQueue::push(const IndexTask& task, bool respectLimit) {
    std::unique_lock lk(m_lock);
    if (respectLimit)
        m_spaceCond.wait(lk, [&] { return m_weight < m_limit || m_stop.load() || m_noWait.load(); });
    else
        m_spaceCond.wait(lk, [&] { return !requeueMustWait() || m_stop.load() || m_noWait.load(); });
    m_tasks.push_back(task);
    m_weight += task.weight;
    lk.unlock();
    m_itemCond.notify_one();
    return true;
}

bool CWorkQueue::requeueMustWait() const { return m_tasks.size() >= 2ull * m_limit; }

bool CWorkQueue::processTask(IndexTask& task, Callback callback, void* userData) {
    const bool done = callback == nullptr || callback(userData, task);
    std::size_t queued = 0;
    {
        std::lock_guard lk(m_lock);
        --m_inFlight;
        if (!done) {
            m_tasks.push_back(task);
            m_weight += task.weight;
        }
        queued = m_tasks.size();
    }
    if (done) {
        m_refusedInARow = 0;
        return true;
    }
    m_itemCond.notify_one();
    // Every queued task was refused in turn (their databases are all busy, typically with a commit): pause a
    // moment instead of spinning through the queue, which would take the processor from the very commit waited
    // for and wake the producers on every turn.
    if (++m_refusedInARow > queued) {
        m_refusedInARow = 0;
        std::unique_lock lk(m_lock);
        m_stopCond.wait_for(lk, std::chrono::milliseconds(kRefusedPauseMs), [&] { return m_stop.load(); });
    }
    return false;
}

bool CWorkQueue::pop(IndexTask& out) {
    {
        std::lock_guard lk(m_lock);
        if (m_tasks.empty()) return false;
        out = std::move(m_tasks.front());
        m_tasks.pop_front();
        m_weight -= out.weight;
    }
    m_spaceCond.notify_all();
    return true;
}

bool CWorkQueue::popWithCallback(IndexTask& out, Callback& callback, void*& userData) {
    bool popped = false;
    {
        std::lock_guard lk(m_lock);
        callback = m_callback;
        userData = m_userData;
        if (!m_tasks.empty()) {
            out = std::move(m_tasks.front());
            m_tasks.pop_front();
            m_weight -= out.weight;
            ++m_inFlight;
            popped = true;
        }
        // Every removal attempt releases producers waiting for room. Under the lock: a team member's last touch of
        // the queue in a fork is then ordered before whatever next takes the lock - the queue's destructor too,
        // even when the worker that joined the team was itself joined by another thread.
        m_spaceCond.notify_all();
    }
    return popped;
}

bool CWorkQueue::waitForWork() {
    std::unique_lock lk(m_lock);
    if (m_tasks.empty() && m_finish) return false;
    m_itemCond.wait(lk, [&] { return !m_tasks.empty() || m_stop.load() || m_finish.load(); });
    return !m_stop && !(m_tasks.empty() && m_finish) && m_callback != nullptr;
}

void CWorkQueue::start(Callback callback, void* userData) {
    {
        std::lock_guard lk(m_lock);
        m_callback = callback;
        m_userData = userData;
    }
    m_stop = false;
    if (!m_thread.joinable()) {
        {
            std::lock_guard lk(m_exitLock);
            m_exited = false;
        }
        m_thread = std::thread([this] { threadMain(); });
    }
}

void CWorkQueue::threadMain() {
    if (g_idlePriority) platform::setCurrentThreadIdlePriority();
    run();
    {
        std::lock_guard lk(m_exitLock);
        m_exited = true;
    }
    m_exitCond.notify_all();
}

void CWorkQueue::run() {
    for (;;) {
        {
            std::lock_guard lk(m_lock);
            if (m_stop || m_callback == nullptr) return;
        }
        if (!waitForWork()) return;
        IndexTask task;
        Callback callback = nullptr;
        void* userData = nullptr;
        if (popWithCallback(task, callback, userData)) processTask(task, callback, userData);
    }
}

void CWorkQueue::requestStop() {
    {
        // Set under the lock so that a waiter cannot test the flag and then miss the wake-up.
        std::lock_guard lk(m_lock);
        m_stop = true;
    }
    m_itemCond.notify_all();
    m_spaceCond.notify_all();
    m_stopCond.notify_all();
}

void CWorkQueue::stopWaitingForRoom() {
    {
        std::lock_guard lk(m_lock);
        m_noWait = true;
    }
    m_spaceCond.notify_all();
}

void CWorkQueue::setFinish() {
    {
        std::lock_guard lk(m_lock);
        m_finish = true;
    }
    m_itemCond.notify_all();
}

bool CWorkQueue::waitStopped(int timeoutMs) {
    if (!m_thread.joinable()) return true;
    {
        std::unique_lock lk(m_exitLock);
        auto left = [&] { return m_exited; };
        if (timeoutMs < 0)
            m_exitCond.wait(lk, left);
        else if (!m_exitCond.wait_for(lk, std::chrono::milliseconds(timeoutMs), left))
            return false;
    }
    m_thread.join();
    return true;
}

void CWorkQueue::stop() {
    requestStop();
    waitStopped(-1);
}

std::deque<IndexTask> CWorkQueue::clear() {
    std::deque<IndexTask> dropped;
    {
        std::lock_guard lk(m_lock);
        dropped.swap(m_tasks);
        m_weight = 0;
    }
    m_spaceCond.notify_all();
    return dropped;
}

std::size_t CWorkQueue::count() const {
    std::lock_guard lk(m_lock);
    return m_tasks.size();
}

bool CWorkQueue::idle() const {
    std::lock_guard lk(m_lock);
    return m_tasks.empty() && m_inFlight == 0;
}

std::uint64_t CWorkQueue::weight() const {
    std::lock_guard lk(m_lock);
    return m_weight;
}
