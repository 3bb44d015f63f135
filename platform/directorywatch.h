// Watching a folder tree for changes of names and sizes (the counterpart of ReadDirectoryChangesW). The Linux
// build has no such watch: the indexing service never starts its directory watcher, and changes reach the index
// through the next full enumeration. The seam stays so that the watcher's callers see an honest "not available".
#pragma once

#include <QString>

namespace platform {

// Whether a folder tree can be watched; false on Linux.
bool directoryWatchAvailable();

// Starts watching the tree under `nativeRoot`; false when it cannot be watched (always, on Linux).
bool watchDirectoryTree(const QString& nativeRoot);

}  // namespace platform
