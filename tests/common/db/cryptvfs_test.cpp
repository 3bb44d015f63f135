// The encryption shim on real files: the stored format read back by its description alone, nothing readable on
// disk, wrong and missing keys, pages moved or damaged, damaged WAL frames, nonces, crashes of a writer process,
// concurrent readers, two creators of one file, and plain databases left as they were.
#include "common/db/cryptvfs.h"

#include "common/db/cppsqlite3db.h"
#include "common/db/dbkey.h"
#include "support/testutil.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kKey[] = "k0R!v";
const char kOtherKey[] = "k0R!w";
const char kUserKey[] = "correct horse battery staple";
const QByteArray kCanary = "CANARYWORD";

// Log lines of the shim, captured for the tests that look at them.
std::mutex g_logMutex;
std::vector<std::string> g_log;  // guarded by g_logMutex

void captureLog(const char* line)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.emplace_back(line);
}

std::vector<std::string> takeLog()
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    return std::exchange(g_log, {});
}

// One raw connection; closed when the object dies.
class Conn {
public:
    Conn(const QString& path, const char* key, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
         const char* vfs = kr::crypt::vfsName())
    {
        m_rc = sqlite3_open_v2(path.toUtf8().constData(), &m_db, flags, vfs);
        if (key)
            kr::crypt::setKey(m_db, key, int(std::strlen(key)));
        sqlite3_busy_timeout(m_db, 60000);
    }
    ~Conn() { close(); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    void close()
    {
        if (m_db) {
            EXPECT_EQ(sqlite3_close(m_db), SQLITE_OK);
        }
        m_db = nullptr;
    }
    int openRc() const { return m_rc; }
    sqlite3* db() const { return m_db; }
    int exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }
    // The first column of the first row; rc receives the statement's result.
    long long scalar(const char* sql, int* rc = nullptr)
    {
        sqlite3_stmt* st = nullptr;
        int r = sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr);
        long long value = -1;
        if (r == SQLITE_OK) {
            r = sqlite3_step(st);
            if (r == SQLITE_ROW)
                value = sqlite3_column_int64(st, 0);
            r = sqlite3_finalize(st);
        }
        if (rc)
            *rc = r;
        return value;
    }
    std::string text(const char* sql)
    {
        sqlite3_stmt* st = nullptr;
        std::string value;
        if (sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return value;
    }
    // The pragmas the index databases run (WAL, no sync, memory map asked for), without automatic checkpoints.
    void indexPragmas()
    {
        for (const char* sql : {"PRAGMA page_size=4096", "PRAGMA cache_size=8192", "PRAGMA temp_store=MEMORY",
                                "PRAGMA synchronous=OFF", "PRAGMA journal_mode=WAL", "PRAGMA mmap_size=67108864",
                                "PRAGMA wal_autocheckpoint=0"})
            ASSERT_EQ(exec(sql), SQLITE_OK) << sql << ": " << sqlite3_errmsg(m_db);
    }
    // Inserts `rows` rows of transaction `txn` in one transaction.
    void insertTxn(int txn, int rows)
    {
        ASSERT_EQ(exec("BEGIN"), SQLITE_OK);
        for (int i = 0; i < rows; ++i) {
            const QByteArray sql = QStringLiteral("INSERT INTO t VALUES (%1, %2, '%3 %1 %2 %4')")
                                       .arg(txn)
                                       .arg(i)
                                       .arg(QString::fromLatin1(kCanary), QString(200, 'p'))
                                       .toUtf8();
            ASSERT_EQ(exec(sql.constData()), SQLITE_OK) << sqlite3_errmsg(m_db);
        }
        ASSERT_EQ(exec("COMMIT"), SQLITE_OK) << sqlite3_errmsg(m_db);
    }

private:
    sqlite3* m_db = nullptr;
    int m_rc = SQLITE_ERROR;
};

// A keyed index-style database with table t(txn, i, body) and `txns` committed transactions of `rows` rows.
void createKeyed(Conn& c, int txns, int rows)
{
    c.indexPragmas();
    ASSERT_EQ(c.exec("CREATE TABLE IF NOT EXISTS t(txn INTEGER, i INTEGER, body TEXT)"), SQLITE_OK);
    for (int t = 1; t <= txns; ++t)
        c.insertTxn(t, rows);
}

// Copies a database and its WAL as they are on disk right now: the image a crash of the writer would leave.
void copyCrashImage(const QString& from, const QString& to)
{
    for (const char* suffix : {"", "-wal"}) {
        QFile::remove(to + suffix);
        if (QFile::exists(from + suffix)) {
            ASSERT_TRUE(QFile::copy(from + suffix, to + suffix));
        }
    }
}

void flipByte(const QString& path, qint64 offset)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.seek(offset));
    char c = 0;
    ASSERT_TRUE(f.getChar(&c));
    ASSERT_TRUE(f.seek(offset));
    ASSERT_TRUE(f.putChar(char(c ^ 0x20)));
}

// ---- The stored format, from its description alone -------------------------------------------------------------

constexpr int kPageSize = 4096;
constexpr int kFrameSize = kPageSize + 24;
constexpr int kWalHeaderSize = 32;

struct FormatKeys {
    unsigned char digest[32];  // D
    unsigned char master[32];  // M (the Argon2id output for a key the user set)
    unsigned char page[32];
    unsigned char mask[32];
};

