// The encryption shim of the index databases: an SQLite VFS named "krcrypt" layered over the default VFS.
//
// WHICH FILES
//   Every connection of the system is opened through this VFS. It wraps only the main database file and its WAL;
//   every other file (rollback journal, temporary files, super-journal) is opened by the lower VFS directly, with
//   the lower VFS's own methods, so it costs nothing. A database file without a key passes every call straight
//   down: config.db and the log databases are plain SQLite files and stay readable by any SQLite.
//
// THE KEY
//   kr::crypt::setKey() hands the key to the main file with a private file control right after the open, and
//   installs the connection's authorizer (below). The key is checked at once against page 1 on disk (the first
//   statement then fails with SQLITE_NOTADB when it does not fit); on an empty file the key waits for the salt of
//   the first page written, or of a page 1 some other connection wrote meanwhile (two connections creating one
//   file adopt the salt on disk).
//
// KEY DERIVATION (part of the file format)
//   Each file has a random 16-byte salt S (page 1, bytes 0-15). From the key K:
//     D = BLAKE2b-256 of K, personalisation "KorivaCryptKey01" (all a connection keeps of K, until S is known);
//     M = Argon2id v1.3 of D with salt S, 32 bytes, 2 passes over 64 MiB (libsodium's crypto_pwhash with
//         crypto_pwhash_ALG_ARGON2ID13 and its interactive limits, written out here because the file depends on
//         them), so that every guess at a key the user set costs that much;
//     except for the built-in default key (kr::kDefaultIndexDbKey): M = BLAKE2b-256 of D, salt S, personalisation
//         "KorivaCryptDflt1". That key ships inside every program: stretching it would protect nothing;
//     page key = crypto_kdf_derive_from_key(32 bytes, subkey 1, context "KorivaDB", M)   (BLAKE2b)
//     mask key = crypto_kdf_derive_from_key(32 bytes, subkey 2, context "KorivaDB", M)
//   Derived keys are cached per process by (keyed hash of D, S): a process pays one derivation per key and file,
//   however many connections it opens. D is wiped once the file's keys exist. D, the derived keys and the cache
//   live in memory from sodium_malloc: locked, left out of core dumps, wiped when given back.
//
// PAGE LAYOUT (page size P, reserved bytes R = header byte 20 >= 40)
//   bytes 0 .. P-41      ciphertext (XChaCha20-Poly1305 with the page key, detached tag) of the same bytes of the page
//   bytes P-40 .. P-17   the nonce: a random 16-byte prefix drawn when the key is set, plus a 64-bit write count
//   bytes P-16 .. P-1    the authentication tag
//   Page 1 differs in its first 24 bytes: bytes 0-15 (SQLite's "SQLite format 3" text) hold the salt instead, and
//   bytes 16-23 (page size, file format versions, reserved-byte count) stay plain. SQLite reads the first 100
//   bytes before any key can be given and takes the page size and the reserved-byte count from there. What SQLite
//   sees has the magic text back in bytes 0-15 and zeros in the last 40 bytes.
//   Authenticated data: the page number (4 bytes, big-endian) and the salt (16 bytes); for page 1 also its plain
//   bytes 16-23. A page moved to another place, or into another file, fails authentication. A page is stored the
//   same way in a WAL frame and in the database file.
//   The reserved-byte count is set with SQLITE_FCNTL_RESERVE_BYTES when a key is given to an empty file, and each
//   write of page 1 checks header byte 20 itself (on an existing file the file control does nothing).
//
// THE WAL
//   The 32-byte WAL header stays plain. A frame is SQLite's 24-byte frame header and the page, stored as above.
//   Bytes 0-15 of the frame header (page number, commit size, the WAL's salts) stay plain; bytes 16-23, SQLite's
//   checksums of the plaintext, are XORed with the first 8 bytes of the XChaCha20 stream of the mask key under the
//   nonce of the page stored in the same frame (crypto_stream_xchacha20), and unmasked on read. A frame is always
//   stored whole with a fresh nonce, so no mask serves two checksums: SQLite writes a new frame's header and then
//   its page, and the header is kept back until the page comes, so a crash between the two leaves nothing of the
//   frame on disk; when SQLite rewrites a header alone (new checksums at commit after rewriting a page of the open
//   transaction), the page behind it is sealed again.
//   Whole-frame reads (recovery, checksum rewrites) whose page fails authentication return a zero page, so SQLite's
//   own checksum ends the WAL at that frame. SQLite ends the log silently at the first frame whose salts or
//   checksums do not fit, which is where a crash ends it too. So when recovery meets a frame that ends the log (its
//   page fails, or its header does not continue the log), the frames after it are looked at: when a commit frame
//   among them still belongs to the current log (the WAL header's salts) and authenticates, the log was cut by
//   damage, not by a crash, and a line names the file, the frame and the page. A page read alone that fails is SQLITE_CORRUPT.
//   A checkpoint (between SQLITE_FCNTL_CKPT_START and SQLITE_FCNTL_CKPT_DONE, and never past the release of the
//   checkpoint lock) copies pages: each page it reads from the WAL is handed over as stored and, when the same
//   buffer comes back as the write of the same page, written to the database file unchanged. That spares a
//   decryption and an encryption per page copied; a write that is not that copy is encrypted as usual. Its tag
//   is checked when the page is next read.
//   A connection that holds no valid key never touches the WAL: it would see no valid frame, and as the last
//   connection it would delete the -wal file with the committed transactions in it. Opening the WAL of a file
//   that is encrypted on disk therefore fails with SQLITE_NOTADB unless the connection's key authenticated page 1.
//
// WHAT IS REFUSED FOR A KEYED DATABASE
//   Memory-mapped reads (xFetch hands out nothing, SQLITE_FCNTL_MMAP_SIZE reports 0): every page goes through
//   xRead. Creating a rollback journal once the file holds pages (its records would hold plaintext pages); a new
//   database writes its first page through a journal that holds no page. Writes that are not whole pages.
//   The connection's authorizer refuses what would write plaintext into other files: ATTACH of a file (VACUUM INTO
//   attaches its target the same way) and temp_store other than MEMORY on any schema ("PRAGMA temp.temp_store=FILE"
//   included); setKey sets MEMORY. ATTACH of an in-memory database ("" or ":memory:", as VACUUM does) stays allowed.
//
// WHAT IT DOES NOT PROTECT AGAINST
//   - Rollback. A page carries no version: a page taken from an older copy of the same file (same salt, same
//     place) authenticates. Whoever can write the file can put back older pages, or the whole older file, unseen.
//   - The WAL index. SQLite keeps the WAL index in the -shm file beside the database (mode 0600, as the database)
//     while a connection is open and after a crash. Its header holds SQLite's running checksum of the plaintext of
//     the committed frames (bytes 24-31, twice): with it and the rest of a page, guesses at a few unknown bytes of
//     that page can be tested. The WAL index is shared memory that every process opening the index maps at one
//     name (the service writes, the search window reads), so it stays where SQLite puts it; keep the index folder
//     readable by its owner alone.
//   - What the layout shows: file and WAL sizes, page numbers and commit sizes of WAL frames, which pages change
//     and when.
//   - SQLite without this shim (the sqlite3 shell, say) reads an index as "not a database"; but as the last
//     connection it may delete or reset a WAL left by a crash that it cannot read, with the transactions in it. Do
//     not open an index with another SQLite program.
//   - Anyone who can read a running program's memory (the same user through ptrace, root) or config.db, which
//     holds the key in clear text.
//
// A page that fails authentication gives SQLITE_CORRUPT and a log line naming the file and page, never key bytes.
#include "common/db/cryptvfs.h"

#include "common/db/dbkey.h"
#include "platform/fileinfo.h"

#include <QtGlobal>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace kr::crypt {

