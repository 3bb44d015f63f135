// config.db: the settings store shared by the service, the window and the network-drive helper. One row per
// indexed file extension (IndexStat: state, file count, index rule as XML) and a key/value table (Setting).
//
// Each process keeps one CConfigDB (openConfigDb): a read-only connection plus in-memory caches of both tables.
// Reads use the caches or the read-only connection; every write opens a short-lived read-write connection, runs
// one statement, closes it and refreshes the cache. Every value (key, extension, path, rule text) reaches SQLite
// as a bound parameter (or, in the one look-up by key, quoted with its quotes doubled), so an apostrophe is
// stored and read back as it stands.
//
// Updates of IndexStat between processes are serialised by the config lock (common/settings/configlock.h), which the
// callers take around setExtTotal, setExtStat and setExtRule; the accessors never take it.
//
// Thread rules: every accessor may be called from any thread. The caches are guarded by m_cacheLock, the shared
// connection by m_connMutex (taken before m_cacheLock where both are held).
#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "common/db/cppsqlite3db.h"

namespace kr {

// Fixed setting keys, shared by all programs.
inline constexpr char kSettingBuildNo[] = "BuildNo";
inline constexpr char kSettingIndexPath[] = "IndexPath";
inline constexpr char kSettingIndexPathHide[] = "IndexPathHide";
inline constexpr char kSettingExtChanged[] = "ExtChanged";
// Values of ExtChanged: nothing pending; a change to apply (what the window and the service write); a change the
// consistency pass has taken up and not yet finished (a pass that ends leaves it to the next one).
inline constexpr char kExtChangedNone[] = "0";
inline constexpr char kExtChangedPending[] = "1";
inline constexpr char kExtChangedApplying[] = "2";
inline constexpr char kSettingIndexUpdateSchedule[] = "IndexUpdateSchedule";
inline constexpr char kSettingWrapMode[] = "WrapMode";
inline constexpr char kSettingMatchType[] = "MatchType";
inline constexpr char kSettingLanguage[] = "Language";
// The code page of 8-bit text files (an ICU converter name); missing means "windows-1252"
// (common/documents/textencoding.h).
inline constexpr char kSettingLegacyCodePage[] = "LegacyCodePage";
// The key of the index databases; missing means the built-in default (common/db/dbkey.h).
inline constexpr char kSettingIndexDbKey[] = "IndexDbKey";

// Build number of the settings layout.
inline constexpr int kConfigBuildNo = 394;

// Extension states of IndexStat.stat.
enum ExtStat { ExtNew = 1, ExtChangedByUser = 3, ExtEnumerated = 4, ExtDisabled = 5 };

}  // namespace kr

class CConfigDB {
public:
    // Opens config.db at `path` (native path), making or upgrading it first:
    //  - a missing file, a file that is not an SQLite database, a corrupt one or one without the IndexStat and
    //    Setting tables is created anew with the defaults (11 extensions, each with the default rule; BuildNo 394,
    //    IndexPath = `appDir`, ExtChanged 0, IndexUpdateSchedule 4, WrapMode 1). A new file is built beside the
    //    old one and moved into place, so a reader never sees half a file;
    //  - a file whose BuildNo is not 394 is upgraded in one transaction (rule column, missing keys, the ".wps",
    //    ".et", ".dps" rows, BuildNo); two programs upgrading at once take turns;
    //  - any other failure (busy, read-only folder, an upgrade that fails) keeps the file and its settings.
    // Then opens the shared read-only connection and fills the caches. Never throws; isOpen() tells the outcome.
    CConfigDB(const QString& path, const QString& appDir);
    CConfigDB(const CConfigDB&) = delete;
    CConfigDB& operator=(const CConfigDB&) = delete;

    bool isOpen() const;
    const QString& path() const { return m_path; }

    // Refills the caches from the shared connection. False on a database error (the caches are then empty or
    // partly filled).
    bool reload();

