/*
 * Keeps the program's settings database: a table of file extensions with their state, count and
 * rule XML, and a key-value Setting table. The constructor opens a shared connection and upgrades
 * an older file in place. It builds a fresh file when the file is missing or is not a settings
 * file, then reloads both tables into in-memory caches guarded by a reader-writer lock. Lookups by
 * key and the extension list read through the shared connection under m_connMutex, while the other
 * getters read the caches. Every write opens its own short-lived writer connection and then
 * updates the cache. The kr:: functions reach one process-wide instance made by openConfigDb.
 */
#include "common/settings/configdb.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <atomic>

#include "common/settings/configlock.h"
#include "common/settings/indexrule.h"
#include "platform/paths.h"

namespace {

// ext is UNIQUE, which lets the INSERT OR IGNORE statements skip extensions already present. New
// rows start with stat 1 and total 0.
const char kCreateIndexStat[] =
    "CREATE TABLE if not exists `IndexStat` ( `id` INTEGER PRIMARY KEY AUTOINCREMENT, `ext` TEXT UNIQUE, "
    "`stat` INTEGER DEFAULT 1 , `total` INTEGER DEFAULT 0, `rule` TEXT);";
const char kCreateSetting[] = "CREATE TABLE if not exists `Setting` ( `key` TEXT UNIQUE, `value` TEXT );";
const char kInsertSetting[] = "INSERT INTO Setting VALUES(?, ?);";
// The extensions of a new file, inserted in this order so that their ids follow it, since
// getExtList sorts by id.
const char* const kDefaultExts[] = {".wps", ".et", ".dps", ".pdf", ".doc", ".ppt",
                                    ".xls", ".docx", ".pptx", ".xlsx", ".txt"};
// Extensions that upgrade() adds to older files; any already present are skipped.
const char* const kUpgradeExts[] = {".wps", ".et", ".dps"};

// SQLite's primary result codes for a damaged database and for a file that is not a database.
const int kSqliteCorrupt = 11;
const int kSqliteNotADb = 26;

QString defaultRuleXml() {
    CIndexRule rule = CIndexRule::defaultRule();
    return CIndexRule::toXml(rule);
}

// A file SQLite cannot read as a database, or whose pages are damaged.
bool isDamage(const CppSQLite3Exception& e) {
    // Extended result codes keep the primary code in the low byte, so 267 (11 plus 256) still
    // counts as damage. Errors raised by the wrapper itself (kLayerError) never count.
    const int primary = e.code() & 0xff;
    return e.code() != CppSQLite3Exception::kLayerError && (primary == kSqliteCorrupt || primary == kSqliteNotADb);
}

// Binds the values in order and runs the statement once.
void execBound(CppSQLite3DB& db, const char* sql, std::initializer_list<QString> values) {
    CppSQLite3Statement st = db.compileStatement(sql);
    int i = 0;
    // SQL parameters are numbered from 1, hence the pre-increment.
    for (const QString& v : values) st.bindText(++i, v);
    st.execDML();
}

// The text of a single-quoted SQL literal of `value` (quotes doubled).
QString sqlLiteral(const QString& value) {
    QString quoted = value;
    // Example: O'Brien becomes 'O''Brien'.
    quoted.replace('\'', QStringLiteral("''"));
    return '\'' + quoted + '\'';
}

// Used on cleanup paths, where a second exception must not escape the first one's handler.
void closeQuietly(CppSQLite3DB& db) {
    try {
        db.close();
    } catch (...) {
    }
}

void rollbackQuietly(CppSQLite3DB& db) {
    try {
        db.execDML("rollback transaction;");
    } catch (...) {
    }
}

}  // namespace

CConfigDB::CConfigDB(const QString& path, const QString& appDir) : m_path(path), m_appDir(appDir) {
    QMutexLocker lock(&m_connMutex);
    // Steps in order: open and upgrade, close, rebuild when the file is Missing or Damaged,
    // reopen. A Failed result, such as a locked or unreadable file, leaves the file untouched, and
    // the last openShared may then leave m_db closed.
    OpenResult result = openShared();
    if (result == OpenResult::Ok) result = upgrade();
    // upgrade() and create() write through their own connections, so the shared one is closed here
    // and reopened below to see their result.
    closeQuietly(m_db);
    if (result == OpenResult::Missing || result == OpenResult::Damaged) create();
    openShared();
    // reload() locks m_connMutex itself, which would deadlock on this non-recursive mutex if it
    // were still held.
    lock.unlock();
    reload();
}