namespace {

constexpr char kVfsName[] = "krcrypt";
constexpr int kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr int kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr int kSaltBytes = 16;
constexpr int kNoncePrefixBytes = 16;
constexpr int kPage1PlainBytes = 24;  // salt (stands for the magic text) and bytes 16-23
constexpr int kWalHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;
constexpr int kChecksumOffset = 16;  // of the two checksums in a frame header
constexpr int kChecksumBytes = 8;
constexpr int kFcntlSetKey = 0x4b520001;  // private file control: hands a KeyArg to the main file
constexpr int kFcntlGetKey = 0x4b520002;  // private file control: the main file's PageKey (null: none)
constexpr int kKdfCacheSize = 32;
// Argon2id cost: libsodium's interactive limits, part of the format.
constexpr unsigned long long kArgonPasses = 2;
constexpr std::size_t kArgonMemoryBytes = std::size_t(64) << 20;
const unsigned char kMagic[kSaltBytes] = "SQLite format 3";
const unsigned char kPersonalKeyDigest[16] = {'K', 'o', 'r', 'i', 'v', 'a', 'C', 'r',
                                              'y', 'p', 't', 'K', 'e', 'y', '0', '1'};
const unsigned char kPersonalDefaultKey[16] = {'K', 'o', 'r', 'i', 'v', 'a', 'C', 'r',
                                               'y', 'p', 't', 'D', 'f', 'l', 't', '1'};
const char kKdfContext[crypto_kdf_CONTEXTBYTES] = {'K', 'o', 'r', 'i', 'v', 'a', 'D', 'B'};
constexpr std::uint64_t kSubkeyPage = 1;
constexpr std::uint64_t kSubkeyWalMask = 2;
static_assert(kNonceBytes + kTagBytes == kReservedBytes);
static_assert(kSaltBytes == crypto_generichash_blake2b_SALTBYTES);
static_assert(kSaltBytes == crypto_pwhash_argon2id_SALTBYTES);
static_assert(kKeyBytes == crypto_kdf_KEYBYTES && kKeyBytes == crypto_stream_xchacha20_KEYBYTES);
static_assert(kNonceBytes == crypto_stream_xchacha20_NONCEBYTES);

// ---- Log seam ---------------------------------------------------------------------------------------------------

std::atomic<LogSink> g_logSink{nullptr};

void logLine(const char* format, ...)
{
    char line[600];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (LogSink sink = g_logSink.load())
        sink(line);
    else
        qWarning("%s", line);
}

// ---- Memory for key material -----------------------------------------------------------------------------------

// Key material lives in blocks carved from arenas of sodium_malloc'ed memory (locked, left out of core dumps) and is
// wiped when a block is given back. Connections come and go often (every search opens one); the arenas spare each
// of them the system calls of an allocation of its own. Arenas are never freed.
constexpr std::size_t kSecureBlockBytes = 256;
constexpr std::size_t kSecureBlocksPerArena = 64;

std::mutex g_blockMutex;
std::vector<void*> g_freeBlocks;  // guarded by g_blockMutex

// A block of kSecureBlockBytes, or null when no memory could be had.
void* takeSecureBlock()
{
    std::lock_guard<std::mutex> lock(g_blockMutex);
    if (g_freeBlocks.empty()) {
        auto* arena = static_cast<unsigned char*>(sodium_allocarray(kSecureBlocksPerArena, kSecureBlockBytes));
        if (!arena)
            return nullptr;
        sodium_memzero(arena, kSecureBlocksPerArena * kSecureBlockBytes);
        for (std::size_t i = 0; i < kSecureBlocksPerArena; ++i)
            g_freeBlocks.push_back(arena + i * kSecureBlockBytes);
    }
    void* block = g_freeBlocks.back();
    g_freeBlocks.pop_back();
    return block;
}

void giveSecureBlock(void* block)
{
    sodium_memzero(block, kSecureBlockBytes);
    std::lock_guard<std::mutex> lock(g_blockMutex);
    g_freeBlocks.push_back(block);
}

// ---- Key derivation ---------------------------------------------------------------------------------------------

// The keys of one file, derived from the key and the file's salt.
struct FileKeys {
    unsigned char page[kKeyBytes];
    unsigned char walMask[kKeyBytes];
};

struct KdfEntry {
    bool used;
    unsigned char keyId[32];  // hash of the key digest under KdfCache::idKey
    unsigned char salt[kSaltBytes];
    FileKeys keys;
};

// Derived keys of this process. Lives in memory from sodium_malloc; never freed.
struct KdfCache {
    unsigned char idKey[crypto_generichash_KEYBYTES];  // random per process: a key id proves nothing elsewhere
    unsigned char master[32];                         // scratch of the derivation in progress
    KdfEntry entries[kKdfCacheSize];
    int next;  // the entry to reuse when all are taken
};

std::mutex g_cacheMutex;   // guards g_cache's entries
std::mutex g_deriveMutex;  // one derivation at a time (each takes 64 MiB); guards g_cache->master
KdfCache* g_cache = nullptr;  // set once under g_cacheMutex

KdfCache* kdfCache()  // REQUIRES: g_cacheMutex held
{
    if (!g_cache) {
        if (void* mem = sodium_malloc(sizeof(KdfCache))) {
            g_cache = new (mem) KdfCache();
            randombytes_buf(g_cache->idKey, sizeof g_cache->idKey);
        }
    }
    return g_cache;
}

bool lookUp(const KdfCache& cache, const unsigned char* keyId, const unsigned char* salt, FileKeys& out)
{
    for (const KdfEntry& e : cache.entries) {
        if (e.used && sodium_memcmp(e.keyId, keyId, sizeof e.keyId) == 0 &&
            std::memcmp(e.salt, salt, kSaltBytes) == 0) {
            out = e.keys;
            return true;
        }
    }
    return false;
}

// libsodium leaves what its hash and Argon2id functions worked on (the key, the digest, the Argon2id output) in
// the stack frames they used: wiped after each use of the key, so that no dead frame below the caller keeps it.
constexpr std::size_t kDeadStackBytes = 32 * 1024;

// The key digest D of a key: what a connection keeps of the key until the file's salt is known.
void keyDigest(const void* key, std::size_t keyBytes, unsigned char* digest)
{
    crypto_generichash_blake2b_salt_personal(digest, kKeyBytes, static_cast<const unsigned char*>(key), keyBytes,
                                             nullptr, 0, nullptr, kPersonalKeyDigest);
}

// The file keys for key digest `digest` (of the built-in key or not) and `salt`, from the cache or derived (see KEY
// DERIVATION above). False only when the derivation could not get its memory.
bool deriveFileKeys(const unsigned char* digest, bool builtIn, const unsigned char* salt, FileKeys& out)
{
    unsigned char keyId[32];
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        KdfCache* cache = kdfCache();
        if (!cache)
            return false;
        crypto_generichash(keyId, sizeof keyId, digest, kKeyBytes, cache->idKey, sizeof cache->idKey);
        if (lookUp(*cache, keyId, salt, out))
            return true;
    }
    // Connections whose keys are cached never wait for a derivation; a second thread that needs the same keys
    // waits here and then finds them.
    std::lock_guard<std::mutex> derive(g_deriveMutex);
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        if (lookUp(*g_cache, keyId, salt, out))
            return true;
    }
    unsigned char* master = g_cache->master;
    const bool ok = builtIn ? crypto_generichash_blake2b_salt_personal(master, 32, digest, kKeyBytes, nullptr, 0,
                                                                       salt, kPersonalDefaultKey) == 0
                            : crypto_pwhash(master, 32, reinterpret_cast<const char*>(digest), kKeyBytes, salt,
                                            kArgonPasses, kArgonMemoryBytes, crypto_pwhash_ALG_ARGON2ID13) == 0;
    if (ok) {
        crypto_kdf_derive_from_key(out.page, sizeof out.page, kSubkeyPage, kKdfContext, master);
        crypto_kdf_derive_from_key(out.walMask, sizeof out.walMask, kSubkeyWalMask, kKdfContext, master);
    }
    sodium_memzero(master, 32);
    sodium_stackzero(kDeadStackBytes);
    if (!ok)
        return false;
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    KdfEntry& e = g_cache->entries[g_cache->next];
    g_cache->next = (g_cache->next + 1) % kKdfCacheSize;
    e.used = true;
    std::memcpy(e.keyId, keyId, sizeof keyId);
    std::memcpy(e.salt, salt, kSaltBytes);
    e.keys = out;
    return true;
}

// ---- The key of one database file -------------------------------------------------------------------------------

enum class KeyState : unsigned char {
    Pending,  // key given to an empty file: waits for the salt
    Valid,    // keys derived and checked (or salt made by this connection)
    Invalid,  // the key does not open the file: every read is SQLITE_NOTADB
};

// The key of one main database file, in a secure block (newPageKey, deletePageKey). Used only by the thread that
// uses the connection.
struct PageKey {
    KeyState state = KeyState::Pending;
    bool builtIn = false;                  // the key is the built-in default
    unsigned char digest[kKeyBytes] = {};  // the key digest; only while Pending
    unsigned char salt[kSaltBytes] = {};
    FileKeys keys = {};
    unsigned char noncePrefix[kNoncePrefixBytes] = {};
    std::uint64_t writeCount = 0;
    int pageSize = 0;  // known once Valid (from the header on disk or the first page written)
    // A checkpoint is copying pages from the WAL into the database file: the page it read last is handed over as
    // stored (copyBuffer, copyPgno) and written back as it stands.
    bool copying = false;
    const void* copyBuffer = nullptr;
    std::uint32_t copyPgno = 0;

    void endCopy()
    {
        copying = false;
        copyBuffer = nullptr;
    }
    bool hasDigest = false;  // digest holds the key digest
    bool derived = false;    // keys hold the keys of salt (copied from another connection's key)

