#include "common/configlock.h"

#include <QMutex>
#include <QWaitCondition>

#include "platform/filelock.h"

namespace kr {

namespace {

const char kConfigLockName[] = "Global\\KRS-ConfigMutex";

// The in-process part: a flag rather than a mutex, because another thread than the taker may release it.
struct ConfigLockState {
    QMutex mutex;
    QWaitCondition released;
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
        QMutexLocker lock(&s.mutex);
        while (s.held) s.released.wait(&s.mutex);
        s.held = true;
    }
    // Each take opens the file afresh: the flock belongs to that open file and ends with it.
    return s.file.openNamed(QString::fromLatin1(kConfigLockName)) && s.file.lockExclusive(true);
}

void releaseConfigLock() {
    ConfigLockState& s = state();
    QMutexLocker lock(&s.mutex);
    if (!s.held) return;
    s.file.close();
    s.held = false;
    s.released.wakeOne();
}

}  // namespace kr