bool CConfigDB::isOpen() const {
    QMutexLocker lock(&m_connMutex);
    return m_db.isOpen();
}

// Missing when there is no regular file at the path. Damaged when SQLite reports damage or the two
// tables are not both there. Failed for any other SQLite error. m_db stays open only on Ok.
CConfigDB::OpenResult CConfigDB::openShared() {
    closeQuietly(m_db);
    if (!QFileInfo(m_path).isFile()) return OpenResult::Missing;
    try {
        m_db.open(m_path.toUtf8(), true);
        m_db.setJournalMode(CppSQLite3DB::kPresetPlain);
        m_db.execDML("PRAGMA journal_mode=MEMORY");
        m_db.execDML("PRAGMA temp_store=MEMORY");
        CppSQLite3Query q = m_db.execQuery(
            "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('IndexStat', 'Setting');");
        // An empty database, or one of something else, is not a settings file.
        if (q.atEnd() || q.intValue(0) != 2) {
            q.finalize();
            closeQuietly(m_db);
            return OpenResult::Damaged;
        }
        return OpenResult::Ok;
    } catch (const CppSQLite3Exception& e) {
        closeQuietly(m_db);
        return isDamage(e) ? OpenResult::Damaged : OpenResult::Failed;
    }
}

// Each write opens this connection and closes it afterwards, so no write connection stays open
// between calls. It throws CppSQLite3Exception on failure, and every caller catches it.
std::unique_ptr<CppSQLite3DB> CConfigDB::openWriter() const {
    auto db = std::make_unique<CppSQLite3DB>();
    db->open(m_path.toUtf8(), false);
    db->setJournalMode(CppSQLite3DB::kPresetPlain);
    db->execDML("PRAGMA journal_mode=MEMORY");
    db->execDML("PRAGMA temp_store=MEMORY");
    return db;
}

// REQUIRES: m_connMutex held, m_db open.
CConfigDB::OpenResult CConfigDB::upgrade() {
    const QString buildNoQuery =
        QStringLiteral("SELECT * FROM Setting WHERE key='%1';").arg(QLatin1String(kr::kSettingBuildNo));
    // Column 1 of the matching Setting row holds the build number. A missing row, or any other
    // number, means the file needs upgrading.
    auto isCurrent = [&](CppSQLite3DB& db) {
        CppSQLite3Query q = db.execQuery(buildNoQuery);
        return !q.atEnd() && QString::fromUtf8(q.textValue(1)).toInt() == kr::kConfigBuildNo;
    };
    try {
        // Checked first on the shared connection, so a file that is already current is never
        // opened for writing.
        if (isCurrent(m_db)) return OpenResult::Ok;
    } catch (const CppSQLite3Exception& e) {
        return isDamage(e) ? OpenResult::Damaged : OpenResult::Failed;
    }
    std::unique_ptr<CppSQLite3DB> db;
    try {
        db = openWriter();
        // One transaction, taken for writing at once: a second program upgrading at the same time waits, then
        // finds the file current.
        db->execDML("begin immediate transaction;");
        // Checked again while holding the write lock, because another program may have finished
        // the upgrade while this one waited.
        if (isCurrent(*db)) {
            db->execDML("commit transaction;");
            return OpenResult::Ok;
        }
        const QString ruleXml = defaultRuleXml();
        bool hasRule = false;
        for (CppSQLite3Query q = db->execQuery("PRAGMA table_info('IndexStat')"); !q.atEnd(); q.advance()) {
            if (q.stringValue(q.fieldIndex("name")).compare("rule", Qt::CaseInsensitive) == 0) hasRule = true;
        }
        if (!hasRule) {
            db->execDML("ALTER TABLE `IndexStat` ADD `rule` TEXT;");
            // Rows that existed before the column get the default rule. A row that already has a
            // rule keeps it.
            execBound(*db, "UPDATE IndexStat SET `rule` = ? WHERE `rule` IS NULL;", {ruleXml});
        }
        // Settings newer builds read. INSERT OR IGNORE keeps any value the file already holds for
        // these keys.
        const struct {
            const char* key;
            const char* value;
        } added[] = {{kr::kSettingExtChanged, "0"}, {kr::kSettingIndexUpdateSchedule, "1"}, {kr::kSettingWrapMode, "1"}};
        for (const auto& a : added) {
            execBound(*db, "INSERT OR IGNORE INTO Setting VALUES(?, ?);", {a.key, a.value});
        }
        for (const char* ext : kUpgradeExts) {
            execBound(*db, "INSERT OR IGNORE INTO IndexStat(ext,rule) VALUES(?, ?);", {ext, ruleXml});
        }
        // The build number is written last, in the same transaction. An upgrade that fails leaves
        // the old number, so the next open tries again.
        execBound(*db, "INSERT INTO Setting VALUES(?, ?) ON CONFLICT(`key`) DO UPDATE SET `value` = excluded.`value`;",
                  {kr::kSettingBuildNo, QString::number(kr::kConfigBuildNo)});
        db->execDML("commit transaction;");
        db->close();
        return OpenResult::Ok;
    } catch (const CppSQLite3Exception& e) {
        // db is null when openWriter itself threw, so there is no transaction to roll back.
        if (db) {
            rollbackQuietly(*db);
            closeQuietly(*db);
        }
        return isDamage(e) ? OpenResult::Damaged : OpenResult::Failed;
    }
}