    // "SELECT value FROM Setting WHERE key=..." on the shared connection (not the cache): true with `value` set
    // (NULL gives ""), false with `value` unchanged when there is no row or on a database error.
    bool getSetting(const QString& key, QString& value);
    // Inserts the key or updates its value (also when another program inserted it since the last reload), then
    // updates the cache. False on a database error, the cache unchanged.
    bool setSetting(const QString& key, const QString& value);
    // Deletes the key's row; true when no such row is left (also when there was none). False on a database error.
    bool removeSetting(const QString& key);
    // Sets `key` to `value` only when the file holds `expected` for it, in one statement, so no write of another
    // program can fall between the look and the change. True when it was changed (the cache follows); false when
    // the key held something else, was missing, or on a database error.
    bool compareAndSetSetting(const QString& key, const QString& expected, const QString& value);
    // The cached value of `key`; `fallback` when the cache has no such key.
    QString cachedSetting(const QString& key, const QString& fallback = QString()) const;

    // Appends the extensions in id order (descending when asked), all of them or only those whose state is not 5.
    // Reads the file through the shared connection. Throws CppSQLite3Exception on a database error (for instance
    // 1000 "Database not open" when the file could not be opened).
    void getExtList(QStringList& list, bool descending, bool all);
    // The cached rule text of the extension; "" when it has none. A look-up never adds to the cache.
    QString getExtRule(const QString& ext) const;
    // The cached total / state of the extension; 0 when it has none.
    int getExtTotal(const QString& ext) const;
    int getExtStat(const QString& ext) const;
    // The extensions as last cached, in id order.
    QStringList extensions() const;
    // Sum of all cached totals.
    int getTotalCount() const;

    // IndexStat writers: one statement on a short-lived read-write connection, then reload(). Errors are
    // swallowed (the cache is then not reloaded). Callers that update IndexStat hold the config lock.
    // setExtStat and setExtRule return true when the row of `ext` was written; false on a database error (busy,
    // read-only, damaged, no file) or when there is no such row.
    bool setExtStat(const QString& ext, int stat);
    void setExtTotal(const QString& ext, int total);
    bool setExtRule(const QString& ext, const QString& ruleXml);
    // Adds a row for `ext` (state 1, total 0, no rule) unless the cached list holds it already (case-sensitive).
    // True when the row exists afterwards (added now, cached already, or inserted meanwhile by another program);
    // false on a database error.
    bool addExt(const QString& ext);

private:
    enum class OpenResult { Ok, Missing, Damaged, Failed };

    // REQUIRES m_connMutex for all three.
    OpenResult openShared();
    OpenResult upgrade();
    bool create();
    // Runs one IndexStat statement, binding the text or the number (when given), then the extension; the number
    // of rows it changed, or -1 on a database error.
    int writeExt(const char* sql, const QString& ext, const QString* text, std::optional<int> number);
    std::unique_ptr<CppSQLite3DB> openWriter() const;

    const QString m_path;
    const QString m_appDir;

    mutable QMutex m_connMutex;
    CppSQLite3DB m_db;  // read-only; guarded by m_connMutex

    mutable std::shared_mutex m_cacheLock;
    QStringList m_extList;                 // guarded by m_cacheLock
    QHash<QString, int> m_extTotal;        // guarded by m_cacheLock
    QHash<QString, int> m_extStat;         // guarded by m_cacheLock
    QHash<QString, QString> m_extRule;     // guarded by m_cacheLock
    QHash<QString, QString> m_settings;    // guarded by m_cacheLock
};

namespace kr {

// The process's settings store. Opens <appDataDir>/config.db and creates the config lock; a second call does
// nothing. Called by every program's entry before any other access. `path` overrides the file (tests).
void openConfigDb(const QString& path = QString());
// The process's CConfigDB, null before openConfigDb.
CConfigDB* configDb();

// Accessors of the process's CConfigDB (see CConfigDB). Before openConfigDb: reads give false / "" / 0 and writes
// do nothing (those with a result give false), except getExtList, which throws 1000 "Database not open".
bool getSetting(const QString& key, QString& value);
bool setSetting(const QString& key, const QString& value);
bool removeSetting(const QString& key);
bool compareAndSetSetting(const QString& key, const QString& expected, const QString& value);
void getExtList(QStringList& list, bool descending, bool all);
QString getExtRule(const QString& ext);
int getExtTotal(const QString& ext);
int getExtStat(const QString& ext);
int getTotalCount();
bool setExtStat(const QString& ext, int stat);
void setExtTotal(const QString& ext, int total);
bool setExtRule(const QString& ext, const QString& ruleXml);
bool addExt(const QString& ext);

}  // namespace kr