    void forgetKey()
    {
        sodium_memzero(digest, sizeof digest);
        hasDigest = false;
    }
    // Whether keys for salt `s` can be had: from the digest, or already at hand.
    bool canAdopt(const unsigned char* s) const
    {
        return hasDigest || (derived && std::memcmp(salt, s, kSaltBytes) == 0);
    }
    // Takes `s` as the file's salt and derives the keys from it; false when the derivation failed (the key is kept
    // for another try). REQUIRES: canAdopt(s).
    bool adoptSalt(const unsigned char* s)
    {
        if (derived && std::memcmp(salt, s, kSaltBytes) == 0)
            return true;
        std::memcpy(salt, s, kSaltBytes);
        derived = deriveFileKeys(digest, builtIn, salt, keys);
        return derived;
    }
    void nextNonce(unsigned char* nonce)
    {
        std::memcpy(nonce, noncePrefix, kNoncePrefixBytes);
        std::uint64_t n = writeCount++;
        for (int i = 0; i < 8; ++i, n >>= 8)
            nonce[kNoncePrefixBytes + i] = static_cast<unsigned char>(n);
    }
};
static_assert(sizeof(PageKey) <= kSecureBlockBytes && alignof(PageKey) <= kSecureBlockBytes);

void deletePageKey(PageKey* pk)
{
    if (!pk)
        return;
    pk->~PageKey();
    giveSecureBlock(pk);  // wipes the keys
}

// Null when memory for key material cannot be had.
PageKey* newPageKey(const void* key, int keyBytes)
{
    void* block = takeSecureBlock();
    if (!block)
        return nullptr;
    auto* pk = new (block) PageKey();
    keyDigest(key, std::size_t(keyBytes), pk->digest);
    sodium_stackzero(kDeadStackBytes);
    pk->hasDigest = true;
    pk->builtIn = std::size_t(keyBytes) == sizeof kDefaultIndexDbKey - 1 &&
                  std::memcmp(key, kDefaultIndexDbKey, sizeof kDefaultIndexDbKey - 1) == 0;
    randombytes_buf(pk->noncePrefix, sizeof pk->noncePrefix);
    return pk;
}

// A key for another connection to the file of `from`: what `from` knows of the key (its digest, or the file's keys
// once they are derived), with nonces of its own. Null when memory for key material cannot be had.
PageKey* copyPageKey(const PageKey& from)
{
    void* block = takeSecureBlock();
    if (!block)
        return nullptr;
    auto* pk = new (block) PageKey();
    pk->builtIn = from.builtIn;
    pk->hasDigest = from.hasDigest;
    std::memcpy(pk->digest, from.digest, sizeof pk->digest);
    pk->derived = from.derived;
    std::memcpy(pk->salt, from.salt, sizeof pk->salt);
    pk->keys = from.keys;
    randombytes_buf(pk->noncePrefix, sizeof pk->noncePrefix);
    return pk;
}

// ---- Page and frame cipher --------------------------------------------------------------------------------------

std::uint32_t get4(const unsigned char* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Page size stored in header bytes 16-17; 0 when it is not a valid one.
int headerPageSize(const unsigned char* header)
{
    const int v = header[16] << 8 | header[17];
    const int size = v == 1 ? 65536 : v;
    return (size >= 512 && size <= 65536 && (size & (size - 1)) == 0) ? size : 0;
}

struct AssociatedData {
    unsigned char bytes[4 + kSaltBytes + 8];
    unsigned long long size = 0;
};

// Page number and salt; for page 1 also its plain bytes 16-23 (as stored). A page has the same form in the WAL
// and in the database file, so that a checkpoint can copy it as it stands.
AssociatedData associatedData(const PageKey& pk, std::uint32_t pgno, const unsigned char* storedPage)
{
    AssociatedData ad;
    ad.bytes[0] = pgno >> 24;
    ad.bytes[1] = pgno >> 16;
    ad.bytes[2] = pgno >> 8;
    ad.bytes[3] = pgno;
    std::memcpy(ad.bytes + 4, pk.salt, kSaltBytes);
    ad.size = 4 + kSaltBytes;
    if (pgno == 1) {
        std::memcpy(ad.bytes + ad.size, storedPage + 16, 8);
        ad.size += 8;
    }
    return ad;
}

// Encrypts page `pgno` in place: `page` holds the plaintext as SQLite sees it and then the page as stored, under a
// fresh nonce.
void sealPage(PageKey& pk, std::uint32_t pgno, unsigned char* page, int size)
{
    const int start = pgno == 1 ? kPage1PlainBytes : 0;
    if (pgno == 1)
        std::memcpy(page, pk.salt, kSaltBytes);
    unsigned char* nonce = page + size - kReservedBytes;
    pk.nextNonce(nonce);
    const AssociatedData ad = associatedData(pk, pgno, page);
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(page + start, page + size - kTagBytes, nullptr, page + start,
                                                        size - kReservedBytes - start, ad.bytes, ad.size, nullptr,
                                                        nonce, pk.keys.page);
}

// Decrypts page `pgno` in place; false (page untouched) when it fails authentication.
bool decryptPage(const PageKey& pk, std::uint32_t pgno, unsigned char* page, int size)
{
    const int start = pgno == 1 ? kPage1PlainBytes : 0;
    const unsigned char* nonce = page + size - kReservedBytes;
    const AssociatedData ad = associatedData(pk, pgno, page);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(page + start, nullptr, page + start,
                                                            size - kReservedBytes - start, page + size - kTagBytes,
                                                            ad.bytes, ad.size, nonce, pk.keys.page) != 0)
        return false;
    std::memset(page + size - kReservedBytes, 0, kReservedBytes);
    if (pgno == 1)
        std::memcpy(page, kMagic, kSaltBytes);
    return true;
}

// XORs the checksums of a frame header with the mask drawn from the page's nonce: masks and unmasks alike.
void toggleChecksumMask(const PageKey& pk, unsigned char* header, const unsigned char* nonce)
{
    unsigned char mask[kChecksumBytes];
    crypto_stream_xchacha20(mask, sizeof mask, nonce, pk.keys.walMask);
    for (int i = 0; i < kChecksumBytes; ++i)
        header[kChecksumOffset + i] ^= mask[i];
}

// Where the nonce of the page of a stored frame is.
const unsigned char* frameNonce(const unsigned char* frame, int pageSize)
{
    return frame + kFrameHeaderBytes + pageSize - kReservedBytes;
}

// Turns a frame (plain header and page, as SQLite sees them) into the frame as stored, in place.
void sealFrame(PageKey& pk, unsigned char* frame)
{
    sealPage(pk, get4(frame), frame + kFrameHeaderBytes, pk.pageSize);
    toggleChecksumMask(pk, frame, frameNonce(frame, pk.pageSize));
}

// Turns a stored frame back into what SQLite wrote, in place: the header is unmasked either way; false (page left
// as stored) when the page fails authentication.
bool openFrame(const PageKey& pk, unsigned char* frame)
{
    toggleChecksumMask(pk, frame, frameNonce(frame, pk.pageSize));
    return decryptPage(pk, get4(frame), frame + kFrameHeaderBytes, pk.pageSize);
}

// ---- The per-file struct ----------------------------------------------------------------------------------------

// One open file of the shim; the lower VFS's file follows right behind it.
struct alignas(8) CryptFile {
    sqlite3_file base;
    const char* name;      // as SQLite passed it; lives as long as the file
    CryptFile* main;       // WAL: its database file (null when that is not one of ours)
    PageKey* pk;           // database file: the key, null when none was given (pass-through)
    unsigned char* buf;    // scratch, sqlite3_malloc'ed
    int bufSize;
    sqlite3_int64 frameHeaderOffset;  // WAL: where the frame header below was written, -1: none
    unsigned char frameHeader[kFrameHeaderBytes];  // as SQLite wrote it
    // WAL: the span of frames (offsets) this connection stored since it last wrote the WAL header. A frame header
    // written alone past it is the header of a new frame; within it, it may be new checksums (see writeFrameHeader).
    bool storedAny;
    sqlite3_int64 storedFirst;
    sqlite3_int64 storedLast;
};

sqlite3_file* lowerFile(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<CryptFile*>(f) + 1); }
sqlite3_file* lowerFile(CryptFile* f) { return reinterpret_cast<sqlite3_file*>(f + 1); }
sqlite3_vfs* lowerVfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
CryptFile* cryptFile(sqlite3_file* f) { return reinterpret_cast<CryptFile*>(f); }

int lowerRead(CryptFile* p, void* out, int n, sqlite3_int64 off)
{
    sqlite3_file* lower = lowerFile(p);
    return lower->pMethods->xRead(lower, out, n, off);
}

int lowerWrite(CryptFile* p, const void* in, int n, sqlite3_int64 off)
{
    sqlite3_file* lower = lowerFile(p);
    return lower->pMethods->xWrite(lower, in, n, off);
}

unsigned char* scratch(CryptFile* p, int size)
{
    if (p->bufSize < size) {
        sqlite3_free(p->buf);
        p->buf = static_cast<unsigned char*>(sqlite3_malloc(size));
        p->bufSize = p->buf ? size : 0;
    }
    return p->buf;
}

// ---- The key state of a database file ---------------------------------------------------------------------------

