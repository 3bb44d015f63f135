// The encryption shim of the index databases: an SQLite VFS named "krcrypt" layered over the default VFS.
//
// WHICH FILES
//   Every connection of the system is opened through this VFS. It wraps only the main database file and its WAL;
//   every other file (rollback journal, temporary files, super-journal) is opened by the lower VFS directly, with
//   the lower VFS's own methods, so it costs nothing. A database file without a key passes every call straight
//   down: config.db and the log databases are plain SQLite files and stay readable by any SQLite.
//
// THE KEY
//   kr::crypt::setKey() hands the key to the main file with a private file control right after the open. The key
//   is checked at once against page 1 on disk (the first statement then fails with SQLITE_NOTADB when it does not
//   fit); on an empty file the key waits for the salt of the first page written, or of a page 1 some other
//   connection wrote meanwhile (two connections creating one file adopt the salt on disk).
//   Page key = BLAKE2b-256 of the key, with the file's 16-byte salt and a fixed personalisation. The key is a
//   short built-in text, so a slow derivation would buy little; derived keys are cached per process by (BLAKE2b
//   of the key, salt), and the key bytes themselves are wiped once the page key exists.
//
// PAGE LAYOUT (page size P, reserved bytes R = header byte 20 >= 40)
//   bytes 0 .. P-41      ciphertext (XChaCha20-Poly1305, detached tag) of the same bytes of the page
//   bytes P-40 .. P-17   the nonce: a random 16-byte prefix drawn when the key is set, plus a 64-bit write count
//   bytes P-16 .. P-1    the authentication tag
//   Page 1 differs in its first 24 bytes: bytes 0-15 (SQLite's "SQLite format 3" text) hold the salt instead, and
//   bytes 16-23 (page size, file format versions, reserved-byte count) stay plain. SQLite reads the first 100
//   bytes before any key can be given and takes the page size and the reserved-byte count from there. What SQLite
//   sees has the magic text back in bytes 0-15 and zeros in the last 40 bytes.
//   Authenticated data: the page number (4 bytes, big-endian); for page 1 also its plain bytes 16-23. A page is
//   stored the same way in a WAL frame and in the database file.
//   The reserved-byte count is set with SQLITE_FCNTL_RESERVE_BYTES when a key is given to an empty file, and each
//   write of page 1 checks header byte 20 itself (on an existing file the file control does nothing).
//
// THE WAL
//   The 32-byte WAL header and the 24-byte frame headers stay plain: SQLite's checksums in them were computed over
//   the plaintext it sees. A page written alone is encrypted with the frame header written just before it (or
//   read back from disk). Whole-frame reads (recovery, checksum rewrites at commit) whose page fails authentication
//   return a zero page, so SQLite's own checksum ends the WAL at a torn frame; a page read alone that fails is
//   SQLITE_CORRUPT.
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
//   database writes its first page through a journal that holds no page. temp_store other than MEMORY (temporary
//   files would hold plaintext); setKey sets it. Writes that are not whole pages.
//
// A page that fails authentication gives SQLITE_CORRUPT and a log line naming the file and page.
#include "common/cryptvfs.h"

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
#include <string>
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
constexpr int kFcntlSetKey = 0x4b520001;  // private file control: hands a KeyArg to the main file
constexpr int kKdfCacheSize = 32;
const unsigned char kMagic[kSaltBytes] = "SQLite format 3";
const unsigned char kPersonalKeyId[16] = {'K', 'o', 'r', 'i', 'v', 'a', 'C', 'r', 'y', 'p', 't', 'K', 'e', 'y', 'I', 'd'};
const unsigned char kPersonalPageKey[16] = {'K', 'o', 'r', 'i', 'v', 'a', 'C', 'r', 'y', 'p', 't', 'P', 'a', 'g', 'e', '1'};
static_assert(kNonceBytes + kTagBytes == kReservedBytes);
static_assert(kSaltBytes == crypto_generichash_blake2b_SALTBYTES);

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

// ---- Key derivation ---------------------------------------------------------------------------------------------

