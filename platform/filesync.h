// Making a file's contents durable and putting it in place: used where a file is moved between folders by copying
// (the index databases when the index folder changes), so that a power cut never leaves a half-written copy under
// the final name.
#pragma once

#include <QString>

namespace platform {

// Flushes the file's data and metadata to the disk (fsync). False when it cannot be opened or synced.
bool syncFile(const QString& path);
// Flushes a folder's entries (after a rename into it). False when it cannot be opened or synced.
bool syncFolder(const QString& path);
// Renames `from` to `to` within one file system, replacing a file that has that name (rename(2)). False on any
// failure; nothing changed then.
bool replaceFile(const QString& from, const QString& to);

}  // namespace platform