int logNoKeys(const char* name)
{
    logLine("krcrypt: no memory to derive the keys of %s", name);
    return SQLITE_IOERR_NOMEM;
}

// Looks at page 1 on disk and settles a Pending key: Valid when page 1 authenticates; Invalid when it does not, read
// whole and with the salt the keys were derived from (the key does not fit), or when the file is not one of ours.
// It stays Pending while the file is empty, and on an I/O error, a read that came back short of what the file holds,
// a page 1 that changed while it was read (a checkpoint of another connection rewriting it) or a failed derivation,
// and that fault is returned: the next read tries again. Only a key that does not fit gives SQLITE_NOTADB later.
int settleKey(CryptFile* p)
{
    PageKey& pk = *p->pk;
    sqlite3_file* lower = lowerFile(p);
    sqlite3_int64 size = 0;
    int rc = lower->pMethods->xFileSize(lower, &size);
    if (rc != SQLITE_OK || size == 0)
        return rc;
    unsigned char header[100];
    const char* problem = nullptr;
    int pageSize = 0;
    rc = lowerRead(p, header, sizeof header, 0);
    if (rc == SQLITE_IOERR_SHORT_READ && size >= sqlite3_int64(sizeof header))
        return SQLITE_IOERR_READ;  // the file holds the header: the read failed, not the file
    if (rc == SQLITE_IOERR_SHORT_READ)
        problem = "is too short to be a database";
    else if (rc != SQLITE_OK)
        return rc;
    else if (std::memcmp(header, kMagic, kSaltBytes) == 0)
        problem = "is not encrypted";
    else if ((pageSize = headerPageSize(header)) == 0 || header[20] < kReservedBytes)
        problem = "is not an encrypted database";
    else if (size < pageSize)
        problem = "is too short to be a database";
    if (!problem && !pk.canAdopt(header))
        problem = "does not open with the key given";
    if (!problem) {
        unsigned char* page = scratch(p, 2 * pageSize);
        if (!page)
            return SQLITE_IOERR_NOMEM;
        unsigned char* previous = page + pageSize;
        if (!pk.adoptSalt(header))
            return logNoKeys(p->name);
        // A checkpoint of another connection may be rewriting page 1 right now (that takes no lock a reader would
        // see): a read that fails is trusted only when the next one finds the same bytes, with the same salt.
        bool ok = false;
        bool steady = false;
        for (int attempt = 0; attempt < 4 && !ok && !steady; ++attempt) {
            if (attempt > 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            rc = lowerRead(p, page, pageSize, 0);
            if (rc == SQLITE_IOERR_SHORT_READ)
                return SQLITE_IOERR_READ;
            if (rc != SQLITE_OK)
                return rc;
            steady = attempt > 0 && std::memcmp(page, previous, std::size_t(pageSize)) == 0 &&
                     std::memcmp(page, pk.salt, kSaltBytes) == 0;
            std::memcpy(previous, page, std::size_t(pageSize));
            ok = decryptPage(pk, 1, page, pageSize);
        }
        if (!ok && !steady)
            return SQLITE_BUSY;  // page 1 kept changing: settled at the next read
        if (!ok)
            problem = "does not open with the key given";
    }
    pk.forgetKey();
    if (problem) {
        sodium_memzero(&pk.keys, sizeof pk.keys);
        pk.derived = false;
        pk.state = KeyState::Invalid;
        logLine("krcrypt: %s %s", p->name, problem);
        return SQLITE_OK;
    }
    pk.pageSize = pageSize;
    pk.state = KeyState::Valid;
    return SQLITE_OK;
}

// Before a write: settles the key, and on a still empty file makes the salt. SQLITE_NOTADB when the key is
// Invalid, or the error met.
int readyForWrite(CryptFile* p)
{
    PageKey& pk = *p->pk;
    if (pk.state == KeyState::Pending) {
        const int rc = settleKey(p);
        if (rc != SQLITE_OK)
            return rc;
        if (pk.state == KeyState::Pending) {
            unsigned char salt[kSaltBytes];
            randombytes_buf(salt, sizeof salt);
            if (!pk.adoptSalt(salt))
                return logNoKeys(p->name);
            pk.forgetKey();
            pk.state = KeyState::Valid;
        }
    }
    return pk.state == KeyState::Valid ? SQLITE_OK : SQLITE_NOTADB;
}

// A lower read came back short: zeros past the end of the file, as SQLite expects, or SQLITE_IOERR_READ when the
// file holds the bytes asked for (SQLite would read zeros there as a page: an empty page 1 is "not a database").
int shortRead(CryptFile* p, unsigned char* dst, int n, sqlite3_int64 off)
{
    sqlite3_file* lower = lowerFile(p);
    sqlite3_int64 size = 0;
    if (lower->pMethods->xFileSize(lower, &size) != SQLITE_OK || size >= off + n)
        return SQLITE_IOERR_READ;
    std::memset(dst, 0, std::size_t(n));
    return SQLITE_IOERR_SHORT_READ;
}

// Sets `encrypted` when the plain lower file holds something other than a plain SQLite header; a file too short to
// hold a header is not encrypted. Returns the error of a read that failed.
int encryptedOnDisk(CryptFile* p, bool* encrypted)
{
    unsigned char header[kSaltBytes];
    const int rc = lowerRead(p, header, sizeof header, 0);
    *encrypted = rc == SQLITE_OK && std::memcmp(header, kMagic, kSaltBytes) != 0;
    return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_OK : rc;
}

// Number (from 1) of the WAL frame that starts at `frameStart`.
long long frameNumber(sqlite3_int64 frameStart, int pageSize)
{
    return (frameStart - kWalHeaderBytes) / (pageSize + kFrameHeaderBytes) + 1;
}

// Reads any span of a database file (wal false: the units are pages) or of a WAL past its header (the units are
// frames) by opening every unit it touches whole.
int readSpan(CryptFile* p, const PageKey& pk, unsigned char* dst, int n, sqlite3_int64 off, bool wal)
{
    const int size = pk.pageSize;
    const int headerBytes = wal ? kFrameHeaderBytes : 0;
    const int fileHeaderBytes = wal ? kWalHeaderBytes : 0;
    const int unitSize = size + headerBytes;
    unsigned char* unit = scratch(p, unitSize);
    if (!unit)
        return SQLITE_IOERR_NOMEM;
    const sqlite3_int64 end = off + n;
    for (sqlite3_int64 pos = off; pos < end;) {
        const sqlite3_int64 unitStart = pos - (pos - fileHeaderBytes) % unitSize;
        const int rc = lowerRead(p, unit, unitSize, unitStart);
        if (rc == SQLITE_IOERR_SHORT_READ) {
            sqlite3_file* lower = lowerFile(p);
            sqlite3_int64 fileSize = 0;
            if (lower->pMethods->xFileSize(lower, &fileSize) != SQLITE_OK || fileSize >= unitStart + unitSize)
                return SQLITE_IOERR_READ;  // the file holds the unit: the read failed
            std::memset(dst + (pos - off), 0, std::size_t(end - pos));
            return rc;
        }
        if (rc != SQLITE_OK)
            return rc;
        if (wal)
            toggleChecksumMask(pk, unit, frameNonce(unit, size));
        const std::uint32_t pgno = wal ? get4(unit) : std::uint32_t(unitStart / size + 1);
        if (end > unitStart + headerBytes && !decryptPage(pk, pgno, unit + headerBytes, size)) {
            if (wal)
                logLine("krcrypt: page %u in frame %lld of %s fails authentication", unsigned(pgno),
                        frameNumber(unitStart, size), p->name);
            else
                logLine("krcrypt: page %u of %s fails authentication", unsigned(pgno), p->name);
            return SQLITE_CORRUPT;
        }
        const sqlite3_int64 take = std::min(end, unitStart + unitSize) - pos;
        std::memcpy(dst + (pos - off), unit + (pos - unitStart), std::size_t(take));
        pos += take;
    }
    return SQLITE_OK;
}

// ---- Method tables ----------------------------------------------------------------------------------------------

int cryptClose(sqlite3_file*);
int mainRead(sqlite3_file*, void*, int, sqlite3_int64);
int mainWrite(sqlite3_file*, const void*, int, sqlite3_int64);
int walRead(sqlite3_file*, void*, int, sqlite3_int64);
int walWrite(sqlite3_file*, const void*, int, sqlite3_int64);
int cryptTruncate(sqlite3_file*, sqlite3_int64);
int cryptSync(sqlite3_file*, int);
int cryptFileSize(sqlite3_file*, sqlite3_int64*);
int cryptLock(sqlite3_file*, int);
int cryptUnlock(sqlite3_file*, int);
int cryptCheckReservedLock(sqlite3_file*, int*);
int mainFileControl(sqlite3_file*, int, void*);
int walFileControl(sqlite3_file*, int, void*);
int cryptSectorSize(sqlite3_file*);
int cryptDeviceCharacteristics(sqlite3_file*);
int cryptShmMap(sqlite3_file*, int, int, int, void volatile**);
int cryptShmLock(sqlite3_file*, int, int, int);
int mainShmLock(sqlite3_file*, int, int, int);
void cryptShmBarrier(sqlite3_file*);
int cryptShmUnmap(sqlite3_file*, int);
int mainFetch(sqlite3_file*, sqlite3_int64, int, void**);
int cryptFetch(sqlite3_file*, sqlite3_int64, int, void**);
int cryptUnfetch(sqlite3_file*, sqlite3_int64, void*);

const sqlite3_io_methods kMainMethods = {
    3,                           // iVersion
    cryptClose,                  // xClose: closes the lower file, frees the key
    mainRead,                    // xRead: decrypts whole pages
    mainWrite,                   // xWrite: encrypts whole pages
    cryptTruncate,               // xTruncate
    cryptSync,                   // xSync
    cryptFileSize,               // xFileSize
    cryptLock,                   // xLock
    cryptUnlock,                 // xUnlock
    cryptCheckReservedLock,      // xCheckReservedLock
    mainFileControl,             // xFileControl: the key, mmap size, journal pragma, checkpoint copies
    cryptSectorSize,             // xSectorSize
    cryptDeviceCharacteristics,  // xDeviceCharacteristics
    cryptShmMap,                 // xShmMap
    mainShmLock,                 // xShmLock: ends a checkpoint copy with the checkpoint lock
    cryptShmBarrier,             // xShmBarrier
    cryptShmUnmap,               // xShmUnmap
    mainFetch,                   // xFetch: nothing for a keyed file
    cryptUnfetch,                // xUnfetch
};

const sqlite3_io_methods kWalMethods = {
    3,                           // iVersion
    cryptClose,                  // xClose
    walRead,                     // xRead: opens whole frames
    walWrite,                    // xWrite: stores whole frames
    cryptTruncate,               // xTruncate
    cryptSync,                   // xSync
    cryptFileSize,               // xFileSize
    cryptLock,                   // xLock
    cryptUnlock,                 // xUnlock
    cryptCheckReservedLock,      // xCheckReservedLock
    walFileControl,              // xFileControl
    cryptSectorSize,             // xSectorSize
    cryptDeviceCharacteristics,  // xDeviceCharacteristics
    cryptShmMap,                 // xShmMap
    cryptShmLock,                // xShmLock
    cryptShmBarrier,             // xShmBarrier
    cryptShmUnmap,               // xShmUnmap
    cryptFetch,                  // xFetch
    cryptUnfetch,                // xUnfetch
};

int cryptOpen(sqlite3_vfs*, const char*, sqlite3_file*, int, int*);
int cryptDelete(sqlite3_vfs*, const char*, int);
int cryptAccess(sqlite3_vfs*, const char*, int, int*);
int cryptFullPathname(sqlite3_vfs*, const char*, int, char*);
void* cryptDlOpen(sqlite3_vfs*, const char*);
void cryptDlError(sqlite3_vfs*, int, char*);
void (*cryptDlSym(sqlite3_vfs*, void*, const char*))(void);
void cryptDlClose(sqlite3_vfs*, void*);
int cryptRandomness(sqlite3_vfs*, int, char*);
int cryptSleep(sqlite3_vfs*, int);
int cryptCurrentTime(sqlite3_vfs*, double*);
int cryptGetLastError(sqlite3_vfs*, int, char*);
int cryptCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64*);
int cryptSetSystemCall(sqlite3_vfs*, const char*, sqlite3_syscall_ptr);
sqlite3_syscall_ptr cryptGetSystemCall(sqlite3_vfs*, const char*);
const char* cryptNextSystemCall(sqlite3_vfs*, const char*);