struct DerivedKey {
    unsigned char keyId[32];
    unsigned char salt[kSaltBytes];
    unsigned char key[kKeyBytes];
};

std::mutex g_kdfMutex;
std::vector<DerivedKey> g_kdfCache;  // guarded by g_kdfMutex; oldest first, at most kKdfCacheSize entries

void deriveKey(const std::string& userKey, const unsigned char* salt, unsigned char* out)
{
    const auto* in = reinterpret_cast<const unsigned char*>(userKey.data());
    unsigned char keyId[32];
    const unsigned char zeroSalt[kSaltBytes] = {};
    crypto_generichash_blake2b_salt_personal(keyId, sizeof keyId, in, userKey.size(), nullptr, 0, zeroSalt,
                                             kPersonalKeyId);
    std::lock_guard<std::mutex> lock(g_kdfMutex);
    for (const DerivedKey& d : g_kdfCache) {
        if (sodium_memcmp(d.keyId, keyId, sizeof keyId) == 0 && std::memcmp(d.salt, salt, kSaltBytes) == 0) {
            std::memcpy(out, d.key, kKeyBytes);
            return;
        }
    }
    DerivedKey d;
    std::memcpy(d.keyId, keyId, sizeof keyId);
    std::memcpy(d.salt, salt, kSaltBytes);
    crypto_generichash_blake2b_salt_personal(d.key, kKeyBytes, in, userKey.size(), nullptr, 0, salt,
                                             kPersonalPageKey);
    std::memcpy(out, d.key, kKeyBytes);
    if (int(g_kdfCache.size()) >= kKdfCacheSize) {
        sodium_memzero(g_kdfCache.front().key, kKeyBytes);
        g_kdfCache.erase(g_kdfCache.begin());
    }
    g_kdfCache.push_back(d);
    sodium_memzero(d.key, kKeyBytes);
}

// ---- Page cipher ------------------------------------------------------------------------------------------------

enum class KeyState : unsigned char {
    Pending,  // key given to an empty file: waits for the salt
    Valid,    // page key derived and checked (or salt made by this connection)
    Invalid,  // the key does not open the file: every read is SQLITE_NOTADB
};

// The key of one main database file. Used only by the thread that uses the connection.
struct PageKey {
    KeyState state = KeyState::Pending;
    std::string userKey;  // only while Pending
    unsigned char salt[kSaltBytes] = {};
    unsigned char key[kKeyBytes] = {};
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

    PageKey(const void* k, int n) : userKey(static_cast<const char*>(k), std::size_t(n))
    {
        randombytes_buf(noncePrefix, sizeof noncePrefix);
    }
    ~PageKey()
    {
        forgetUserKey();
        sodium_memzero(key, sizeof key);
    }
    PageKey(const PageKey&) = delete;
    PageKey& operator=(const PageKey&) = delete;

    void forgetUserKey()
    {
        sodium_memzero(userKey.data(), userKey.size());
        userKey.clear();
    }
    // Takes `s` as the file's salt and derives the page key from it.
    void adoptSalt(const unsigned char* s)
    {
        std::memcpy(salt, s, kSaltBytes);
        deriveKey(userKey, salt, key);
    }
};

