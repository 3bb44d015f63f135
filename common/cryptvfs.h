// Page encryption of the index databases: an SQLite VFS shim that every connection of the system is opened with.
// (Until the shim lands, vfsName() is the default VFS and setKey() does nothing.)
#pragma once

struct sqlite3;

namespace kr::crypt {

// Name of the VFS to pass to sqlite3_open_v2 for every connection of the system. Registers the shim on the first
// call; thread-safe. Files opened without a key pass through unchanged.
const char* vfsName();

// Gives the key to a connection opened through vfsName(). Nothing fails here: a wrong or missing key shows at the
// connection's first statement as SQLITE_NOTADB (26); a page that fails authentication reads as SQLITE_CORRUPT (11).
void setKey(sqlite3* db, const void* key, int keyBytes);

}  // namespace kr::crypt
