// Only ciphertext leaves a keyed connection: a VFS beneath the encryption shim sees every byte written to any file
// (database, WAL, journals, temporary files) while the database goes through work that makes SQLite reach for
// temporary storage, and through the statements that would write plain files. A plain database doing the same
// work shows that the spy does see plaintext, in temporary files too, when it is there.
#include "common/db/cryptvfs.h"

#include "support/lowervfs.h"
#include "support/testutil.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QFile>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

const char kKey[] = "k0R!v";
const char kCanary[] = "CANARYWORD";
constexpr int kTemporaryFiles =
    SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL;

struct Leak {
    std::string file;
    int openFlags;
};
std::vector<Leak> g_leaks;  // writes that carried the canary; the tests run on one thread

const bool g_registered = [] {
    kr::test::installLowerVfs().written = [](const char* name, int flags, const void* data, int n, sqlite3_int64) {
        if (std::string_view(static_cast<const char*>(data), std::size_t(n)).find(kCanary) != std::string_view::npos)
            g_leaks.push_back({name ? name : "(unnamed temporary file)", flags});
    };
    return kr::crypt::vfsName() != nullptr;
}();

struct Step {
    std::string sql;
    bool refusedWhenKeyed;
};

// Work that needs temporary storage (large sorts, an index build, a temporary table, a statement journal, VACUUM)
// with a page cache too small to hold it, each time also after an attempt to move temporary storage to files, and
// the statements that would copy the database into a plain file.
std::vector<Step> steps(const QString& folder)
{
    const std::string plain = (folder + "/plain.db").toStdString();
    const std::string into = (folder + "/into.db").toStdString();
    const std::vector<std::string> temporaryWork = {
        "SELECT count(*) FROM (SELECT body FROM t ORDER BY substr(body, 12) DESC)",
        "CREATE INDEX IF NOT EXISTS t_body ON t(substr(body, 12))",
        "CREATE TEMP TABLE IF NOT EXISTS tt AS SELECT * FROM t",
        "BEGIN; INSERT INTO t(body) VALUES ('CANARYWORD more'); UPDATE t SET u = u + 100000 WHERE i < 2000; COMMIT",
        "VACUUM",
    };
    std::vector<Step> all = {
        {"PRAGMA cache_size=20; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0", false},
        {"CREATE TABLE t(i INTEGER PRIMARY KEY, body TEXT, u INTEGER UNIQUE)", false},
        {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
         "INSERT INTO t SELECT i, 'CANARYWORD ' || (i * 7919 % 3001) || printf('%.*c', 300, 'x'), i FROM n",
         false},
    };
    for (const char* moveTemporaryStorage : {"PRAGMA temp_store=MEMORY", "PRAGMA temp.temp_store=FILE"}) {
        all.push_back({moveTemporaryStorage, std::strstr(moveTemporaryStorage, "FILE") != nullptr});
        for (const std::string& sql : temporaryWork)
            all.push_back({sql, false});
    }
    all.push_back({"PRAGMA wal_checkpoint(TRUNCATE)", false});
    all.push_back({"ATTACH '" + plain + "' AS p", true});
    all.push_back({"CREATE TABLE IF NOT EXISTS p.copy AS SELECT * FROM t", true});
    all.push_back({"VACUUM INTO '" + into + "'", true});
    return all;
}

// Runs the steps on a new database; with a key, the refused ones must fail and the rest succeed.
void runSteps(const QString& folder, const char* key)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((folder + "/C.db").toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              kr::crypt::vfsName()),
              SQLITE_OK);
    if (key)
        kr::crypt::setKey(db, key, int(std::strlen(key)));
    for (const Step& step : steps(folder)) {
        SCOPED_TRACE(step.sql);
        const int rc = sqlite3_exec(db, step.sql.c_str(), nullptr, nullptr, nullptr);
        if (key && step.refusedWhenKeyed)
            EXPECT_NE(rc, SQLITE_OK);
        else
            EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db);
    }
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

TEST(CryptVfsLeak, OnlyCiphertextReachesAnyFile)
{
    ASSERT_TRUE(g_registered);
    kr::crypt::setLogSink([](const char*) {});
    kr::test::TempDir dir;
    g_leaks.clear();
    runSteps(dir.path(), kKey);
    for (const Leak& leak : g_leaks)
        ADD_FAILURE() << "plaintext written to " << leak.file << " (open flags " << std::hex << leak.openFlags << ")";
    EXPECT_FALSE(QFile::exists(dir.file("plain.db")));
    EXPECT_FALSE(QFile::exists(dir.file("into.db")));
    kr::crypt::setLogSink(nullptr);
}

TEST(CryptVfsLeak, SpySeesThePlaintextOfAPlainDatabase)
{
    ASSERT_TRUE(g_registered);
    kr::test::TempDir dir;
    g_leaks.clear();
    runSteps(dir.path(), nullptr);
    bool temporary = false;
    for (const Leak& leak : g_leaks)
        temporary = temporary || (leak.openFlags & kTemporaryFiles);
    EXPECT_TRUE(temporary) << g_leaks.size() << " writes carried the canary, none to a temporary file";
    EXPECT_TRUE(QFile::exists(dir.file("plain.db")));
    EXPECT_TRUE(QFile::exists(dir.file("into.db")));
}

}  // namespace