std::uint32_t get4(const unsigned char* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Page size stored in header bytes 16-17; 0 when it is not a valid one.
int headerPageSize(const unsigned char* header)
{
    const int v = header[16] << 8 | header[17];
    const int size = v == 1 ? 65536 : v;
    return (size >= 512 && size <= 65536 && (size & (size - 1)) == 0) ? size : 0;
}

struct AssociatedData {
    unsigned char bytes[4 + 8];
    unsigned long long size = 0;
};

// Page number; for page 1 also its plain bytes 16-23 (as stored). A page has the same form in the WAL and in the
// database file, so that a checkpoint can copy it as it stands.
AssociatedData associatedData(std::uint32_t pgno, const unsigned char* storedPage)
{
    AssociatedData ad;
    ad.bytes[0] = pgno >> 24;
    ad.bytes[1] = pgno >> 16;
    ad.bytes[2] = pgno >> 8;
    ad.bytes[3] = pgno;
    ad.size = 4;
    if (pgno == 1) {
        std::memcpy(ad.bytes + ad.size, storedPage + 16, 8);
        ad.size += 8;
    }
    return ad;
}

// Encrypts page `pgno` (`size` bytes of plaintext as SQLite sees it) into `out`.
void encryptPage(PageKey& pk, std::uint32_t pgno, const unsigned char* in, unsigned char* out, int size)
{
    const int start = pgno == 1 ? kPage1PlainBytes : 0;
    if (pgno == 1) {
        std::memcpy(out, pk.salt, kSaltBytes);
        std::memcpy(out + kSaltBytes, in + kSaltBytes, kPage1PlainBytes - kSaltBytes);
    }
    unsigned char* nonce = out + size - kReservedBytes;
    std::memcpy(nonce, pk.noncePrefix, kNoncePrefixBytes);
    std::uint64_t n = pk.writeCount++;
    for (int i = 0; i < 8; ++i, n >>= 8)
        nonce[kNoncePrefixBytes + i] = static_cast<unsigned char>(n);
    const AssociatedData ad = associatedData(pgno, out);
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out + start, out + size - kTagBytes, nullptr, in + start,
                                                        size - kReservedBytes - start, ad.bytes, ad.size, nullptr,
                                                        nonce, pk.key);
}

// Decrypts page `pgno` in place; false (page untouched) when it fails authentication.
bool decryptPage(const PageKey& pk, std::uint32_t pgno, unsigned char* page, int size)
{
    const int start = pgno == 1 ? kPage1PlainBytes : 0;
    const unsigned char* nonce = page + size - kReservedBytes;
    const AssociatedData ad = associatedData(pgno, page);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(page + start, nullptr, page + start,
                                                            size - kReservedBytes - start, page + size - kTagBytes,
                                                            ad.bytes, ad.size, nonce, pk.key) != 0)
        return false;
    std::memset(page + size - kReservedBytes, 0, kReservedBytes);
    if (pgno == 1)
        std::memcpy(page, kMagic, kSaltBytes);
    return true;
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
    sqlite3_int64 frameHeaderOffset;  // WAL: where the last frame header was written, -1: none
    unsigned char frameHeader[kFrameHeaderBytes];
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

// Looks at page 1 on disk and settles a Pending key: Valid when page 1 authenticates, Invalid when it does not or
// the file is not one of ours; stays Pending while the file is empty, and on an I/O error, which is returned (the
// next read tries again).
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
    if (rc == SQLITE_IOERR_SHORT_READ)
        problem = "is too short to be a database";
    else if (rc != SQLITE_OK)
        return rc;
    else if (std::memcmp(header, kMagic, kSaltBytes) == 0)
        problem = "is not encrypted";
    else if ((pageSize = headerPageSize(header)) == 0 || header[20] < kReservedBytes)
        problem = "is not an encrypted database";
    if (!problem) {
        unsigned char* page = scratch(p, pageSize);
        if (!page)
            return SQLITE_IOERR_NOMEM;
        pk.adoptSalt(header);
        // A checkpoint of another connection may be rewriting page 1 right now (that takes no lock a reader
        // would see): a torn read gets another look after a short pause.
        bool ok = false;
        for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            rc = lowerRead(p, page, pageSize, 0);
            if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
                return rc;
            ok = rc == SQLITE_OK && decryptPage(pk, 1, page, pageSize);
        }
        if (!ok)
            problem = "does not open with the key given";
    }
    pk.forgetUserKey();
    if (problem) {
        sodium_memzero(pk.key, sizeof pk.key);
        pk.state = KeyState::Invalid;
        logLine("krcrypt: %s %s", p->name, problem);
        return SQLITE_OK;
    }
    pk.pageSize = pageSize;
    pk.state = KeyState::Valid;
    return SQLITE_OK;
}

// Before a write: settles the key, and on a still empty file makes the salt. SQLITE_NOTADB when the key is
// Invalid, or the I/O error met.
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
            pk.adoptSalt(salt);
            pk.forgetUserKey();
            pk.state = KeyState::Valid;
        }
    }
    return pk.state == KeyState::Valid ? SQLITE_OK : SQLITE_NOTADB;
}