// REQUIRES: m_connMutex held, m_db closed.
bool CConfigDB::create() {
    // Built under a name of this process and moved into place whole.
    const QString temp = m_path + QStringLiteral(".%1.new").arg(QCoreApplication::applicationPid());
    // The name contains this process's id. A leftover from an earlier process that had the same id
    // is removed first.
    QFile::remove(temp);
    bool built = false;
    {
        CppSQLite3DB db;
        try {
            db.open(temp.toUtf8(), false);
            db.setJournalMode(CppSQLite3DB::kPresetPlain);
            // Full sync, so the new file is complete on disk before it is renamed into place.
            db.execDML("PRAGMA synchronous=FULL");
            db.execDML("PRAGMA journal_mode=MEMORY");
            db.execDML("PRAGMA temp_store=MEMORY");
            db.execDML("begin transaction;");
            db.execDML(kCreateIndexStat);
            for (const char* ext : kDefaultExts) execBound(db, "INSERT INTO IndexStat(ext) VALUES(?);", {ext});
            // The inserts give only ext, so every new row has a NULL rule and gets the default
            // rule here.
            execBound(db, "UPDATE IndexStat SET `rule` = ? WHERE `rule` IS NULL;", {defaultRuleXml()});
            db.execDML(kCreateSetting);
            execBound(db, kInsertSetting, {kr::kSettingBuildNo, QString::number(kr::kConfigBuildNo)});
            execBound(db, kInsertSetting, {kr::kSettingIndexPath, m_appDir});
            execBound(db, kInsertSetting, {kr::kSettingExtChanged, "0"});
            // A new file starts with schedule 4, while an upgraded one keeps its value or gets 1.
            execBound(db, kInsertSetting, {kr::kSettingIndexUpdateSchedule, "4"});
            execBound(db, kInsertSetting, {kr::kSettingWrapMode, "1"});
            db.execDML("commit transaction;");
            db.close();
            built = true;
        } catch (const CppSQLite3Exception&) {
            rollbackQuietly(db);
            closeQuietly(db);
        }
    }
    if (!built) {
        QFile::remove(temp);
        return false;
    }
    // A damaged file is replaced, unless another program has replaced it meanwhile.
    if (QFileInfo::exists(m_path) && openShared() == OpenResult::Damaged) {
        QFile::remove(m_path);
        // A stale journal left beside the removed file could otherwise be taken for the journal of
        // the file moved in.
        QFile::remove(m_path + "-journal");
    }
    // openShared may have reopened the old path. The constructor reopens the connection on
    // whichever file ends up in place.
    closeQuietly(m_db);
    const bool moved = QFile::rename(temp, m_path);  // never replaces a file another program put there
    // When the rename fails, the file another program put there stays, this copy is discarded, and
    // the constructor opens the file that is there.
    if (!moved) QFile::remove(temp);
    return moved;
}

