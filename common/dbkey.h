// The key of the per-drive index databases: one value shared by every program of the system.
#pragma once

#include <QByteArray>

namespace kr {

// Built-in default of the index database key (five printable ASCII characters). The key is a setting that keeps
// this default; programs never use this constant directly, they call indexDatabaseKey().
inline constexpr char kDefaultIndexDbKey[] = "k0R!v";

// The key every program opens the index databases with. Thread-safe.
QByteArray indexDatabaseKey();

}  // namespace kr
