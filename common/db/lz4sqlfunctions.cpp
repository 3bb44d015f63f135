#include "common/db/lz4sqlfunctions.h"

#include <lz4.h>
#include <lz4hc.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace {

constexpr int kHeaderBytes = 4;
// LZ4 never expands more than this: one token byte plus up to 255 extra length bytes per ~255 output bytes.
constexpr qint64 kMaxExpansion = 255;

// The value's length header: n as a 4-byte unsigned big-endian number.
void writeLength(char* out, int n) {
    auto* p = reinterpret_cast<unsigned char*>(out);
    p[0] = static_cast<unsigned char>(quint32(n) >> 24);
    p[1] = static_cast<unsigned char>(quint32(n) >> 16);
    p[2] = static_cast<unsigned char>(quint32(n) >> 8);
    p[3] = static_cast<unsigned char>(quint32(n));
}

// Compresses n bytes into out (kHeaderBytes + LZ4_compressBound(n) bytes) behind the length header; returns the
// value's size, or 0 on failure.
int compressValue(const char* src, int n, char* out, int bound) {
    const int packed = LZ4_compress_default(src ? src : "", out + kHeaderBytes, n, bound);
    if (packed <= 0) return 0;
    writeLength(out, n);
    return packed + kHeaderBytes;
}

quint32 readLength(const unsigned char* p) {
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

// Length the value declares when it is acceptable for decoding, else -1. A value shorter than header plus one
// token byte, or one whose declared length could not come out of a block of the stored size, is refused.
qint64 checkedLength(const unsigned char* value, qint64 size) {
    if (!value || size < kHeaderBytes + 1) return -1;
    const qint64 declared = readLength(value);
    const qint64 blockBytes = size - kHeaderBytes;
    if (declared > blockBytes * kMaxExpansion + 16 || declared > LZ4_MAX_INPUT_SIZE) return -1;
    return declared;
}

// Decodes into dest (exactly `declared` bytes); true only when the block decodes to that length and uses every
// stored byte.
bool decodeBlock(const unsigned char* value, qint64 size, char* dest, qint64 declared) {
    const char* src = reinterpret_cast<const char*>(value) + kHeaderBytes;
    const int blockBytes = int(size - kHeaderBytes);
    // LZ4_decompress_safe reads only within src[0, blockBytes) and writes only within dest[0, declared); it
    // fails on a block that does not end exactly at blockBytes.
    const int produced = LZ4_decompress_safe(src, dest, blockBytes, int(declared));
    return produced >= 0 && produced == declared;
}

thread_local kr::CLz4PreparedScope* t_prepared = nullptr;
std::atomic<long long> g_preparedUses{0};

}  // namespace

namespace kr {

struct Lz4PreparedAccess {
    // The prepared value for `n` bytes at `data`, or null.
    static const QByteArray* find(const void* data, int n) {
        CLz4PreparedScope* scope = t_prepared;
        if (!scope || !data || scope->m_size != n || std::memcmp(scope->m_input, data, size_t(n)) != 0) return nullptr;
        ++scope->m_uses;
        g_preparedUses.fetch_add(1, std::memory_order_relaxed);
        return &scope->m_value;
    }
};

}  // namespace kr

namespace {

void lz4cFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const void* data =
        sqlite3_value_type(argv[0]) == SQLITE_BLOB ? sqlite3_value_blob(argv[0]) : sqlite3_value_text(argv[0]);
    const int n = sqlite3_value_bytes(argv[0]);
    if (const QByteArray* prepared = kr::Lz4PreparedAccess::find(data, n)) {
        sqlite3_result_blob(ctx, prepared->constData(), int(prepared->size()), SQLITE_TRANSIENT);
        return;
    }
    const int bound = LZ4_compressBound(n);
    if (bound <= 0) {
        sqlite3_result_null(ctx);
        return;
    }
    auto* out = static_cast<char*>(sqlite3_malloc64(sqlite3_uint64(bound) + kHeaderBytes));
    if (!out) {
        sqlite3_result_null(ctx);
        return;
    }
    const int valueBytes = compressValue(static_cast<const char*>(data), n, out, bound);
    if (valueBytes == 0) {
        sqlite3_free(out);
        sqlite3_result_null(ctx);
        return;
    }
    sqlite3_result_blob(ctx, out, valueBytes, sqlite3_free);
}

void lz4dFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* value = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
    const qint64 size = sqlite3_value_bytes(argv[0]);
    const qint64 declared = checkedLength(value, size);
    if (declared <= 0) {  // refused, or zero bytes: NULL either way
        sqlite3_result_null(ctx);
        return;
    }
    auto* dest = static_cast<char*>(sqlite3_malloc64(sqlite3_uint64(declared)));
    if (!dest || !decodeBlock(value, size, dest, declared)) {
        sqlite3_free(dest);
        sqlite3_result_null(ctx);
        return;
    }
    sqlite3_result_blob(ctx, dest, int(declared), sqlite3_free);
}

}  // namespace

namespace kr {

int registerLz4Functions(sqlite3* db) {
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    int rc = sqlite3_create_function_v2(db, "lz4c", 1, flags, nullptr, lz4cFunc, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function_v2(db, "lz4d", 1, flags, nullptr, lz4dFunc, nullptr, nullptr, nullptr);
    return rc;
}

QByteArray lz4Compress(const char* data, qsizetype size) {
    if (size < 0 || size > LZ4_MAX_INPUT_SIZE) return QByteArray();
    const int bound = LZ4_compressBound(int(size));
    QByteArray out(kHeaderBytes + bound, Qt::Uninitialized);
    const int valueBytes = compressValue(data, int(size), out.data(), bound);
    if (valueBytes == 0) return QByteArray();
    out.truncate(valueBytes);
    return out;
}

QByteArray lz4CompressPrepared(const char* data, qsizetype size) {
    if (size < 0 || size > LZ4_MAX_INPUT_SIZE) return QByteArray();
    const int bound = LZ4_compressBound(int(size));
    QByteArray out(kHeaderBytes + bound, Qt::Uninitialized);
    // The search state (about 256 KiB) is kept per thread rather than allocated for every text.
    thread_local std::unique_ptr<char[]> state(new char[size_t(LZ4_sizeofStateHC())]);
    const int packed = LZ4_compress_HC_extStateHC(state.get(), data ? data : "", out.data() + kHeaderBytes, int(size),
                                                  bound, kPreparedLevel);
    if (packed <= 0) return QByteArray();
    writeLength(out.data(), int(size));
    out.truncate(kHeaderBytes + packed);
    out.squeeze();  // the value waits in the writer's queue with its document
    return out;
}

long long lz4PreparedCount() { return g_preparedUses.load(std::memory_order_relaxed); }

CLz4PreparedScope::CLz4PreparedScope(const char* input, qsizetype size, const QByteArray& value)
    : m_input(input), m_size(size), m_value(value), m_outer(t_prepared) {
    t_prepared = this;
}

CLz4PreparedScope::~CLz4PreparedScope() { t_prepared = m_outer; }

QByteArray lz4Decompress(const char* data, qsizetype size) {
    const auto* value = reinterpret_cast<const unsigned char*>(data);
    const qint64 declared = checkedLength(value, size);
    if (declared <= 0) return QByteArray();
    QByteArray out(declared, Qt::Uninitialized);
    if (!decodeBlock(value, size, out.data(), declared)) return QByteArray();
    return out;
}

}  // namespace kr