// Reads both tables into locals under m_connMutex, then swaps them into the caches under the
// exclusive cache lock, so cache readers never wait on SQL. On a read error false is returned, and
// the caches get whatever was read before the error.
bool CConfigDB::reload() {
    QStringList list;
    QHash<QString, int> totals, states;
    QHash<QString, QString> rules, settings;
    bool ok = true;
    {
        QMutexLocker lock(&m_connMutex);
        try {
            CppSQLite3Query q = m_db.execQuery("SELECT * FROM IndexStat;");
            // ext, stat and total are required: if one is missing, fieldIndex throws and the whole
            // read fails.
            const int extCol = q.fieldIndex("ext"), statCol = q.fieldIndex("stat"), totalCol = q.fieldIndex("total");
            int ruleCol = -1;  // absent in files whose upgrade could not run
            try {
                ruleCol = q.fieldIndex("rule");
            } catch (const CppSQLite3Exception&) {
            }
            for (; !q.atEnd(); q.advance()) {
                const QString ext = q.stringValue(extCol);
                list << ext;
                states[ext] = q.intValue(statCol);
                totals[ext] = q.intValue(totalCol);
                rules[ext] = ruleCol >= 0 ? q.stringValue(ruleCol) : QString();
            }
            q.finalize();
            for (CppSQLite3Query s = m_db.execQuery("SELECT * FROM Setting;"); !s.atEnd(); s.advance()) {
                // Column 0 is the key and column 1 the value. A key appears at most once, since
                // key is UNIQUE.
                settings[s.stringValue(0)] = s.stringValue(1);
            }
        } catch (const CppSQLite3Exception&) {
            ok = false;
        }
    }
    std::unique_lock lock(m_cacheLock);
    m_extList = list;
    m_extTotal = totals;
    m_extStat = states;
    // Rules are merged rather than replaced: an extension gone from the table keeps its last rule
    // in the cache.
    for (auto it = rules.cbegin(); it != rules.cend(); ++it) m_extRule[it.key()] = it.value();
    m_settings = settings;
    return ok;
}

bool CConfigDB::getSetting(const QString& key, QString& value) {
    QMutexLocker lock(&m_connMutex);
    try {
        // The key is put into the SQL as a quoted literal rather than bound. sqlLiteral doubles
        // its quotes, so any key stays a single literal.
        CppSQLite3Query q = m_db.execQuery(QStringLiteral("SELECT value FROM Setting WHERE key=%1;").arg(sqlLiteral(key)));
        if (q.atEnd()) return false;
        value = q.stringValue(0);
        return true;
    } catch (const CppSQLite3Exception&) {
        return false;
    }
}

bool CConfigDB::setSetting(const QString& key, const QString& value) {
    // No file is created here. Without a regular file the write fails and the cache stays as it
    // was.
    if (!QFileInfo(m_path).isFile()) return false;
    try {
        std::unique_ptr<CppSQLite3DB> db = openWriter();
        // An upsert: the key may have been inserted by another program since this one last reloaded.
        execBound(*db, "INSERT INTO Setting VALUES(?, ?) ON CONFLICT(`key`) DO UPDATE SET `value` = excluded.`value`;",
                  {key, value});
        db->close();
    } catch (const CppSQLite3Exception&) {
        return false;
    }
    std::unique_lock lock(m_cacheLock);
    m_settings[key] = value;
    return true;
}

