// The build number every program and database of this release carries.
#pragma once

namespace kr {

// Build number of the settings and index layouts ("BuildNo" rows).
inline constexpr int kBuildNo = 394;

// Version text shown by the programs.
const char* versionText();

}  // namespace kr
