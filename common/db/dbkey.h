// The key of the per-drive index databases: one value shared by every program of the system.
#pragma once

#include <QByteArray>

namespace kr {

// Built-in default of the index database key (five printable ASCII characters). The key is a setting that keeps
// this default; programs never use this constant directly, they call indexDatabaseKey(). The default is public (it
// is in every copy of the programs): it keeps index files from casual reading only, so the encryption shim does not
// stretch it, while a key the user sets is stretched with Argon2id (common/db/cryptvfs.cpp).
inline constexpr char kDefaultIndexDbKey[] = "k0R!v";

// The key every program opens the index databases with: the setting "IndexDbKey" of config.db when it is there and
// not empty, else the built-in default. An index made with another key does not open (code 26) and is rebuilt by
// the index controller. Thread-safe.
QByteArray indexDatabaseKey();

}  // namespace kr
