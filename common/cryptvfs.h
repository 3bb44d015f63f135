// Page encryption of the index databases: an SQLite VFS shim that every connection of the system is opened with.
//
// Files opened without a key pass through unchanged (config.db, the log databases). A connection given a key
// reads and writes every page of its database and of its WAL encrypted and authenticated; the page layout, the
// key derivation (the file format) and the files the shim refuses are described at the top of cryptvfs.cpp.
#pragma once

struct sqlite3;

namespace kr::crypt {

// Bytes at the end of every page of an encrypted database (header byte 20): the 24-byte nonce and the 16-byte
// authentication tag.
inline constexpr int kReservedBytes = 40;

// Name of the VFS to pass to sqlite3_open_v2 for every connection of the system. Registers the shim (not as the
// default VFS) on the first call; thread-safe. Returns null (SQLite's default VFS) only when the registration
// failed, which is logged.
const char* vfsName();

// Gives the key to a connection opened through vfsName(), right after sqlite3_open_v2 and before any statement.
// A null or empty key does nothing. Nothing fails here: the key is checked against page 1 of the file, and a
// wrong or missing key shows at the connection's first statement as SQLITE_NOTADB (26), as does a plain (not
// encrypted) file given a key; a page that fails authentication later reads as SQLITE_CORRUPT (11) with a log
// line naming the file and page, and a WAL frame that fails at recovery ends the WAL there, with a log line naming
// the file, frame and page. On a new (empty) file the key also sets the reserved bytes of the pages to come.
// Cost: a key other than the built-in default is stretched with Argon2id (about 64 MiB and a fraction of a
// second) once per process for each file, here for an existing file and at the first write for a new one;
// further connections of the process to that file reuse the derived keys. The caller may wipe its copy of the key
// on return.
// The connection's temp_store becomes MEMORY and can no longer be changed, ATTACH of a file is refused (an
// authorizer is installed: do not replace it), and it can use no rollback journal once the file holds pages: an
// encrypted database lives in WAL mode. Call it from the thread that uses the connection; a connection not opened
// through vfsName(), or one for whose key no memory could be had, keeps no key, stays read-only and is logged.
void setKey(sqlite3* db, const void* key, int keyBytes);

// Where the shim's log lines go (authentication failures, refused files). The default writes them with qWarning.
// A line names the file and page, never key bytes. Pass null to restore the default. Thread-safe; the sink may be
// called from any thread that uses a connection.
using LogSink = void (*)(const char* line);
void setLogSink(LogSink sink);

}  // namespace kr::crypt