// True when the plain lower file holds something other than a plain SQLite header.
bool encryptedOnDisk(CryptFile* p)
{
    unsigned char header[kSaltBytes];
    return lowerRead(p, header, sizeof header, 0) == SQLITE_OK && std::memcmp(header, kMagic, kSaltBytes) != 0;
}

void logBadPage(const char* name, std::uint32_t pgno)
{
    logLine("krcrypt: page %u of %s fails authentication", unsigned(pgno), name);
}

// Reads any span of a database file (headerBytes 0: the units are pages) or of a WAL (the units are the frames
// after the WAL header: a frame header of headerBytes, then the page) by decrypting every unit it touches whole.
int readSpan(CryptFile* p, const PageKey& pk, unsigned char* dst, int n, sqlite3_int64 off, int fileHeaderBytes,
             int headerBytes)
{
    const int size = pk.pageSize;
    const int unitSize = size + headerBytes;
    unsigned char* unit = scratch(p, unitSize);
    if (!unit)
        return SQLITE_IOERR_NOMEM;
    const bool wal = headerBytes > 0;
    const sqlite3_int64 end = off + n;
    for (sqlite3_int64 pos = off; pos < end;) {
        const sqlite3_int64 unitStart = pos - (pos - fileHeaderBytes) % unitSize;
        const int rc = lowerRead(p, unit, unitSize, unitStart);
        if (rc == SQLITE_IOERR_SHORT_READ) {
            std::memset(dst + (pos - off), 0, std::size_t(end - pos));
            return rc;
        }
        if (rc != SQLITE_OK)
            return rc;
        const std::uint32_t pgno = wal ? get4(unit) : std::uint32_t(unitStart / size + 1);
        if (end > unitStart + headerBytes &&
            !decryptPage(pk, pgno, unit + headerBytes, size)) {
            logBadPage(p->name, pgno);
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
    mainFileControl,             // xFileControl: the key, mmap size, pragma checks, checkpoint copies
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
    walRead,                     // xRead: decrypts the page of a frame
    walWrite,                    // xWrite: encrypts the page of a frame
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
                std::memset(dst, 0, n);
            return rc;
        }
        const auto pgno = std::uint32_t(off / size + 1);
        if (!decryptPage(pk, pgno, dst, size)) {
            logBadPage(p->name, pgno);
            return SQLITE_CORRUPT;
        }
        return SQLITE_OK;
    }
    // Part of a page (the header at open, the change counter) or several: decrypt each page it touches.
    return readSpan(p, pk, dst, n, off, 0, 0);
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
    encryptPage(pk, pgno, src, page, size);
    return lowerWrite(p, page, size, off);
}

// temp_store other than MEMORY and rollback journals that would be files are refused on a keyed database.
int checkPragma(char** args)
{
    const char* name = args[1];
    const char* value = args[2];
    if (!value)
        return SQLITE_NOTFOUND;
    const char* refusal = nullptr;
    if (sqlite3_stricmp(name, "temp_store") == 0 && sqlite3_stricmp(value, "memory") != 0 &&
        sqlite3_stricmp(value, "2") != 0)
        refusal = "temp_store stays MEMORY on an encrypted database";
    else if (sqlite3_stricmp(name, "journal_mode") == 0 &&
             (sqlite3_stricmp(value, "delete") == 0 || sqlite3_stricmp(value, "truncate") == 0 ||
              sqlite3_stricmp(value, "persist") == 0))
        refusal = "an encrypted database takes no rollback journal file: use WAL";
    if (!refusal)
        return SQLITE_NOTFOUND;
    args[0] = sqlite3_mprintf("%s", refusal);
    return SQLITE_ERROR;
}

struct KeyArg {
    const void* key;
    int keyBytes;
    bool emptyFile;  // out: the file holds no page yet
};

