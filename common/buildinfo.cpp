/*
 * Defines the version text that the header declares.
 */
#include "common/buildinfo.h"

namespace kr {

// The last number matches kBuildNo, 394.
const char* versionText() { return "1.2.394"; }

}  // namespace kr