bool CConfigDB::removeSetting(const QString& key) {
    if (!QFileInfo(m_path).isFile()) return false;
    try {
        std::unique_ptr<CppSQLite3DB> db = openWriter();
        execBound(*db, "DELETE FROM Setting WHERE key = ?;", {key});
        db->close();
    } catch (const CppSQLite3Exception&) {
        return false;
    }
    std::unique_lock lock(m_cacheLock);
    m_settings.remove(key);
    return true;
}

// The WHERE clause updates the row only while the stored value still equals expected, all in one
// statement. A missing key or a different value changes no row, returns false and leaves the cache
// alone.
bool CConfigDB::compareAndSetSetting(const QString& key, const QString& expected, const QString& value) {
    if (!QFileInfo(m_path).isFile()) return false;
    int changed = 0;
    try {
        std::unique_ptr<CppSQLite3DB> db = openWriter();
        CppSQLite3Statement st = db->compileStatement("UPDATE Setting SET `value` = ? WHERE `key` = ? AND `value` = ?;");
        st.bindText(1, value);
        st.bindText(2, key);
        st.bindText(3, expected);
        // The number of rows changed, 0 or 1 since key is UNIQUE.
        changed = st.execDML();
        st.finalize();
        db->close();
    } catch (const CppSQLite3Exception&) {
        return false;
    }
    if (changed == 0) return false;
    std::unique_lock lock(m_cacheLock);
    m_settings[key] = value;
    return true;
}

QString CConfigDB::cachedSetting(const QString& key, const QString& fallback) const {
    std::shared_lock lock(m_cacheLock);
    return m_settings.value(key, fallback);
}

// Reads the table directly, not the cache, ordered by id in the requested direction. Extensions
// whose stat is kr::ExtDisabled are left out unless all is set. SQL errors reach the caller as
// exceptions.
void CConfigDB::getExtList(QStringList& list, bool descending, bool all) {
    const QString order = descending ? QStringLiteral("DESC") : QStringLiteral("ASC");
    const QString sql = all ? QStringLiteral("SELECT ext FROM IndexStat ORDER BY id %1;").arg(order)
                            : QStringLiteral("SELECT ext FROM IndexStat WHERE stat != %1 ORDER BY id %2;")
                                  .arg(QString::number(int(kr::ExtDisabled)), order);
    QMutexLocker lock(&m_connMutex);
    // Rows are appended after whatever the list already holds.
    for (CppSQLite3Query q = m_db.execQuery(sql); !q.atEnd(); q.advance()) list << q.stringValue(0);
}

QString CConfigDB::getExtRule(const QString& ext) const {
    std::shared_lock lock(m_cacheLock);
    return m_extRule.value(ext);
}

// An extension not in the cache gives 0, the default of QHash::value.
int CConfigDB::getExtTotal(const QString& ext) const {
    std::shared_lock lock(m_cacheLock);
    return m_extTotal.value(ext);
}

int CConfigDB::getExtStat(const QString& ext) const {
    std::shared_lock lock(m_cacheLock);
    return m_extStat.value(ext);
}

QStringList CConfigDB::extensions() const {
    std::shared_lock lock(m_cacheLock);
    return m_extList;
}

int CConfigDB::getTotalCount() const {
    std::shared_lock lock(m_cacheLock);
    int sum = 0;
    // The sum of the per-extension totals as they were cached at the last reload.
    for (int total : m_extTotal) sum += total;
    return sum;
}

// Binds at most one value (text is preferred over number), then ext. Runs the statement through a
// fresh writer, then reloads so that every cache matches the table. Returns the number of rows
// changed, or -1 when there is no file or SQLite fails.
int CConfigDB::writeExt(const char* sql, const QString& ext, const QString* text, std::optional<int> number) {
    if (!QFileInfo(m_path).isFile()) return -1;
    try {
        std::unique_ptr<CppSQLite3DB> db = openWriter();
        CppSQLite3Statement st = db->compileStatement(sql);
        int param = 0;
        if (text) st.bindText(++param, *text);
        else if (number) st.bindInt(++param, *number);
        st.bindText(++param, ext);
        const int changed = st.execDML();
        st.finalize();
        // reload() reads through the shared connection while the writer is still open.
        reload();
        db->close();
        return changed;
    } catch (const CppSQLite3Exception&) {
        return -1;
    }
}

