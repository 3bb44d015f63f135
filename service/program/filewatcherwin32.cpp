/*
 * Keeps a map of watch records keyed by id: watchDrive adds one only when the platform accepts the
 * drive's root, unwatch and unwatchPath remove them, and notify hands a change to the record's
 * listener along with the record's directory.
 */
#include "service/program/filewatcherwin32.h"

#include "platform/directorywatch.h"
#include "platform/paths.h"

namespace FW {

// Each round erases the map's first entry, so the loop ends once the map is empty.
CFileWatcherWin32::~CFileWatcherWin32() {
    while (!m_watches.empty()) unwatch(m_watches.begin()->first);
}

int CFileWatcherWin32::watchDrive(const QString& path, IFileWatchListener* listener) {
    const int id = ++m_lastId;
    // An empty path still uses up an id: with m_lastId at 3, the call gives 0 and the next watch
    // gets 5.
    if (path.isEmpty()) return 0;
    // The whole drive of the path is watched, from its root.
    const QString root = platform::toNativePath(path.left(1) + QStringLiteral(":\\"));
    // An empty native root and a refused watch both give 0, and no record is made.
    if (root.isEmpty() || !platform::watchDirectoryTree(root)) return 0;
    auto watch = std::make_unique<Watch>();
    watch->id = id;
    watch->directory = path;
    watch->listener = listener;
    m_watches[id] = std::move(watch);
    return id;
}

void CFileWatcherWin32::unwatch(int watchId) {
    auto it = m_watches.find(watchId);
    if (it == m_watches.end()) return;
    it->second->stopNow = true;
    m_watches.erase(it);
}

void CFileWatcherWin32::unwatchPath(const QString& path) {
    for (const auto& [id, watch] : m_watches) {
        if (watch->directory == path) {
            // Returning right away removes only the first record with that exact directory and
            // keeps the loop from stepping past the erased entry.
            unwatch(id);
            return;
        }
    }
}

void CFileWatcherWin32::poll() {
    // Nothing is ever due: no watch can be made on this platform.
}

void CFileWatcherWin32::notify(int watchId, const QString& fileName, int action) {
    auto it = m_watches.find(watchId);
    // An unknown id, or a record without a listener, drops the change without a message.
    if (it == m_watches.end() || !it->second->listener) return;
    it->second->listener->onFileAction(watchId, it->second->directory, fileName, action);
}

}  // namespace FW
