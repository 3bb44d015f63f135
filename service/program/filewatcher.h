// The small directory-watcher library of the service, in the namespace FW: a listener interface, the interface of
// a platform watcher, and the owner of the platform watcher.
//
// The index manager creates the service's watcher (CWatcher) but never starts it and never watches a folder; on
// Linux the platform side cannot watch at all (platform/directorywatch.h). Changes reach the index through the
// next full enumeration.
#pragma once

#include <QString>

namespace FW {

// Actions of a change, as the platform reports them.
enum Action { Added = 1, Removed = 2, Modified = 3, RenamedOld = 4, RenamedNew = 5 };

// Receives the changes of a watch.
class IFileWatchListener {
public:
    virtual ~IFileWatchListener() = default;
    // One change: the watch, the watched folder as given to watchDrive, the changed name under it, the action.
    virtual void onFileAction(int watchId, const QString& directory, const QString& fileName, int action) = 0;
};

// A platform watcher.
class IFileWatcherImpl {
public:
    virtual ~IFileWatcherImpl() = default;
    // Watches the root of the drive of `path` with its subfolders; the watch id, 0 when the watch failed.
    virtual int watchDrive(const QString& path, IFileWatchListener* listener) = 0;
    virtual void unwatch(int watchId) = 0;
    virtual void unwatchPath(const QString& path) = 0;
    // Delivers the changes due in the calling thread.
    virtual void poll() = 0;
    // Hands one change to the watch's listener.
    virtual void notify(int watchId, const QString& fileName, int action) = 0;
};

class CFileWatcherWin32;

// Owns the platform watcher.
class CFileWatcher {
public:
    CFileWatcher();
    ~CFileWatcher();
    CFileWatcher(const CFileWatcher&) = delete;
    CFileWatcher& operator=(const CFileWatcher&) = delete;

    IFileWatcherImpl* impl() const;

private:
    CFileWatcherWin32* m_impl;
};

}  // namespace FW