sqlite3_vfs g_vfs = {
    3,                      // iVersion (lowered to the lower VFS's at registration)
    0,                      // szOsFile: set at registration
    1024,                   // mxPathname: set at registration
    nullptr,                // pNext
    kVfsName,               // zName
    nullptr,                // pAppData: the lower VFS
    cryptOpen,              // xOpen: wraps main databases and WALs
    cryptDelete,            // xDelete
    cryptAccess,            // xAccess
    cryptFullPathname,      // xFullPathname
    cryptDlOpen,            // xDlOpen
    cryptDlError,           // xDlError
    cryptDlSym,             // xDlSym
    cryptDlClose,           // xDlClose
    cryptRandomness,        // xRandomness
    cryptSleep,             // xSleep
    cryptCurrentTime,       // xCurrentTime
    cryptGetLastError,      // xGetLastError
    cryptCurrentTimeInt64,  // xCurrentTimeInt64
    cryptSetSystemCall,     // xSetSystemCall
    cryptGetSystemCall,     // xGetSystemCall
    cryptNextSystemCall,    // xNextSystemCall
};

// ---- The main database file -------------------------------------------------------------------------------------

int mainRead(sqlite3_file* f, void* out, int n, sqlite3_int64 off)
{
    CryptFile* p = cryptFile(f);
    if (!p->pk)
        return lowerRead(p, out, n, off);
    PageKey& pk = *p->pk;
    if (pk.state == KeyState::Pending) {
        if (const int rc = settleKey(p); rc != SQLITE_OK)
            return rc;
        if (pk.state == KeyState::Pending)
            return lowerRead(p, out, n, off);  // still empty
    }
    if (pk.state != KeyState::Valid)
        return SQLITE_NOTADB;

    const int size = pk.pageSize;
    auto* dst = static_cast<unsigned char*>(out);
    if (n == size && off % size == 0) {
        const int rc = lowerRead(p, dst, n, off);
        if (rc != SQLITE_OK) {
            if (rc == SQLITE_IOERR_SHORT_READ)
                return shortRead(p, dst, n, off);
            return rc;
        }
        const auto pgno = std::uint32_t(off / size + 1);
        if (!decryptPage(pk, pgno, dst, size)) {
            logLine("krcrypt: page %u of %s fails authentication", unsigned(pgno), p->name);
            return SQLITE_CORRUPT;
        }
        return SQLITE_OK;
    }
    // Part of a page (the header at open, the change counter) or several: decrypt each page it touches.
    return readSpan(p, pk, dst, n, off, false);
}

int mainWrite(sqlite3_file* f, const void* in, int n, sqlite3_int64 off)
{
    CryptFile* p = cryptFile(f);
    if (!p->pk)
        return lowerWrite(p, in, n, off);
    PageKey& pk = *p->pk;
    if (const int rc = readyForWrite(p); rc != SQLITE_OK)
        return rc;
    const auto* src = static_cast<const unsigned char*>(in);
    if (pk.pageSize == 0 && off == 0 && n >= 512)
        pk.pageSize = n;  // first page of a new file
    const int size = pk.pageSize;
    if (size == 0 || n != size || off % size != 0) {
        logLine("krcrypt: refused to write %d bytes at offset %lld of %s: not a whole page", n, off, p->name);
        return SQLITE_IOERR_WRITE;
    }
    const auto pgno = std::uint32_t(off / size + 1);
    if (pk.copying && in == pk.copyBuffer && pgno == pk.copyPgno) {
        pk.copyBuffer = nullptr;
        return lowerWrite(p, in, n, off);  // a checkpoint's copy of a WAL page: encrypted already
    }
    if (pgno == 1 && (headerPageSize(src) != size || src[20] < kReservedBytes)) {
        logLine("krcrypt: refused to write page 1 of %s: %d reserved bytes, %d needed", p->name, src[20],
                kReservedBytes);
        return SQLITE_IOERR_WRITE;
    }
    unsigned char* page = scratch(p, size);
    if (!page)
        return SQLITE_IOERR_NOMEM;
    std::memcpy(page, src, std::size_t(size));
    sealPage(pk, pgno, page, size);
    return lowerWrite(p, page, size, off);
}

// Rollback journals that would be files are refused on a keyed database.
int checkPragma(char** args)
{
    const char* name = args[1];
    const char* value = args[2];
    if (!value || sqlite3_stricmp(name, "journal_mode") != 0)
        return SQLITE_NOTFOUND;
    if (sqlite3_stricmp(value, "delete") != 0 && sqlite3_stricmp(value, "truncate") != 0 &&
        sqlite3_stricmp(value, "persist") != 0)
        return SQLITE_NOTFOUND;
    args[0] = sqlite3_mprintf("an encrypted database takes no rollback journal file: use WAL");
    return SQLITE_ERROR;
}

// The authorizer of a keyed connection: refuses the statements that would write plaintext into other files.
int authorize(void*, int action, const char* arg1, const char* arg2, const char*, const char*)
{
    if (action == SQLITE_ATTACH) {
        // arg1: the file name when it is a literal; null for an expression, which is refused as well.
        if (arg1 && (arg1[0] == '\0' || std::strcmp(arg1, ":memory:") == 0))
            return SQLITE_OK;  // an in-memory database (VACUUM attaches one)
        logLine("krcrypt: refused to attach %s to an encrypted database: it would be written in the clear",
                arg1 ? arg1 : "a computed file name");
        return SQLITE_DENY;
    }
    if (action == SQLITE_PRAGMA && arg2 && sqlite3_stricmp(arg1, "temp_store") == 0) {
        // SQLite reads "2..." and "memory" as MEMORY.
        if (arg2[0] == '2' || sqlite3_stricmp(arg2, "memory") == 0)
            return SQLITE_OK;
        logLine("krcrypt: refused temp_store=%s on an encrypted database: temporary files would hold plaintext", arg2);
        return SQLITE_DENY;
    }
    return SQLITE_OK;
}

