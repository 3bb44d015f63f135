#include "common/settings/configlock.h"

#include <QString>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/filelock.h"

namespace kr {

namespace {

const char kConfigLockName[] = "Global\\KRS-ConfigMutex";

// The in-process part: a flag rather than a mutex, because another thread than the taker may release it.
struct ConfigLockState {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;                 // guarded by mutex
    platform::CFileLock file;          // open and locked while held; touched only by the holder
};

ConfigLockState& state() {
    static ConfigLockState s;
    return s;
}

}  // namespace

bool createConfigLock() {
    platform::CFileLock probe;
    return probe.openNamed(QString::fromLatin1(kConfigLockName));
}

bool waitConfigLock() {
    ConfigLockState& s = state();
    {
        std::unique_lock lock(s.mutex);
        s.released.wait(lock, [&] { return !s.held; });
        s.held = true;
    }
    // Each take opens the file afresh: the flock belongs to that open file and ends with it.
    return s.file.openNamed(QString::fromLatin1(kConfigLockName)) && s.file.lockExclusive(true);
}

bool waitConfigLockFor(int timeoutMs) {
    ConfigLockState& s = state();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    {
        std::unique_lock lock(s.mutex);
        if (!s.released.wait_until(lock, deadline, [&] { return !s.held; })) return false;
        s.held = true;
    }
    if (!s.file.openNamed(QString::fromLatin1(kConfigLockName))) return true;  // in-process part only, as above
    for (;;) {
        if (s.file.lockExclusive(false)) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            releaseConfigLock();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void releaseConfigLock() {
    ConfigLockState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.held) return;
    s.file.close();
    s.held = false;
    s.released.notify_one();
}

}  // namespace kr
