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
// encrypted) file given a key. 26 means only that: page 1, read whole and steady with its salt, fails
// authentication (or the file is not an encrypted database); a read that fails or comes back short of what the
// file holds is an I/O error (SQLITE_IOERR_*), a page 1 that keeps changing while it is read is SQLITE_BUSY, and the
// next statement tries again. A page that fails authentication later reads as SQLITE_CORRUPT (11) with a log line
// naming the file and page. A WAL frame that fails at recovery, or whose header is damaged, ends the WAL there;
// when a later frame of that WAL still authenticates (damage, not a crash) a log line names the file, frame and
// page. On a new (empty) file the key also sets the reserved bytes of the pages to come.
// Cost: a key other than the built-in default is stretched with Argon2id (about 64 MiB and a fraction of a
// second) once per process for each file, here for an existing file and at the first write for a new one;
// further connections of the process to that file reuse the derived keys. The shim keeps no copy of the key (only
// its hash until the file's keys are derived, in locked memory) and leaves none on the stack: the caller may wipe
// its copy of the key on return.
// The connection's temp_store becomes MEMORY and can no longer be changed, ATTACH of a file is refused (an
// authorizer is installed: do not replace it), and it can use no rollback journal once the file holds pages: an
// encrypted database lives in WAL mode. Call it from the thread that uses the connection; a connection not opened
// through vfsName(), or one for whose key no memory could be had, keeps no key, stays read-only and is logged.
void setKey(sqlite3* db, const void* key, int keyBytes);

// Gives `to` (opened through vfsName(), right after sqlite3_open_v2 and before any statement) the key of `from`, a
// connection to the same file: `to` then reads and writes that file as `from` does, without the caller keeping a
// copy of the key. Should the file have been made anew with another salt since `from` settled its key, `to` gets
// SQLITE_NOTADB. False, and nothing done, when `from` holds no key. Both connections are used by the caller's
// thread for the duration of the call.
bool copyKey(sqlite3* from, sqlite3* to);

// Where the shim's log lines go (authentication failures, refused files). The default writes them with qWarning.
// A line names the file and page, never key bytes. Pass null to restore the default. Thread-safe; the sink may be
// called from any thread that uses a connection.
using LogSink = void (*)(const char* line);
void setLogSink(LogSink sink);

}  // namespace kr::crypt
