// Renaming a file or folder within one file system, never over an existing name.
#pragma once

#include <QString>

namespace platform {

enum class RenameResult {
    Renamed,      // done
    TargetTaken,  // something (file, folder, link) already has the new name; nothing changed
    CrossDevice,  // the new name lies on another file system: the caller copies, then removes
    Failed,       // anything else (missing source, no permission, ...); nothing changed
};

// Renames `from` to `to` (native paths; a symbolic link is renamed itself, not its target). An existing `to` is
// never replaced. Thread-safe.
RenameResult renamePath(const QString& from, const QString& to);

}  // namespace platform
