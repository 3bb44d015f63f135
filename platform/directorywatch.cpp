/*
 * Reports that no folder tree can be watched: both functions return false whatever the argument.
 */
#include "platform/directorywatch.h"

namespace platform {

bool directoryWatchAvailable() { return false; }

bool watchDirectoryTree(const QString&) { return false; }

}  // namespace platform