int mainFileControl(sqlite3_file* f, int op, void* arg)
{
    CryptFile* p = cryptFile(f);
    switch (op) {
    case kFcntlSetKey: {
        auto* ka = static_cast<KeyArg*>(arg);
        delete p->pk;
        p->pk = new PageKey(ka->key, ka->keyBytes);
        ka->emptyFile = settleKey(p) == SQLITE_OK && p->pk->state == KeyState::Pending;
        return SQLITE_OK;
    }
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
        // ends the log at this frame.
        const int rc = lowerRead(p, dst, n, off);
        if (rc != SQLITE_OK)
            return rc;
        if (!decryptPage(*pk, get4(dst), dst + kFrameHeaderBytes, size))
            std::memset(dst + kFrameHeaderBytes, 0, size);
        return SQLITE_OK;
    }
    if (off >= kWalHeaderBytes && inFrame + n <= kFrameHeaderBytes)
        return lowerRead(p, out, n, off);  // frame header fields only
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
    // The page of a frame alone, or any other span: read each frame it touches whole and decrypt its page.
    sqlite3_int64 pos = off;
    if (pos < kWalHeaderBytes) {
        const int rc = lowerRead(p, dst, kWalHeaderBytes - int(pos), pos);
        if (rc != SQLITE_OK)
            return rc;
        pos = kWalHeaderBytes;
    }
    return readSpan(p, *pk, dst + (pos - off), int(end - pos), pos, kWalHeaderBytes, kFrameHeaderBytes);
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
    if (off + n <= kWalHeaderBytes)
        return lowerWrite(p, in, n, off);
    const sqlite3_int64 inFrame = (off - kWalHeaderBytes) % frameSize;
    const sqlite3_int64 frameStart = off - inFrame;
    if (off >= kWalHeaderBytes && inFrame + n <= kFrameHeaderBytes) {
        // A frame header: kept for the page that follows it.
        if (p->frameHeaderOffset == frameStart)
            p->frameHeaderOffset = -1;
        const int rc = lowerWrite(p, in, n, off);
        if (rc == SQLITE_OK && inFrame == 0 && n == kFrameHeaderBytes) {
            std::memcpy(p->frameHeader, src, kFrameHeaderBytes);
            p->frameHeaderOffset = off;
        }
        return rc;
    }
    unsigned char* frame = scratch(p, frameSize);
    if (!frame)
        return SQLITE_IOERR_NOMEM;
    if (off >= kWalHeaderBytes && inFrame == kFrameHeaderBytes && n == size) {
        // The page of a frame: its header was written just before (or, when SQLite rewrites a page of the open
        // transaction in place, is on disk already).
        if (p->frameHeaderOffset == frameStart) {
            std::memcpy(frame, p->frameHeader, kFrameHeaderBytes);
        } else {
            const int rc = lowerRead(p, frame, kFrameHeaderBytes, frameStart);
            if (rc != SQLITE_OK)
                return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
        }
        encryptPage(*pk, get4(frame), src, frame + kFrameHeaderBytes, size);
        return lowerWrite(p, frame + kFrameHeaderBytes, size, off);
    }
    if (off >= kWalHeaderBytes && inFrame == 0 && n == frameSize) {
        std::memcpy(frame, src, kFrameHeaderBytes);
        encryptPage(*pk, get4(frame), src + kFrameHeaderBytes, frame + kFrameHeaderBytes, size);
        p->frameHeaderOffset = -1;
        return lowerWrite(p, frame, frameSize, off);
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
    delete p->pk;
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
            if ((db->pk || encryptedOnDisk(db)) && !keyed) {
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

void setKey(sqlite3* db, const void* key, int keyBytes)
{
    if (!db || !key || keyBytes <= 0)
        return;
    KeyArg arg{key, keyBytes, false};
    if (sqlite3_file_control(db, "main", kFcntlSetKey, &arg) != SQLITE_OK) {
        // Without the shim the pages would be written in the clear: keep this connection from writing at all.
        logLine("krcrypt: a key was given to a connection not opened through %s; it stays read-only", kVfsName);
        sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
        return;
    }
    if (arg.emptyFile) {
        int reserve = kReservedBytes;
        sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    }
    sqlite3_exec(db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
}

void setLogSink(LogSink sink) { g_logSink.store(sink); }

}  // namespace kr::crypt