quint32 be32(const unsigned char* p) { return quint32(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
quint32 le32(const unsigned char* p) { return quint32(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]; }
unsigned char* bytes(QByteArray& a) { return reinterpret_cast<unsigned char*>(a.data()); }

// The keys of a file: from the key's digest D, Argon2id (2 passes, 64 MiB) for a key the user set or BLAKE2b for the
// built-in default key, each with the file's salt; then two BLAKE2b subkeys.
FormatKeys formatKeys(const std::string& key, const unsigned char* salt)
{
    const auto personal = [](const char* text) { return reinterpret_cast<const unsigned char*>(text); };
    FormatKeys k;
    unsigned char* digest = k.digest;
    crypto_generichash_blake2b_salt_personal(digest, sizeof k.digest, personal(key.data()), key.size(), nullptr, 0,
                                             nullptr, personal("KorivaCryptKey01"));
    unsigned char* master = k.master;
    if (key == kr::kDefaultIndexDbKey) {
        crypto_generichash_blake2b_salt_personal(master, sizeof k.master, digest, sizeof k.digest, nullptr, 0, salt,
                                                 personal("KorivaCryptDflt1"));
    } else {
        EXPECT_EQ(crypto_pwhash(master, sizeof k.master, reinterpret_cast<const char*>(digest), sizeof k.digest, salt,
                                2, 64 << 20, crypto_pwhash_ALG_ARGON2ID13),
                  0);
    }
    crypto_kdf_derive_from_key(k.page, sizeof k.page, 1, "KorivaDB", master);
    crypto_kdf_derive_from_key(k.mask, sizeof k.mask, 2, "KorivaDB", master);
    return k;
}

// Opens page `pgno` as stored (`page` holds one page) into what SQLite sees; false when it fails authentication.
// Authenticated data: page number, salt, and for page 1 its plain bytes 16-23.
bool openPage(const FormatKeys& k, const unsigned char* salt, quint32 pgno, QByteArray& page)
{
    const int start = pgno == 1 ? 24 : 0;
    QByteArray ad(4, '\0');
    qToBigEndian(pgno, ad.data());
    ad.append(reinterpret_cast<const char*>(salt), 16);
    if (pgno == 1)
        ad.append(page.mid(16, 8));
    unsigned char* p = bytes(page);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(p + start, nullptr, p + start, kPageSize - 40 - start,
                                                            p + kPageSize - 16, bytes(ad), ad.size(),
                                                            p + kPageSize - 40, k.page) != 0)
        return false;
    std::memset(p + kPageSize - 40, 0, 40);
    if (pgno == 1)
        std::memcpy(p, "SQLite format 3", 16);
    return true;
}

// SQLite's WAL checksum over `n` bytes, continuing from s; the words are big-endian when the WAL magic's low bit is
// set.
void walChecksum(bool bigEndian, const unsigned char* data, int n, quint32 s[2])
{
    for (int i = 0; i < n; i += 8) {
        s[0] += (bigEndian ? be32(data + i) : le32(data + i)) + s[1];
        s[1] += (bigEndian ? be32(data + i + 4) : le32(data + i + 4)) + s[0];
    }
}

// Lowercase hex of the first `n` bytes.
std::string hex(const unsigned char* p, int n)
{
    return QByteArray(reinterpret_cast<const char*>(p), n).toHex().toStdString();
}

// A table c(n) counted up by `commits` transactions, each one frame of a WAL that holds nothing else.
void counterCommits(Conn& writer, int commits)
{
    writer.indexPragmas();
    ASSERT_EQ(writer.exec("CREATE TABLE c(n INTEGER); INSERT INTO c VALUES (0)"), SQLITE_OK);
    ASSERT_EQ(writer.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
    for (int i = 0; i < commits; ++i)
        ASSERT_EQ(writer.exec("UPDATE c SET n = n + 1"), SQLITE_OK);
    ASSERT_EQ(QFileInfo(QString::fromUtf8(sqlite3_db_filename(writer.db(), "main")) + "-wal").size(),
              kWalHeaderSize + commits * kFrameSize);
}

class CryptVfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        kr::crypt::setLogSink(captureLog);
        takeLog();
    }
    void TearDown() override { kr::crypt::setLogSink(nullptr); }

    QString path(const char* name = "C.db") const { return m_dir.file(QString::fromLatin1(name)); }

    kr::test::TempDir m_dir;
};

