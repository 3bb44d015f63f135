// The SQL functions lz4c and lz4d that compress the full-text store of the index databases (FTS4 compress= and
// uncompress= options).
//
// Value format: the uncompressed length in bytes as a 4-byte unsigned big-endian number, then one LZ4 block (LZ4
// block format) of the uncompressed bytes. lz4c('') is 00 00 00 00 00.
// Neither function raises an SQL error: NULL, a value they cannot handle or a buffer that cannot be allocated
// gives NULL. lz4d reads only within the stored value and writes only within the declared length; it refuses a
// declared length the stored block could never decode to (LZ4 expands at most ~255:1) before allocating, a block
// that fails to decode, one that decodes to another length and one followed by further bytes. A value that
// decodes to zero bytes gives NULL.
#pragma once

#include <QByteArray>

struct sqlite3;

namespace kr {

// Registers "lz4c" and "lz4d" (one argument, UTF-8, deterministic) on the connection. Returns SQLite's result code.
int registerLz4Functions(sqlite3* db);

// The same transforms on byte arrays, for callers outside SQL and for tests. lz4Compress never fails for inputs
// below LZ4's maximum size (a null array otherwise); lz4Decompress gives a null array where lz4d gives NULL.
QByteArray lz4Compress(const char* data, qsizetype size);
QByteArray lz4Decompress(const char* data, qsizetype size);

}  // namespace kr
