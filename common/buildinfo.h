// The build number every program and database of this release carries.
#pragma once

namespace kr {

// Build number of the settings and index layouts ("BuildNo" rows).
inline constexpr int kBuildNo = 394;

// The usage-analytics property every program reports to (the deployer's value, compiled in).
inline constexpr char kAnalyticsTrackingId[] = "UA-000000000-1";

// Version text of the programs ("1.2.394"), also their application version.
const char* versionText();

}  // namespace kr