struct KeyArg {
    const void* key;
    int keyBytes;
    const PageKey* from;  // or the key of another connection, when key is null
    bool emptyFile;       // out: the file holds no page yet
};

int mainFileControl(sqlite3_file* f, int op, void* arg)
{
    CryptFile* p = cryptFile(f);
    switch (op) {
    case kFcntlSetKey: {
        auto* ka = static_cast<KeyArg*>(arg);
        deletePageKey(p->pk);
        p->pk = ka->key ? newPageKey(ka->key, ka->keyBytes) : copyPageKey(*ka->from);
        if (!p->pk)
            return SQLITE_NOMEM;
        ka->emptyFile = settleKey(p) == SQLITE_OK && p->pk->state == KeyState::Pending;
        return SQLITE_OK;
    }
    case kFcntlGetKey:
        *static_cast<const PageKey**>(arg) = p->pk;
        return SQLITE_OK;
    case SQLITE_FCNTL_CKPT_START:
        if (p->pk && p->pk->state == KeyState::Valid)
            p->pk->copying = true;
        break;
    case SQLITE_FCNTL_CKPT_DONE:
        if (p->pk)
            p->pk->endCopy();
        break;
    case SQLITE_FCNTL_MMAP_SIZE:
        if (p->pk) {
            *static_cast<sqlite3_int64*>(arg) = 0;
            return SQLITE_OK;
        }
        break;
    case SQLITE_FCNTL_PRAGMA:
        if (p->pk) {
            const int rc = checkPragma(static_cast<char**>(arg));
            if (rc != SQLITE_NOTFOUND)
                return rc;
        }
        break;
    default:
        break;
    }
    sqlite3_file* lower = lowerFile(p);
    return lower->pMethods->xFileControl(lower, op, arg);
}

// Slot 1 of the WAL index's locks is the checkpoint lock: no checkpoint copy outlives it.
int mainShmLock(sqlite3_file* f, int offset, int n, int flags)
{
    PageKey* pk = cryptFile(f)->pk;
    if (pk && (flags & SQLITE_SHM_UNLOCK) && offset <= 1 && offset + n > 1)
        pk->endCopy();
    return cryptShmLock(f, offset, n, flags);
}

int mainFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** pp)
{
    if (cryptFile(f)->pk) {
        *pp = nullptr;  // every page of a keyed file goes through xRead
        return SQLITE_OK;
    }
    return cryptFetch(f, off, n, pp);
}

// ---- The WAL ----------------------------------------------------------------------------------------------------

// The key of the WAL's database, or null when the WAL passes through.
PageKey* walKey(CryptFile* p) { return p->main ? p->main->pk : nullptr; }

// SQLite's WAL checksum over `n` bytes (a multiple of 8), continuing from `sum`; the words are big-endian when the
// low bit of the WAL magic is set.
void walChecksum(bool bigEndian, const unsigned char* data, int n, std::uint32_t sum[2])
{
    const auto word = [bigEndian](const unsigned char* w) {
        return bigEndian ? get4(w) : std::uint32_t(w[3]) << 24 | w[2] << 16 | w[1] << 8 | w[0];
    };
    for (int i = 0; i < n; i += 8) {
        sum[0] += word(data + i) + sum[1];
        sum[1] += word(data + i + 4) + sum[0];
    }
}

// Whether the stored frame at `frameStart` is the commit frame of a transaction of the current log (its salts are
// those of the WAL header `walHeader`) and its page authenticates.
bool commitAuthenticates(CryptFile* p, const PageKey& pk, const unsigned char* walHeader, sqlite3_int64 frameStart)
{
    const int frameSize = pk.pageSize + kFrameHeaderBytes;
    unsigned char* frame = static_cast<unsigned char*>(sqlite3_malloc(frameSize));
    if (!frame)
        return false;
    bool ok = lowerRead(p, frame, kFrameHeaderBytes, frameStart) == SQLITE_OK && get4(frame + 4) != 0 &&
              std::memcmp(frame + 8, walHeader + 16, 8) == 0 &&
              lowerRead(p, frame, frameSize, frameStart) == SQLITE_OK &&
              decryptPage(pk, get4(frame), frame + kFrameHeaderBytes, pk.pageSize);
    sqlite3_free(frame);
    return ok;
}

// Called when SQLite is about to end the log at the frame at `frameStart` (read at recovery): true when a later
// commit frame of the current log still authenticates, so the log was cut by damage and committed transactions are
// lost. A log cut by a crash, or one that ends where frames of an older log follow, has none; nor has one followed
// by frames of a transaction that was rolled back (they hold no commit frame).
bool laterCommitAuthenticates(CryptFile* p, const PageKey& pk, const unsigned char* walHeader, sqlite3_int64 frameStart)
{
    sqlite3_file* lower = lowerFile(p);
    sqlite3_int64 size = 0;
    if (lower->pMethods->xFileSize(lower, &size) != SQLITE_OK)
        return false;
    const int frameSize = pk.pageSize + kFrameHeaderBytes;
    for (sqlite3_int64 at = frameStart + frameSize; at + frameSize <= size; at += frameSize) {
        if (commitAuthenticates(p, pk, walHeader, at))
            return true;
    }
    return false;
}

// Whether SQLite accepts `frame` (opened: as SQLite wrote it), stored at `frameStart`, as the next frame of the log
// whose header is `walHeader`: its salts are the log's and its checksums continue those of the frame before it (or
// of the WAL header). False also when that cannot be read.
bool frameContinuesLog(CryptFile* p, const PageKey& pk, const unsigned char* walHeader, const unsigned char* frame,
                       sqlite3_int64 frameStart)
{
    if (get4(frame) == 0 || std::memcmp(frame + 8, walHeader + 16, 8) != 0)
        return false;
    std::uint32_t sum[2];
    if (frameStart == kWalHeaderBytes) {
        sum[0] = get4(walHeader + 24);
        sum[1] = get4(walHeader + 28);
    } else {
        // The checksums of the frame before, unmasked with the nonce of its page.
        const sqlite3_int64 before = frameStart - pk.pageSize - kFrameHeaderBytes;
        unsigned char header[kFrameHeaderBytes];
        unsigned char nonce[kNonceBytes];
        if (lowerRead(p, header, sizeof header, before) != SQLITE_OK ||
            lowerRead(p, nonce, sizeof nonce, before + kFrameHeaderBytes + pk.pageSize - kReservedBytes) != SQLITE_OK)
            return false;
        toggleChecksumMask(pk, header, nonce);
        sum[0] = get4(header + 16);
        sum[1] = get4(header + 20);
    }
    const bool bigEndian = get4(walHeader) & 1;
    walChecksum(bigEndian, frame, 8, sum);
    walChecksum(bigEndian, frame + kFrameHeaderBytes, pk.pageSize, sum);
    return sum[0] == get4(frame + 16) && sum[1] == get4(frame + 20);
}

// Whether this connection may have stored the frame at `frameStart`.
bool mayHaveStored(const CryptFile* p, sqlite3_int64 frameStart)
{
    return p->storedAny && frameStart >= p->storedFirst && frameStart <= p->storedLast;
}

// Seals the frame in `frame` (plain header and page) under a fresh nonce and writes it whole at `frameStart`.
int storeFrame(CryptFile* p, PageKey& pk, unsigned char* frame, sqlite3_int64 frameStart)
{
    unsigned char header[kFrameHeaderBytes];
    std::memcpy(header, frame, sizeof header);
    sealFrame(pk, frame);
    const int rc = lowerWrite(p, frame, pk.pageSize + kFrameHeaderBytes, frameStart);
    if (rc != SQLITE_OK)
        return rc;
    std::memcpy(p->frameHeader, header, sizeof header);
    p->frameHeaderOffset = frameStart;
    p->storedFirst = p->storedAny ? std::min(p->storedFirst, frameStart) : frameStart;
    p->storedLast = p->storedAny ? std::max(p->storedLast, frameStart) : frameStart;
    p->storedAny = true;
    return SQLITE_OK;
}

// True when `stored` (a frame as read from the WAL) holds the page that `header` describes, in the current log:
// the same page number, and the WAL salts of `header`, or zeros where SQLite wrote a header whose checksums it
// was to recompute at commit.
bool samePageOfThisLog(const unsigned char* stored, const unsigned char* header)
{
    static const unsigned char kNoSalts[8] = {};
    return std::memcmp(stored, header, 4) == 0 &&
           (std::memcmp(stored + 8, header + 8, 8) == 0 || std::memcmp(stored + 8, kNoSalts, 8) == 0);
}