bool CConfigDB::setExtStat(const QString& ext, int stat) {
    // An ext that is not in the table changes no row and gives false.
    return writeExt("UPDATE IndexStat SET stat = ? WHERE ext = ?;", ext, nullptr, stat) > 0;
}

void CConfigDB::setExtTotal(const QString& ext, int total) {
    writeExt("UPDATE IndexStat SET total = ? WHERE ext = ?;", ext, nullptr, total);
}

bool CConfigDB::setExtRule(const QString& ext, const QString& ruleXml) {
    return writeExt("UPDATE IndexStat SET rule = ? WHERE ext = ?;", ext, &ruleXml, std::nullopt) > 0;
}

bool CConfigDB::addExt(const QString& ext) {
    {
        std::shared_lock lock(m_cacheLock);
        // An extension already in the cache counts as added without touching the file.
        if (m_extList.contains(ext)) return true;
    }
    // "OR IGNORE" changes nothing when another program has inserted the row since the last reload: that counts.
    return writeExt("INSERT OR IGNORE INTO IndexStat(ext) VALUES(?);", ext, nullptr, std::nullopt) >= 0;
}

namespace kr {

namespace {
// The process-wide instance, set once under the mutex in openConfigDb and never deleted.
std::atomic<CConfigDB*> g_configDb{nullptr};
}

void openConfigDb(const QString& path) {
    static QMutex once;
    QMutexLocker lock(&once);
    if (g_configDb.load()) return;
    // Example: an empty path gives appDataDir()/config.db with that folder as the default index
    // path, while /x/y/s.db gives the folder /x/y.
    const QString dir = path.isEmpty() ? platform::appDataDir() : QFileInfo(path).absolutePath();
    const QString file = path.isEmpty() ? dir + "/config.db" : path;
    g_configDb.store(new CConfigDB(file, dir));  // lives until the process ends
    // Runs only when the instance is first made, after it is stored.
    createConfigLock();
}

CConfigDB* configDb() { return g_configDb.load(); }

bool getSetting(const QString& key, QString& value) {
    CConfigDB* c = configDb();
    return c && c->getSetting(key, value);
}

bool setSetting(const QString& key, const QString& value) {
    CConfigDB* c = configDb();
    return c && c->setSetting(key, value);
}

bool removeSetting(const QString& key) {
    CConfigDB* c = configDb();
    return c && c->removeSetting(key);
}

bool compareAndSetSetting(const QString& key, const QString& expected, const QString& value) {
    CConfigDB* c = configDb();
    return c && c->compareAndSetSetting(key, expected, value);
}

void getExtList(QStringList& list, bool descending, bool all) {
    CConfigDB* c = configDb();
    // Without an instance this throws, while the other wrappers return false, empty or 0. The
    // method itself also throws on SQL errors.
    if (!c) throw CppSQLite3Exception(CppSQLite3Exception::kLayerError, "Database not open");
    c->getExtList(list, descending, all);
}

QString getExtRule(const QString& ext) {
    CConfigDB* c = configDb();
    return c ? c->getExtRule(ext) : QString();
}

int getExtTotal(const QString& ext) {
    CConfigDB* c = configDb();
    return c ? c->getExtTotal(ext) : 0;
}

int getExtStat(const QString& ext) {
    CConfigDB* c = configDb();
    return c ? c->getExtStat(ext) : 0;
}

int getTotalCount() {
    CConfigDB* c = configDb();
    return c ? c->getTotalCount() : 0;
}

bool setExtStat(const QString& ext, int stat) {
    CConfigDB* c = configDb();
    return c && c->setExtStat(ext, stat);
}

void setExtTotal(const QString& ext, int total) {
    if (CConfigDB* c = configDb()) c->setExtTotal(ext, total);
}

bool setExtRule(const QString& ext, const QString& ruleXml) {
    CConfigDB* c = configDb();
    return c && c->setExtRule(ext, ruleXml);
}

bool addExt(const QString& ext) {
    CConfigDB* c = configDb();
    return c && c->addExt(ext);
}

}  // namespace kr
