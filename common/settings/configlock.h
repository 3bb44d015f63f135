// The config lock "Global\KRS-ConfigMutex": serialises the updates of config.db's IndexStat table between the
// programs (the enumeration and the directory watcher around setExtTotal/setExtStat, the file type manager
// around setExtStat/setExtRule). Settings writes and all reads run without it.
//
// It is a per-user lock file held with flock, so the kernel releases it when its holder exits or is killed: a
// crash in one program never blocks the others. Inside a process the lock is held by one thread at a time.
#pragma once

namespace kr {

// Makes sure the lock file exists (openConfigDb calls it). False when the runtime folder is unusable; the lock
// functions then still serialise the threads of this process.
bool createConfigLock();

// Waits without limit until this process holds the lock. Returns false only when the cross-process part could
// not be taken (no runtime folder); the in-process part is held in either case and must be released.
bool waitConfigLock();
// As waitConfigLock, but waits at most `timeoutMs` milliseconds: false when the lock could not be taken in that
// time, and nothing is held then. True when it is held (and must be released), also when only the in-process part
// could be taken because there is no runtime folder. Callers that must give up on a stop loop over short waits.
bool waitConfigLockFor(int timeoutMs);
// The bounded wait under the name its callers in the window use.
inline bool waitConfigLock(int timeoutMs) { return waitConfigLockFor(timeoutMs); }
// Releases the lock taken by waitConfigLock or waitConfigLockFor (any thread may release it). Does nothing when it
// is not held.
void releaseConfigLock();

// Holds the config lock for its lifetime.
class CConfigLockGuard {
public:
    CConfigLockGuard() { waitConfigLock(); }
    ~CConfigLockGuard() { releaseConfigLock(); }
    CConfigLockGuard(const CConfigLockGuard&) = delete;
    CConfigLockGuard& operator=(const CConfigLockGuard&) = delete;
};

}  // namespace kr