// A frame header written alone: the first half of a new frame, whose page follows, or new checksums for a frame
// of the open transaction at commit (after SQLite rewrote a page of that transaction in place).
int writeFrameHeader(CryptFile* p, PageKey& pk, const unsigned char* header, sqlite3_int64 frameStart)
{
    unsigned char* frame = scratch(p, pk.pageSize + kFrameHeaderBytes);
    if (!frame)
        return SQLITE_IOERR_NOMEM;
    if (p->frameHeaderOffset == frameStart)
        p->frameHeaderOffset = -1;
    if (mayHaveStored(p, frameStart)) {
        const int rc = lowerRead(p, frame, pk.pageSize + kFrameHeaderBytes, frameStart);
        if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
            return rc;
        if (rc == SQLITE_OK && samePageOfThisLog(frame, header) && openFrame(pk, frame)) {
            // New checksums for the page stored there: it is sealed again, so the new checksums get a fresh mask.
            // (Should this be a new frame after all, its page comes next and is stored over it.)
            std::memcpy(frame, header, kFrameHeaderBytes);
            return storeFrame(p, pk, frame, frameStart);
        }
    }
    // A new frame: nothing reaches the file until its page comes, and then the frame is stored whole, so that a
    // crash between the two writes leaves no header over the page of an older frame.
    std::memcpy(p->frameHeader, header, kFrameHeaderBytes);
    p->frameHeaderOffset = frameStart;
    return SQLITE_OK;
}

// The page of a frame: stored with its header, which was written just before or, when SQLite rewrites a page of
// the open transaction in place, is taken from the frame stored there.
int writeFramePage(CryptFile* p, PageKey& pk, const unsigned char* page, sqlite3_int64 frameStart)
{
    const int size = pk.pageSize;
    unsigned char* frame = scratch(p, size + kFrameHeaderBytes);
    if (!frame)
        return SQLITE_IOERR_NOMEM;
    if (p->frameHeaderOffset == frameStart) {
        std::memcpy(frame, p->frameHeader, kFrameHeaderBytes);
    } else {
        const int rc = lowerRead(p, frame, size + kFrameHeaderBytes, frameStart);
        if (rc != SQLITE_OK)
            return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
        toggleChecksumMask(pk, frame, frameNonce(frame, size));
    }
    std::memcpy(frame + kFrameHeaderBytes, page, std::size_t(size));
    return storeFrame(p, pk, frame, frameStart);
}

int walRead(sqlite3_file* f, void* out, int n, sqlite3_int64 off)
{
    CryptFile* p = cryptFile(f);
    PageKey* pk = walKey(p);
    if (!pk)
        return lowerRead(p, out, n, off);
    if (pk->state != KeyState::Valid)
        return SQLITE_NOTADB;
    const int size = pk->pageSize;
    const int frameSize = size + kFrameHeaderBytes;
    auto* dst = static_cast<unsigned char*>(out);
    const sqlite3_int64 end = off + n;
    if (end <= kWalHeaderBytes)
        return lowerRead(p, out, n, off);
    const sqlite3_int64 inFrame = (off - kWalHeaderBytes) % frameSize;
    if (off >= kWalHeaderBytes && inFrame == 0 && n == frameSize) {
        // A whole frame (recovery, checksum rewrite): a page that fails reads as zeros, so that SQLite's checksum
        // ends the log at this frame. Every later transaction of the log is lost with it: when a later commit frame
        // of the current log still authenticates, the log was cut by damage (a crash leaves none), which is logged.
        const int rc = lowerRead(p, dst, n, off);
        if (rc != SQLITE_OK)
            return rc;
        const bool authentic = openFrame(*pk, dst);
        if (!mayHaveStored(p, off)) {
            unsigned char walHeader[kWalHeaderBytes];
            if (lowerRead(p, walHeader, sizeof walHeader, 0) == SQLITE_OK &&
                (!authentic || !frameContinuesLog(p, *pk, walHeader, dst, off)) &&
                laterCommitAuthenticates(p, *pk, walHeader, off)) {
                if (authentic)
                    logLine("krcrypt: frame %lld (page %u) of %s has a damaged header: the WAL ends here and the "
                            "transactions after it are lost",
                            frameNumber(off, size), unsigned(get4(dst)), p->name);
                else
                    logLine("krcrypt: frame %lld (page %u) of %s fails authentication: the WAL ends here and the "
                            "transactions after it are lost",
                            frameNumber(off, size), unsigned(get4(dst)), p->name);
            }
        }
        if (!authentic)
            std::memset(dst + kFrameHeaderBytes, 0, size);
        return SQLITE_OK;
    }
    if (pk->copying && off >= kWalHeaderBytes && inFrame == kFrameHeaderBytes && n == size) {
        // A checkpoint copies this page into the database file: hand it over as stored, it is written unchanged.
        unsigned char* frame = scratch(p, frameSize);
        if (!frame)
            return SQLITE_IOERR_NOMEM;
        const int rc = lowerRead(p, frame, frameSize, off - kFrameHeaderBytes);
        if (rc != SQLITE_OK)
            return rc;
        std::memcpy(dst, frame + kFrameHeaderBytes, size);
        pk->copyBuffer = dst;
        pk->copyPgno = get4(frame);
        return SQLITE_OK;
    }
    // Header fields, the page of a frame alone, or any other span: read each frame it touches whole and open it.
    sqlite3_int64 pos = off;
    if (pos < kWalHeaderBytes) {
        const int rc = lowerRead(p, dst, kWalHeaderBytes - int(pos), pos);
        if (rc != SQLITE_OK)
            return rc;
        pos = kWalHeaderBytes;
    }
    return readSpan(p, *pk, dst + (pos - off), int(end - pos), pos, true);
}

int walWrite(sqlite3_file* f, const void* in, int n, sqlite3_int64 off)
{
    CryptFile* p = cryptFile(f);
    PageKey* pk = walKey(p);
    if (!pk)
        return lowerWrite(p, in, n, off);
    if (pk->state != KeyState::Valid)
        return SQLITE_NOTADB;
    const int size = pk->pageSize;
    const int frameSize = size + kFrameHeaderBytes;
    const auto* src = static_cast<const unsigned char*>(in);
    if (off + n <= kWalHeaderBytes) {
        p->storedAny = false;  // a new log begins: frames stored before belong to an older one
        return lowerWrite(p, in, n, off);
    }
    const sqlite3_int64 inFrame = (off - kWalHeaderBytes) % frameSize;
    const sqlite3_int64 frameStart = off - inFrame;
    if (off >= kWalHeaderBytes && inFrame == 0 && n == kFrameHeaderBytes)
        return writeFrameHeader(p, *pk, src, frameStart);
    if (off >= kWalHeaderBytes && inFrame == kFrameHeaderBytes && n == size)
        return writeFramePage(p, *pk, src, frameStart);
    if (off >= kWalHeaderBytes && inFrame == 0 && n == frameSize) {
        unsigned char* frame = scratch(p, frameSize);
        if (!frame)
            return SQLITE_IOERR_NOMEM;
        std::memcpy(frame, src, std::size_t(frameSize));
        return storeFrame(p, *pk, frame, frameStart);
    }
    logLine("krcrypt: refused to write %d bytes at offset %lld of %s: not a frame", n, off, p->name);
    return SQLITE_IOERR_WRITE;
}

int walFileControl(sqlite3_file* f, int op, void* arg)
{
    sqlite3_file* lower = lowerFile(f);
    return lower->pMethods->xFileControl(lower, op, arg);
}

// ---- Pass-throughs ----------------------------------------------------------------------------------------------

int cryptClose(sqlite3_file* f)
{
    CryptFile* p = cryptFile(f);
    sqlite3_file* lower = lowerFile(p);
    const int rc = lower->pMethods ? lower->pMethods->xClose(lower) : SQLITE_OK;
    deletePageKey(p->pk);
    p->pk = nullptr;
    sqlite3_free(p->buf);
    p->buf = nullptr;
    p->bufSize = 0;
    return rc;
}

