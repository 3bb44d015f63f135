// A named lock that exists while any process holds it: the stand-in for the system's single-instance events.
//
// The lock is an exclusive flock() on a file in the user's runtime folder (namedObjectPath(name, ".lock"), mode
// 0600). The kernel releases it when the holding process ends however it ends (SIGKILL included), and the file is
// opened close-on-exec, so programs the holder starts never inherit it. The file itself stays on disk: removing it
// would let two processes lock two different files of the same name.
#pragma once

#include <QString>

namespace platform {

class CInstanceLock {
public:
    enum class Result {
        Acquired,      // this object now holds the lock
        HeldElsewhere, // another process (or another CInstanceLock in this process) holds it
        AccessDenied,  // the lock file exists but may not be opened by this user
        Failed,        // no runtime folder, or another error (errorText() says which)
    };

    CInstanceLock() = default;
    ~CInstanceLock();  // releases the lock
    CInstanceLock(const CInstanceLock&) = delete;
    CInstanceLock& operator=(const CInstanceLock&) = delete;

    // Tries once, without waiting, to take the lock named `name` ("Global\\KRService_KRFS").
    Result tryAcquire(const QString& name);
    // The same on an explicit lock file path (tests, and callers that keep their own folder).
    Result tryAcquireFile(const QString& lockFilePath);
    void release();

    bool isHeld() const { return m_fd >= 0; }
    const QString& errorText() const { return m_error; }

private:
    int m_fd = -1;
    QString m_error;
};

}  // namespace platform
