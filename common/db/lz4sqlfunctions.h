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

// The value lz4c stores, made with LZ4's high-compression search (LZ4HC, level kPreparedLevel): the same format, so
// lz4d and every reader decode it as they decode lz4c's own, in about 14 % fewer bytes on text, at several times
// the work. The index writer is one thread; the extraction team therefore makes this value beforehand and the
// writer hands it to lz4c through a CLz4PreparedScope. A null array for inputs above LZ4's maximum size.
QByteArray lz4CompressPrepared(const char* data, qsizetype size);
inline constexpr int kPreparedLevel = 9;

// Makes lz4c on the calling thread return `value` while the object lives, for an argument of exactly the `size`
// bytes at `input` (compared in full); every other argument is compressed as usual. `value` must be what
// lz4CompressPrepared (or lz4Compress) gives for those bytes; both must outlive the scope. Scopes nest; the
// innermost one is looked at.
class CLz4PreparedScope {
public:
    CLz4PreparedScope(const char* input, qsizetype size, const QByteArray& value);
    ~CLz4PreparedScope();
    CLz4PreparedScope(const CLz4PreparedScope&) = delete;
    CLz4PreparedScope& operator=(const CLz4PreparedScope&) = delete;

    // How many lz4c calls returned the prepared value so far (tests).
    int uses() const { return m_uses; }

private:
    friend struct Lz4PreparedAccess;
    const char* m_input;
    qsizetype m_size;
    const QByteArray& m_value;
    CLz4PreparedScope* m_outer;
    int m_uses = 0;
};

// lz4c calls that returned a prepared value, in this process so far (tests, diagnostics).
long long lz4PreparedCount();

}  // namespace kr