#define KR_LOWER(f) sqlite3_file* lower = lowerFile(f)
int cryptTruncate(sqlite3_file* f, sqlite3_int64 size) { KR_LOWER(f); return lower->pMethods->xTruncate(lower, size); }
int cryptSync(sqlite3_file* f, int flags) { KR_LOWER(f); return lower->pMethods->xSync(lower, flags); }
int cryptFileSize(sqlite3_file* f, sqlite3_int64* size) { KR_LOWER(f); return lower->pMethods->xFileSize(lower, size); }
int cryptLock(sqlite3_file* f, int lock) { KR_LOWER(f); return lower->pMethods->xLock(lower, lock); }
int cryptUnlock(sqlite3_file* f, int lock) { KR_LOWER(f); return lower->pMethods->xUnlock(lower, lock); }
int cryptCheckReservedLock(sqlite3_file* f, int* out) { KR_LOWER(f); return lower->pMethods->xCheckReservedLock(lower, out); }
int cryptSectorSize(sqlite3_file* f) { KR_LOWER(f); return lower->pMethods->xSectorSize(lower); }
int cryptDeviceCharacteristics(sqlite3_file* f) { KR_LOWER(f); return lower->pMethods->xDeviceCharacteristics(lower); }
int cryptShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** pp) { KR_LOWER(f); return lower->pMethods->xShmMap(lower, region, size, extend, pp); }
int cryptShmLock(sqlite3_file* f, int offset, int n, int flags) { KR_LOWER(f); return lower->pMethods->xShmLock(lower, offset, n, flags); }
void cryptShmBarrier(sqlite3_file* f) { KR_LOWER(f); lower->pMethods->xShmBarrier(lower); }
int cryptShmUnmap(sqlite3_file* f, int deleteFlag) { KR_LOWER(f); return lower->pMethods->xShmUnmap(lower, deleteFlag); }
int cryptFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** pp) { KR_LOWER(f); return lower->pMethods->xFetch(lower, off, n, pp); }
int cryptUnfetch(sqlite3_file* f, sqlite3_int64 off, void* page) { KR_LOWER(f); return lower->pMethods->xUnfetch(lower, off, page); }
#undef KR_LOWER

int cryptDelete(sqlite3_vfs* vfs, const char* name, int syncDir) { return lowerVfs(vfs)->xDelete(lowerVfs(vfs), name, syncDir); }
int cryptAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) { return lowerVfs(vfs)->xAccess(lowerVfs(vfs), name, flags, out); }
int cryptFullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) { return lowerVfs(vfs)->xFullPathname(lowerVfs(vfs), name, n, out); }
void* cryptDlOpen(sqlite3_vfs* vfs, const char* path) { return lowerVfs(vfs)->xDlOpen(lowerVfs(vfs), path); }
void cryptDlError(sqlite3_vfs* vfs, int n, char* out) { lowerVfs(vfs)->xDlError(lowerVfs(vfs), n, out); }
void (*cryptDlSym(sqlite3_vfs* vfs, void* lib, const char* sym))(void) { return lowerVfs(vfs)->xDlSym(lowerVfs(vfs), lib, sym); }
void cryptDlClose(sqlite3_vfs* vfs, void* lib) { lowerVfs(vfs)->xDlClose(lowerVfs(vfs), lib); }
int cryptRandomness(sqlite3_vfs* vfs, int n, char* out) { return lowerVfs(vfs)->xRandomness(lowerVfs(vfs), n, out); }
int cryptSleep(sqlite3_vfs* vfs, int us) { return lowerVfs(vfs)->xSleep(lowerVfs(vfs), us); }
int cryptCurrentTime(sqlite3_vfs* vfs, double* out) { return lowerVfs(vfs)->xCurrentTime(lowerVfs(vfs), out); }
int cryptGetLastError(sqlite3_vfs* vfs, int n, char* out) { return lowerVfs(vfs)->xGetLastError(lowerVfs(vfs), n, out); }
int cryptCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) { return lowerVfs(vfs)->xCurrentTimeInt64(lowerVfs(vfs), out); }
int cryptSetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr fn) { return lowerVfs(vfs)->xSetSystemCall(lowerVfs(vfs), name, fn); }
sqlite3_syscall_ptr cryptGetSystemCall(sqlite3_vfs* vfs, const char* name) { return lowerVfs(vfs)->xGetSystemCall(lowerVfs(vfs), name); }
const char* cryptNextSystemCall(sqlite3_vfs* vfs, const char* name) { return lowerVfs(vfs)->xNextSystemCall(lowerVfs(vfs), name); }

// ---- Open -------------------------------------------------------------------------------------------------------

// The database file of a WAL or journal name SQLite passed to xOpen, when it is one of ours.
CryptFile* databaseOf(const char* name)
{
    sqlite3_file* db = name ? sqlite3_database_file_object(name) : nullptr;
    return db && db->pMethods == &kMainMethods ? cryptFile(db) : nullptr;
}

int cryptOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* outFlags)
{
    sqlite3_vfs* lower = lowerVfs(vfs);
    const bool isMain = flags & SQLITE_OPEN_MAIN_DB;
    const bool isWal = flags & SQLITE_OPEN_WAL;
    if (!isMain && !isWal) {
        if ((flags & SQLITE_OPEN_MAIN_JOURNAL) && (flags & SQLITE_OPEN_CREATE)) {
            // A journal of a keyed file that holds pages would hold plaintext pages.
            CryptFile* db = databaseOf(name);
            sqlite3_int64 dbSize = 0;
            if (db && db->pk && cryptFileSize(&db->base, &dbSize) == SQLITE_OK && dbSize > 0) {
                logLine("krcrypt: refused a rollback journal for %s: encrypted databases use WAL", db->name);
                return SQLITE_CANTOPEN;
            }
        }
        return lower->xOpen(lower, name, f, flags, outFlags);  // the lower VFS's file with its own methods
    }

    // Every database file of the system holds the user's documents or settings: a new one is created private (0600,
    // whatever the umask). SQLite gives the -wal, -shm and journal files the database's mode.
    if (isMain && (flags & SQLITE_OPEN_CREATE) && name)
        platform::createPrivateFile(QString::fromUtf8(name));

    CryptFile* p = cryptFile(f);
    std::memset(p, 0, sizeof *p);
    p->name = name;
    p->frameHeaderOffset = -1;
    if (isWal) {
        p->main = databaseOf(name);
        if (CryptFile* db = p->main) {
            if (db->pk && db->pk->state == KeyState::Pending) {
                if (const int rc = settleKey(db); rc != SQLITE_OK)
                    return rc;
            }
            const bool keyed = db->pk && db->pk->state == KeyState::Valid;
            bool encrypted = false;
            if (!db->pk) {
                if (const int rc = encryptedOnDisk(db, &encrypted); rc != SQLITE_OK)
                    return rc;
            }
            if ((db->pk || encrypted) && !keyed) {
                logLine("krcrypt: %s stays closed: no valid key for its database", name);
                return db->pk && db->pk->state == KeyState::Pending ? SQLITE_CANTOPEN : SQLITE_NOTADB;
            }
        }
    }
    const int rc = lower->xOpen(lower, name, lowerFile(p), flags, outFlags);
    if (rc == SQLITE_OK)
        p->base.pMethods = isWal ? &kWalMethods : &kMainMethods;
    return rc;
}

const char* registerVfs()
{
    if (sqlite3_vfs_find(kVfsName))
        return kVfsName;
    if (sodium_init() < 0) {
        logLine("krcrypt: libsodium failed to initialise; encrypted databases cannot be opened");
        return nullptr;
    }
    sqlite3_vfs* lower = sqlite3_vfs_find(nullptr);
    if (!lower) {
        logLine("krcrypt: no default VFS to layer over");
        return nullptr;
    }
    g_vfs.iVersion = std::min(lower->iVersion, 3);
    g_vfs.szOsFile = int(sizeof(CryptFile)) + lower->szOsFile;
    g_vfs.mxPathname = lower->mxPathname;
    g_vfs.pAppData = lower;
    const int rc = sqlite3_vfs_register(&g_vfs, 0);
    if (rc != SQLITE_OK) {
        logLine("krcrypt: registering the VFS failed (%d)", rc);
        return nullptr;
    }
    return kVfsName;
}

}  // namespace

const char* vfsName()
{
    static const char* const name = registerVfs();
    return name;
}

namespace {

void giveKey(sqlite3* db, KeyArg& arg)
{
    if (const int rc = sqlite3_file_control(db, "main", kFcntlSetKey, &arg); rc != SQLITE_OK) {
        // Without the key the pages would be written in the clear: keep this connection from writing at all.
        if (rc == SQLITE_NOMEM)
            logLine("krcrypt: no memory for the key of a connection; it stays read-only");
        else
            logLine("krcrypt: a key was given to a connection not opened through %s; it stays read-only", kVfsName);
        sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
        return;
    }
    if (arg.emptyFile) {
        int reserve = kReservedBytes;
        sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    }
    sqlite3_exec(db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
    sqlite3_set_authorizer(db, authorize, nullptr);
}

}  // namespace

void setKey(sqlite3* db, const void* key, int keyBytes)
{
    if (!db || !key || keyBytes <= 0)
        return;
    KeyArg arg{key, keyBytes, nullptr, false};
    giveKey(db, arg);
}

bool copyKey(sqlite3* from, sqlite3* to)
{
    const PageKey* pk = nullptr;
    if (!from || !to || sqlite3_file_control(from, "main", kFcntlGetKey, &pk) != SQLITE_OK || !pk)
        return false;
    KeyArg arg{nullptr, 0, pk, false};
    giveKey(to, arg);
    return true;
}

void setLogSink(LogSink sink) { g_logSink.store(sink); }

}  // namespace kr::crypt