TEST_F(CryptVfs, NothingReadableOnDiskAndRowsComeBack)
{
    Conn c(path(), kKey);
    createKeyed(c, 5, 20);
    // Committed transactions sit in the WAL now: neither file may show the canary.
    EXPECT_GT(QFileInfo(path() + "-wal").size(), 0);
    for (const char* suffix : {"", "-wal"})
        EXPECT_FALSE(kr::test::readFile(path() + suffix).contains(kCanary)) << suffix;
    ASSERT_EQ(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
    c.close();

    const QByteArray image = kr::test::readFile(path());
    EXPECT_FALSE(image.contains(kCanary));
    EXPECT_FALSE(image.startsWith("SQLite format 3"));
    EXPECT_EQ(quint8(image[16]) << 8 | quint8(image[17]), 4096);  // page size stays plain
    EXPECT_EQ(quint8(image[20]), kr::crypt::kReservedBytes);

    Conn r(path(), kKey, SQLITE_OPEN_READONLY);
    EXPECT_EQ(r.scalar("SELECT count(*) FROM t"), 100);
    EXPECT_EQ(r.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(r.text("SELECT body FROM t WHERE txn=3 AND i=7").substr(0, 16), "CANARYWORD 3 7 p");
    EXPECT_TRUE(takeLog().empty());
}

// Pins the stored format: the derivation of the keys, page 2 of the database file and frame 1 of the WAL are
// read back here from the format's description alone, for a key the user set and for the built-in default key.
TEST_F(CryptVfs, FormatKnownAnswer)
{
    // The derivation itself, on a fixed salt.
    unsigned char salt[16];
    for (int i = 0; i < 16; ++i)
        salt[i] = static_cast<unsigned char>(i);
    const FormatKeys fixedUser = formatKeys(kUserKey, salt);
    const FormatKeys fixedDefault = formatKeys(kr::kDefaultIndexDbKey, salt);
    EXPECT_EQ(hex(fixedUser.page, 16), "fd2a0d0040cfe3a6a36da5fbb0740774");
    EXPECT_EQ(hex(fixedUser.mask, 16), "c28cf5f32d76b67be7dbb507dbd6e5b7");
    EXPECT_EQ(hex(fixedDefault.page, 16), "4775591bc94a33e934c49b2902070e49");
    EXPECT_EQ(hex(fixedDefault.mask, 16), "496798f50c52654f34eedc5e6ef24520");

    for (const char* key : {kUserKey, kr::kDefaultIndexDbKey}) {
        SCOPED_TRACE(key);
        const QString file = path(key == kUserKey ? "user.db" : "default.db");
        Conn c(file, key);
        createKeyed(c, 2, 20);
        ASSERT_EQ(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
        c.insertTxn(3, 5);  // frames from 1 on, after a fresh WAL header

        QByteArray db = kr::test::readFile(file);
        QByteArray wal = kr::test::readFile(file + "-wal");
        ASSERT_GE(db.size(), 3 * kPageSize);
        ASSERT_GE(wal.size(), kWalHeaderSize + kFrameSize);
        const FormatKeys k = formatKeys(key, bytes(db));  // the salt is bytes 0-15 of page 1

        QByteArray page2 = db.mid(kPageSize, kPageSize);
        ASSERT_TRUE(openPage(k, bytes(db), 2, page2));
        EXPECT_TRUE(QByteArray("\x02\x05\x0a\x0d", 4).contains(page2[0])) << "b-tree page type " << int(page2[0]);
        bool canary = false;
        for (int pgno = 2; pgno <= db.size() / kPageSize; ++pgno) {
            QByteArray page = db.mid((pgno - 1) * kPageSize, kPageSize);
            ASSERT_TRUE(openPage(k, bytes(db), quint32(pgno), page)) << "page " << pgno;
            canary = canary || page.contains(kCanary);
        }
        EXPECT_TRUE(canary);

        // Frame 1: its checksums, unmasked, are SQLite's over the WAL header's checksum, the frame header's first 8
        // bytes and the plaintext page.
        QByteArray header = wal.mid(kWalHeaderSize, 24);
        QByteArray page = wal.mid(kWalHeaderSize + 24, kPageSize);
        unsigned char mask[8];
        crypto_stream_xchacha20(mask, sizeof mask, bytes(page) + kPageSize - 40, k.mask);
        for (int i = 0; i < 8; ++i)
            header[16 + i] = char(header[16 + i] ^ mask[i]);
        const quint32 pgno = be32(bytes(header));
        ASSERT_TRUE(openPage(k, bytes(db), pgno, page)) << "page " << pgno;
        const unsigned char* walHeader = bytes(wal);
        quint32 sum[2] = {be32(walHeader + 24), be32(walHeader + 28)};
        const bool bigEndian = be32(walHeader) & 1;
        walChecksum(bigEndian, bytes(header), 8, sum);
        walChecksum(bigEndian, bytes(page), kPageSize, sum);
        EXPECT_EQ(be32(bytes(header) + 16), sum[0]);
        EXPECT_EQ(be32(bytes(header) + 20), sum[1]);
        c.close();

        Conn again(file, key);
        EXPECT_EQ(again.scalar("SELECT count(*) FROM t"), 45);
        Conn other(file, key == kUserKey ? kr::kDefaultIndexDbKey : kUserKey);
        int rc = 0;
        other.scalar("SELECT count(*) FROM t", &rc);
        EXPECT_EQ(rc, SQLITE_NOTADB);
    }
}

// A page moved to another place in its file, or taken from another file with the same key, fails authentication.
TEST_F(CryptVfs, PagesAreBoundToTheirPlaceAndFile)
{
    for (const char* name : {"a.db", "b.db"}) {
        Conn c(path(name), kKey);
        createKeyed(c, 3, 30);
        ASSERT_EQ(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
    }
    const QByteArray a = kr::test::readFile(path("a.db"));
    const QByteArray b = kr::test::readFile(path("b.db"));
    ASSERT_GE(a.size(), 3 * kPageSize);
    ASSERT_GE(b.size(), 3 * kPageSize);
    struct Case {
        const char* name;
        QByteArray image;
    } const cases[] = {
        {"pages 2 and 3 swapped",
         QByteArray(a).replace(kPageSize, kPageSize, a.mid(2 * kPageSize, kPageSize))
             .replace(2 * kPageSize, kPageSize, a.mid(kPageSize, kPageSize))},
        {"page 2 of another file", QByteArray(a).replace(kPageSize, kPageSize, b.mid(kPageSize, kPageSize))},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const QString file = path("changed.db");
        ASSERT_TRUE(kr::test::writeFile(file, tc.image));
        Conn c(file, kKey);
        int rc = 0;
        c.scalar("SELECT sum(length(body)) FROM t", &rc);
        EXPECT_EQ(rc, SQLITE_CORRUPT);
    }
}

// The layout holds at the smallest and the largest page size a keyed file can have (page size 65536 is stored as 1).
TEST_F(CryptVfs, SmallestAndLargestPageSize)
{
    for (const int pageSize : {1024, 65536}) {
        SCOPED_TRACE(pageSize);
        const QString file = path(pageSize == 1024 ? "small.db" : "large.db");
        Conn c(file, kKey);
        ASSERT_EQ(c.exec(("PRAGMA page_size=" + std::to_string(pageSize)).c_str()), SQLITE_OK);
        ASSERT_EQ(c.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "CREATE TABLE t(txn INTEGER, i INTEGER, body TEXT)"),
                  SQLITE_OK);
        c.insertTxn(1, 50);
        ASSERT_EQ(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
        c.insertTxn(2, 50);  // stays in the WAL while `c` is open
        Conn r(file, kKey, SQLITE_OPEN_READONLY);
        EXPECT_EQ(r.scalar("PRAGMA page_size"), pageSize);
        EXPECT_EQ(r.scalar("SELECT count(*) FROM t"), 100);
        EXPECT_EQ(r.text("PRAGMA integrity_check"), "ok");
        for (const char* suffix : {"", "-wal"})
            EXPECT_FALSE(kr::test::readFile(file + suffix).contains(kCanary)) << suffix;
    }
}

// A connection without the key, or with another one, opens; its first statement fails with 26, and closing it
// leaves the WAL of a crashed writer and every committed row in place. The same holds for a plain file given a key.
TEST_F(CryptVfs, WrongOrMissingKeyIsNotADatabaseAndLosesNothing)
{
    Conn writer(path("live.db"), kKey);
    createKeyed(writer, 4, 10);
    const QString crashed = path("crashed.db");

    struct Case {
        const char* name;
        const char* key;
    } const cases[] = {{"missing key", nullptr}, {"wrong key", kOtherKey}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        copyCrashImage(path("live.db"), crashed);
        const qint64 walSize = QFileInfo(crashed + "-wal").size();
        ASSERT_GT(walSize, 0);
        {
            Conn c(crashed, tc.key);
            ASSERT_EQ(c.openRc(), SQLITE_OK);
            int rc = 0;
            c.scalar("SELECT count(*) FROM t", &rc);
            EXPECT_EQ(rc, SQLITE_NOTADB);
            EXPECT_EQ(c.exec("PRAGMA journal_mode=WAL"), SQLITE_NOTADB);
            EXPECT_EQ(c.exec("INSERT INTO t VALUES (9, 9, 'x')"), SQLITE_NOTADB);
        }
        EXPECT_EQ(QFileInfo(crashed + "-wal").size(), walSize);
        Conn good(crashed, kKey);
        EXPECT_EQ(good.scalar("SELECT count(*) FROM t"), 40);
    }

    // A plain database given a key is not opened in the clear, and stays as it was.
    {
        Conn plain(path("plain.db"), nullptr);
        ASSERT_EQ(plain.exec("CREATE TABLE p(x); INSERT INTO p VALUES (1)"), SQLITE_OK);
    }
    {
        Conn keyed(path("plain.db"), kKey);
        int rc = 0;
        keyed.scalar("SELECT count(*) FROM p", &rc);
        EXPECT_EQ(rc, SQLITE_NOTADB);
    }
    Conn plain(path("plain.db"), nullptr);
    EXPECT_EQ(plain.scalar("SELECT count(*) FROM p"), 1);
}

// A keyed connection opened and closed with the wrong key while the writer is still running changes nothing either.
TEST_F(CryptVfs, WrongKeyBesideALiveWriter)
{
    Conn writer(path(), kKey);
    createKeyed(writer, 3, 10);
    {
        Conn wrong(path(), kOtherKey);
        int rc = 0;
        wrong.scalar("SELECT count(*) FROM t", &rc);
        EXPECT_EQ(rc, SQLITE_NOTADB);
    }
    writer.insertTxn(4, 10);
    Conn reader(path(), kKey, SQLITE_OPEN_READONLY);
    EXPECT_EQ(reader.scalar("SELECT count(*) FROM t"), 40);
}

TEST_F(CryptVfs, DamagedPageIsCorruptAndLogged)
{
    {
        Conn c(path(), kKey);
        createKeyed(c, 3, 30);
        ASSERT_EQ(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
    }
    ASSERT_GT(QFileInfo(path()).size(), 3 * 4096);
    flipByte(path(), 2 * 4096 + 100);  // page 3
    takeLog();
    Conn c(path(), kKey);
    int rc = 0;
    c.scalar("SELECT sum(length(body)) FROM t", &rc);
    EXPECT_EQ(rc, SQLITE_CORRUPT);
    const std::vector<std::string> log = takeLog();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.front().find("page 3 of "), std::string::npos) << log.front();
    EXPECT_NE(log.front().find(path().toStdString()), std::string::npos) << log.front();
    EXPECT_EQ(log.front().find(kKey), std::string::npos);
}

// At recovery a frame whose page fails authentication ends the WAL: the transactions from that frame on are lost,
// the earlier ones stay, and the log says which file, frame and page. Once the WAL index holds a frame, a reader
// that needs its page gets 11.
TEST_F(CryptVfs, DamagedWalFrameEndsTheLogAndIsLogged)
{
    Conn writer(path("live.db"), kKey);
    ASSERT_NO_FATAL_FAILURE(counterCommits(writer, 40));

    const QString crashed = path("crashed.db");
    copyCrashImage(path("live.db"), crashed);
    flipByte(crashed + "-wal", kWalHeaderSize + 2 * kFrameSize + 24 + 100);  // the page of frame 3
    takeLog();
    {
        Conn c(crashed, kKey);
        int rc = 0;
        EXPECT_EQ(c.scalar("SELECT n FROM c", &rc), 2);
        EXPECT_EQ(rc, SQLITE_OK);
        EXPECT_EQ(c.text("PRAGMA integrity_check"), "ok");
    }
    const std::vector<std::string> log = takeLog();
    const std::string expected = "frame 3 (page 2) of " + (crashed + "-wal").toStdString() + " fails authentication: the WAL ends here";
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [&](const std::string& line) { return line.find(expected) != std::string::npos; }),
              log.end())
        << "log: " << (log.empty() ? std::string("(empty)") : log.front());

    flipByte(path("live.db-wal"), kWalHeaderSize + 39 * kFrameSize + 24 + 100);  // the page of frame 40
    Conn reader(path("live.db"), kKey, SQLITE_OPEN_READONLY);
    int rc = 0;
    reader.scalar("SELECT n FROM c", &rc);
    EXPECT_EQ(rc, SQLITE_CORRUPT);
    const std::vector<std::string> readerLog = takeLog();
    ASSERT_FALSE(readerLog.empty());
    EXPECT_NE(readerLog.front().find("page 2 in frame 40 of "), std::string::npos) << readerLog.front();
}

// SQLite ends the log silently at a frame whose header does not fit (commit size, salts, checksums): damage there
// loses every later transaction, so recovery looks past it and says so when a later frame of the log still
// authenticates. The transactions before the damaged frame stay.
TEST_F(CryptVfs, DamagedWalFrameHeaderIsLoggedAsDamage)
{
    Conn writer(path("live.db"), kKey);
    ASSERT_NO_FATAL_FAILURE(counterCommits(writer, 10));

    const struct {
        const char* field;
        int offset;
    } fields[] = {{"commit size", 4}, {"salt 1", 8}, {"salt 2", 12}, {"checksum 1", 16}, {"checksum 2", 20}};
    for (const auto& field : fields) {
        SCOPED_TRACE(field.field);
        const QString crashed = path("crashed.db");
        copyCrashImage(path("live.db"), crashed);
        flipByte(crashed + "-wal", kWalHeaderSize + 2 * kFrameSize + field.offset);  // the header of frame 3
        takeLog();
        {
            Conn c(crashed, kKey);
            int rc = 0;
            EXPECT_EQ(c.scalar("SELECT n FROM c", &rc), 2);
            EXPECT_EQ(rc, SQLITE_OK);
        }
        const std::vector<std::string> log = takeLog();
        const std::string expected = "frame 3 (page 2) of " + (crashed + "-wal").toStdString() + " has a damaged header";
        EXPECT_NE(std::find_if(log.begin(), log.end(),
                               [&](const std::string& line) { return line.find(expected) != std::string::npos; }),
                  log.end())
            << "log: " << (log.empty() ? std::string("(empty)") : log.front());
    }
}

// A log that ends where a crash or an older log ends it is no damage: recovery logs nothing. The WAL is restarted
// over frames of an older log; each crash image keeps the first k frames of the newer log, and after them either
// the older log's frames, or the next frame's header over the older page (a crash between the two writes).
TEST_F(CryptVfs, WalEndedByACrashIsNotLogged)
{
    Conn writer(path("live.db"), kKey);
    writer.indexPragmas();
    ASSERT_EQ(writer.exec("CREATE TABLE c(n INTEGER); INSERT INTO c VALUES (0)"), SQLITE_OK);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(writer.exec("UPDATE c SET n = n + 1"), SQLITE_OK);
    const QByteArray older = kr::test::readFile(path("live.db-wal"));
    ASSERT_EQ(writer.exec("PRAGMA wal_checkpoint(RESTART)"), SQLITE_OK);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(writer.exec("UPDATE c SET n = n + 100"), SQLITE_OK);
    const QByteArray newer = kr::test::readFile(path("live.db-wal"));
    ASSERT_GE(older.size(), kWalHeaderSize + 11 * kFrameSize);
    ASSERT_GE(newer.size(), kWalHeaderSize + 4 * kFrameSize);

    for (const bool headerOverOlderPage : {false, true}) {
        for (int frames = 0; frames < 4; ++frames) {
            SCOPED_TRACE(std::to_string(frames) + (headerOverOlderPage ? " frames, then a header alone" : " frames"));
            const QString crashed = path("crashed.db");
            copyCrashImage(path("live.db"), crashed);
            const qint64 cut = kWalHeaderSize + qint64(frames) * kFrameSize;
            QByteArray image = newer.left(cut) + older.mid(cut);
            if (headerOverOlderPage)
                image.replace(cut, 24, newer.mid(cut, 24));
            QFile f(crashed + "-wal");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(f.write(image), image.size());
            f.close();
            takeLog();
            {
                Conn c(crashed, kKey);
                EXPECT_EQ(c.scalar("SELECT n FROM c"), 10 + 100 * frames);
                EXPECT_EQ(c.text("PRAGMA integrity_check"), "ok");
            }
            const std::vector<std::string> log = takeLog();
            EXPECT_TRUE(log.empty()) << log.front();
        }
    }
}

// Every stored page has a nonce of its own: over rewrites of the same pages, a transaction that spills and then
// rewrites its frames, checkpoints of each kind, WAL restarts, VACUUM and two writers, no nonce is ever found with
// two different stored pages (a page copied unchanged by a checkpoint keeps its nonce). Crash images taken after
// the spilled transaction and at the end recover every committed row.
TEST_F(CryptVfs, NoNonceServesTwoPages)
{
    std::map<QByteArray, QByteArray> seen;  // nonce -> hash of the stored page
    int stored = 0;
    const auto scan = [&](const char* step) {
        SCOPED_TRACE(step);
        const auto note = [&](const QByteArray& page) {
            const QByteArray nonce = page.mid(kPageSize - 40, 24);
            const QByteArray hash = QCryptographicHash::hash(page, QCryptographicHash::Sha256);
            const auto [it, added] = seen.emplace(nonce, hash);
            EXPECT_EQ(it->second, hash) << "nonce " << nonce.toHex().toStdString() << " serves two pages";
            stored += added ? 1 : 0;
        };
        const QByteArray db = kr::test::readFile(path());
        for (qint64 off = 0; off + kPageSize <= db.size(); off += kPageSize)
            note(db.mid(off, kPageSize));
        const QByteArray wal = kr::test::readFile(path() + "-wal");
        for (qint64 off = kWalHeaderSize; off + kFrameSize <= wal.size(); off += kFrameSize)
            note(wal.mid(off + 24, kPageSize));
    };

    Conn a(path(), kKey);
    createKeyed(a, 4, 100);
    scan("created");
    Conn b(path(), kKey);
    b.indexPragmas();
    b.insertTxn(5, 50);
    scan("second writer");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(a.exec("UPDATE t SET body = body || 'u' WHERE txn = 1"), SQLITE_OK);
    scan("rewrites");
    ASSERT_EQ(a.exec("PRAGMA wal_checkpoint(PASSIVE)"), SQLITE_OK);
    scan("passive checkpoint");
    // With a cache of 10 pages the transaction spills its pages into the WAL, and the second update rewrites them in
    // place: SQLite then writes new checksums into the headers of those frames at commit.
    ASSERT_EQ(a.exec("PRAGMA cache_size=10; BEGIN; UPDATE t SET body = body || 'v'; UPDATE t SET body = body || 'w';"
                     "COMMIT; PRAGMA cache_size=8192"),
              SQLITE_OK);
    scan("spilled transaction");
    {
        // Recovery must accept the frames whose checksums were rewritten.
        copyCrashImage(path(), path("spilled.db"));
        Conn c(path("spilled.db"), kKey);
        EXPECT_EQ(c.scalar("SELECT count(*) FROM t WHERE body LIKE '%vw'"), 450);
        EXPECT_EQ(c.text("PRAGMA integrity_check"), "ok");
    }
    ASSERT_EQ(a.exec("PRAGMA wal_checkpoint(RESTART)"), SQLITE_OK);
    b.insertTxn(6, 50);  // the WAL starts again from its first frame
    scan("restarted WAL");
    ASSERT_EQ(b.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
    scan("truncating checkpoint");
    ASSERT_EQ(a.exec("VACUUM"), SQLITE_OK) << sqlite3_errmsg(a.db());
    scan("VACUUM");
    for (int t = 7; t <= 10; ++t)
        (t % 2 ? a : b).insertTxn(t, 20);
    scan("alternating writers");
    EXPECT_GT(stored, 100);

    copyCrashImage(path(), path("crashed.db"));
    Conn c(path("crashed.db"), kKey);
    EXPECT_EQ(c.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(c.scalar("SELECT count(*) FROM t"), 580);
    EXPECT_EQ(c.scalar("SELECT count(*) FROM t WHERE body LIKE '%vw'"), 450);
}

TEST_F(CryptVfs, TwoCreatorsOfOneFileAgreeOnTheSalt)
{
    Conn a(path(), kKey);
    Conn b(path(), kKey);
    a.indexPragmas();
    ASSERT_EQ(a.exec("CREATE TABLE t(txn INTEGER, i INTEGER, body TEXT)"), SQLITE_OK);
    b.indexPragmas();
    b.insertTxn(1, 5);
    a.insertTxn(2, 5);
    EXPECT_EQ(b.scalar("SELECT count(*) FROM t"), 10);
    a.close();
    b.close();
    Conn c(path(), kKey);
    EXPECT_EQ(c.scalar("SELECT count(*) FROM t"), 10);
    EXPECT_EQ(c.text("PRAGMA integrity_check"), "ok");
}

// What would put plaintext into other files is refused on a keyed database, through any schema name.
TEST_F(CryptVfs, KeyedDatabaseRefusesPlaintextFiles)
{
    Conn c(path(), kKey);
    createKeyed(c, 1, 5);
    const std::string plain = path("plain.db").toStdString();
    const std::string statements[] = {
        "PRAGMA temp_store=FILE",        "PRAGMA temp_store=1",           "PRAGMA temp.temp_store=FILE",
        "PRAGMA main.temp_store=0",      "PRAGMA journal_mode=DELETE",    "PRAGMA journal_mode=TRUNCATE",
        "PRAGMA journal_mode=PERSIST",   "ATTACH '" + plain + "' AS p",   "ATTACH '" + plain + "' || '' AS p",
        "VACUUM INTO '" + plain + "'",
    };
    for (const std::string& sql : statements) {
        SCOPED_TRACE(sql);
        EXPECT_NE(c.exec(sql.c_str()), SQLITE_OK);
    }
    EXPECT_FALSE(QFile::exists(path("plain.db")));
    EXPECT_EQ(c.text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(c.scalar("PRAGMA temp_store"), 2);
    // A sort, a temporary table and an in-memory database stay in memory and work.
    EXPECT_EQ(c.exec("CREATE TEMP TABLE tt AS SELECT * FROM t ORDER BY body DESC"), SQLITE_OK);
    EXPECT_EQ(c.exec("ATTACH ':memory:' AS m; CREATE TABLE m.x AS SELECT * FROM t; DETACH m"), SQLITE_OK);
    EXPECT_EQ(c.scalar("SELECT count(*) FROM tt"), 5);
    // VACUUM rebuilds the file through a temporary database in memory and keeps the reserved bytes.
    EXPECT_EQ(c.exec("VACUUM"), SQLITE_OK) << sqlite3_errmsg(c.db());
    c.close();
    Conn again(path(), kKey);
    EXPECT_EQ(again.scalar("SELECT count(*) FROM t"), 5);
    EXPECT_EQ(again.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(quint8(kr::test::readFile(path())[20]), kr::crypt::kReservedBytes);
}

// Without a key the shim changes nothing: the file is a plain SQLite database either way round.
TEST_F(CryptVfs, PlainDatabasesPassThrough)
{
    {
        Conn c(path("a.db"), nullptr);
        ASSERT_EQ(c.exec("PRAGMA journal_mode=DELETE; CREATE TABLE p(x TEXT)"), SQLITE_OK);
        ASSERT_EQ(c.exec("BEGIN; INSERT INTO p VALUES ('CANARYWORD'); COMMIT"), SQLITE_OK);
        EXPECT_EQ(c.scalar("PRAGMA mmap_size=1048576"), 1048576);
        EXPECT_EQ(c.scalar("SELECT count(*) FROM p"), 1);
    }
    EXPECT_TRUE(kr::test::readFile(path("a.db")).startsWith("SQLite format 3"));
    EXPECT_TRUE(kr::test::readFile(path("a.db")).contains(kCanary));
    {
        Conn viaDefault(path("a.db"), nullptr, SQLITE_OPEN_READWRITE, nullptr);
        EXPECT_EQ(viaDefault.scalar("SELECT count(*) FROM p"), 1);
        ASSERT_EQ(viaDefault.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; INSERT INTO p VALUES ('b')"),
                  SQLITE_OK);
        // Its WAL is read through the shim by a second connection.
        Conn viaShim(path("a.db"), nullptr);
        EXPECT_EQ(viaShim.scalar("SELECT count(*) FROM p"), 2);
    }
    EXPECT_TRUE(takeLog().empty());
}

// A read-only connection keeps reading consistent data while the writer commits and checkpoints.
TEST_F(CryptVfs, ReaderWhileWriterCheckpoints)
{
    Conn writer(path(), kKey);
    writer.indexPragmas();
    ASSERT_EQ(writer.exec("CREATE TABLE b(v INTEGER)"), SQLITE_OK);

    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::atomic<int> reads{0};
    std::string failure;  // written by the reader before it sets `failed`, read after the join
    std::thread reader([&] {
        Conn r(path(), kKey, SQLITE_OPEN_READONLY);
        while (!done.load() || reads.load() == 0) {
            int rc1 = 0, rc2 = 0;
            r.exec("BEGIN");
            const long long sum = r.scalar("SELECT coalesce(sum(v), 0) FROM b", &rc1);
            const long long count = r.scalar("SELECT count(*) FROM b", &rc2);
            r.exec("COMMIT");
            if (rc1 != SQLITE_OK || rc2 != SQLITE_OK || sum != 0 || count % 2 != 0) {
                failure = "rc " + std::to_string(rc1) + "/" + std::to_string(rc2) + " sum " + std::to_string(sum) +
                          " count " + std::to_string(count);
                failed = true;
                return;
            }
            ++reads;
        }
    });
    int writeRc = SQLITE_OK;
    for (int i = 1; i <= 300 && writeRc == SQLITE_OK && !failed.load(); ++i) {
        const std::string sql = "BEGIN; INSERT INTO b VALUES (" + std::to_string(i) + "); INSERT INTO b VALUES (" +
                                std::to_string(-i) + "); COMMIT";
        writeRc = writer.exec(sql.c_str());
        if (writeRc == SQLITE_OK && i % 25 == 0)
            writeRc = writer.exec(i % 100 == 0 ? "PRAGMA wal_checkpoint(RESTART)" : "PRAGMA wal_checkpoint(PASSIVE)");
    }
    done = true;
    reader.join();
    EXPECT_EQ(writeRc, SQLITE_OK) << sqlite3_errmsg(writer.db());
    EXPECT_EQ(failure, "");
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(writer.scalar("SELECT count(*) FROM b"), 600);
}

// Connections on several threads at once, to files another process made with a key the user set: each file's keys
// are derived once here and shared, and every connection reads the rows.
TEST_F(CryptVfs, ConnectionsOnManyThreadsShareDerivedKeys)
{
    for (const char* name : {"a.db", "b.db"}) {
        QProcess writer;
        writer.start(kr::test::binPath("crypt_writer"), {path(name), QString::fromLatin1(kUserKey), "10"});
        ASSERT_TRUE(writer.waitForStarted(30000));
        while (!writer.canReadLine())
            ASSERT_TRUE(writer.waitForReadyRead(60000)) << writer.readAllStandardError().toStdString();
        writer.kill();
        ASSERT_TRUE(writer.waitForFinished(30000));
    }
    std::atomic<int> readers{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            Conn c(path(i % 2 ? "a.db" : "b.db"), kUserKey, SQLITE_OPEN_READONLY);
            if (c.scalar("SELECT count(*) FROM t") >= 10)
                ++readers;
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(readers.load(), 6);
}

// A writer process killed at random moments leaves every committed transaction whole and nothing of the one it was
// writing, and its recovery logs no damage; a connection with the wrong key opened and closed after each crash loses
// nothing.
TEST_F(CryptVfs, WriterKilledMidTransactionKeepsCommittedRows)
{
    constexpr int kRuns = 25;
    constexpr int kRowsPerTxn = 15;
    QRandomGenerator rng(20261213);
    long long lastReported = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        QProcess child;
        child.start(kr::test::binPath("crypt_writer"),
                    {path(), QString::fromLatin1(kKey), QString::number(kRowsPerTxn)});
        ASSERT_TRUE(child.waitForStarted(30000));
        const int commitsToSee = 1 + int(rng.bounded(12));
        int seen = 0;
        while (seen < commitsToSee) {
            if (!child.canReadLine()) {
                ASSERT_TRUE(child.waitForReadyRead(60000)) << child.readAllStandardError().toStdString();
            }
            while (child.canReadLine()) {
                lastReported = child.readLine().trimmed().toLongLong();
                ++seen;
            }
        }
        QThread::usleep(rng.bounded(3000));  // lands the kill anywhere in the next transaction
        child.kill();
        ASSERT_TRUE(child.waitForFinished(30000));
        while (child.canReadLine())
            lastReported = child.readLine().trimmed().toLongLong();

        {
            Conn wrong(path(), kOtherKey);
            int rc = 0;
            wrong.scalar("SELECT count(*) FROM t", &rc);
            ASSERT_EQ(rc, SQLITE_NOTADB);
        }
        Conn c(path(), kKey);
        ASSERT_EQ(c.text("PRAGMA integrity_check"), "ok");
        // A crash is no damage: recovery logs nothing about the WAL.
        for (const std::string& line : takeLog())
            ASSERT_EQ(line.find("the WAL ends here"), std::string::npos) << line;
        std::map<long long, long long> rowsByTxn;
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(c.db(), "SELECT txn, count(*) FROM t GROUP BY txn", -1, &st, nullptr), SQLITE_OK);
        while (sqlite3_step(st) == SQLITE_ROW)
            rowsByTxn[sqlite3_column_int64(st, 0)] = sqlite3_column_int64(st, 1);
        sqlite3_finalize(st);
        for (long long t = 1; t <= lastReported; ++t) {
            ASSERT_EQ(rowsByTxn[t], kRowsPerTxn) << "committed transaction " << t;
        }
        for (const auto& [t, n] : rowsByTxn) {
            ASSERT_EQ(n, kRowsPerTxn) << "transaction " << t << " is partial";
            // The commit may have been on disk before its line was printed.
            ASSERT_LE(t, lastReported + 1);
        }
        lastReported = rowsByTxn.empty() ? 0 : rowsByTxn.rbegin()->first;
    }
    EXPECT_FALSE(kr::test::readFile(path()).contains(kCanary));
    EXPECT_FALSE(kr::test::readFile(path() + "-wal").contains(kCanary));
}

// Through the database layer: the key given at open, the index preset, and the layer's exception for a wrong key.
TEST_F(CryptVfs, ThroughTheDatabaseLayer)
{
    const QByteArray file = path().toUtf8();
    {
        CppSQLite3DB db;
        db.open(file, false, QByteArray(kKey));
        db.setJournalMode(CppSQLite3DB::kPresetIndex);
        db.execDML("CREATE TABLE files(crc INTEGER PRIMARY KEY, path TEXT)");
        db.execDML("INSERT INTO files VALUES (1, 'C:\\CANARYWORD.txt')");
        std::unique_ptr<CppSQLite3DB> copy = db.openCopy();
        EXPECT_EQ(copy->execQuery("SELECT count(*) FROM files").int64Value(0), 1);
    }
    EXPECT_FALSE(kr::test::readFile(path()).contains(kCanary));
    for (const QByteArray& key : {QByteArray(), QByteArray(kOtherKey)}) {
        SCOPED_TRACE(key.constData());
        CppSQLite3DB db;
        db.open(file, true, key);
        try {
            db.setJournalMode(CppSQLite3DB::kPresetIndex);
            db.execQuery("SELECT count(*) FROM files");
            ADD_FAILURE() << "no exception";
        } catch (const CppSQLite3Exception& e) {
            EXPECT_EQ(e.code(), SQLITE_NOTADB);
        }
    }
    CppSQLite3DB db;
    db.open(file, true, QByteArray(kKey));
    db.setJournalMode(CppSQLite3DB::kPresetIndex);
    EXPECT_STREQ(db.execQuery("SELECT path FROM files").textValue(0), "C:\\CANARYWORD.txt");
}

// Whether this process has a writable memory mapping that the kernel leaves out of core dumps. (Without
// sanitizers nothing but secure allocations makes one; a sanitizer's shadow memory is one too.)
bool hasWritableDontDumpMapping()
{
    for (const QByteArray& line : kr::test::readFile(QStringLiteral("/proc/self/smaps")).split('\n')) {
        const QByteArray flags = line + ' ';
        if (line.startsWith("VmFlags:") && flags.contains(" wr ") && flags.contains(" dd "))
            return true;
    }
    return false;
}

// The key and the keys derived from it live in memory that core dumps leave out.
TEST_F(CryptVfs, KeyMaterialIsLeftOutOfCoreDumps)
{
    Conn c(path(), kKey);
    createKeyed(c, 1, 5);
    EXPECT_TRUE(hasWritableDontDumpMapping());
}

// What a core dump of process `pid` would hold: every writable mapping but those the kernel leaves out of core dumps.
QByteArray coreImage(qint64 pid)
{
    QByteArray image;
    QFile mem(QStringLiteral("/proc/%1/mem").arg(pid));
    if (!mem.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return image;
    const QList<QByteArray> lines = kr::test::readFile(QStringLiteral("/proc/%1/smaps").arg(pid)).split('\n');
    quint64 start = 0, end = 0;
    bool writable = false;
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 2 && fields[0].contains('-') && fields[1].size() == 4) {
            const QList<QByteArray> range = fields[0].split('-');
            start = range[0].toULongLong(nullptr, 16);
            end = range[1].toULongLong(nullptr, 16);
            writable = fields[1][1] == 'w' && !line.contains("[vvar]") && !line.contains("[vsyscall]");
        } else if (line.startsWith("VmFlags:") && writable && !(line + ' ').contains(" dd ") &&
                   end - start <= (quint64(1) << 30)) {
            if (mem.seek(qint64(start)))
                image += mem.read(qint64(end - start));
        }
    }
    return image;
}

// A program that holds an index open through the database layer, its key given once and wiped by the program,
// keeps no trace of the key in what a core dump would show: not the key, its digest, the Argon2id output nor the
// file's keys, though the connection and a copy of it are still open.
TEST_F(CryptVfs, KeyLeavesNoTraceInACoreImage)
{
    unsigned char random[24];
    randombytes_buf(random, sizeof random);
    const QByteArray key = QByteArray(reinterpret_cast<const char*>(random), sizeof random).toHex();
    QProcess child;
    child.start(kr::test::binPath("crypt_keyholder"), {path()});
    ASSERT_TRUE(child.waitForStarted(30000));
    child.write(key + "\n");
    while (!child.canReadLine())
        ASSERT_TRUE(child.waitForReadyRead(120000)) << child.readAllStandardError().toStdString();
    ASSERT_EQ(child.readLine().trimmed(), "ready");
    const QByteArray image = coreImage(child.processId());
    child.closeWriteChannel();
    ASSERT_TRUE(child.waitForFinished(30000));
    EXPECT_EQ(child.exitCode(), 0);

    ASSERT_TRUE(image.contains(path().toUtf8())) << "the image does not show the program's memory";
    const QByteArray file = kr::test::readFile(path());
    ASSERT_GE(file.size(), 4096);
    const FormatKeys k = formatKeys(key.toStdString(), reinterpret_cast<const unsigned char*>(file.constData()));
    const auto asBytes = [](const unsigned char* p) { return QByteArray(reinterpret_cast<const char*>(p), 32); };
    const struct {
        const char* name;
        QByteArray secret;
    } secrets[] = {{"the key", key},
                   {"the key's digest", asBytes(k.digest)},
                   {"the Argon2id output", asBytes(k.master)},
                   {"the page key", asBytes(k.page)},
                   {"the mask key", asBytes(k.mask)}};
    for (const auto& secret : secrets) {
        // Any 16 bytes of it would be a trace.
        EXPECT_FALSE(image.contains(secret.secret.left(16))) << secret.name;
        EXPECT_FALSE(image.contains(secret.secret.right(16))) << secret.name;
    }
}

}  // namespace
