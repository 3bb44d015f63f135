#include "common/buildinfo.h"

namespace kr {

const char* versionText() { return "1.0.394"; }

}  // namespace kr
