// config.db: a new file, upgrades of older files, re-creation of damaged ones only, the accessors, values with
// apostrophes, several threads and several processes at once.
#include "common/settings/configdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <thread>

#include "common/db/dbkey.h"
#include "common/log.h"
#include "common/settings/configlock.h"
#include "common/settings/indexrule.h"
#include "platform/fileinfo.h"
#include "support/peer.h"
#include "support/testutil.h"

using kr::test::CPeer;

namespace {

const QStringList kDefaultExts = {".wps", ".et", ".dps", ".pdf", ".doc", ".ppt",
                                  ".xls", ".docx", ".pptx", ".xlsx", ".txt"};

// Runs statements on a plain connection of its own (fixtures and checks from "another program").
void runSql(const QString& path, const QStringList& statements) {
    CppSQLite3DB db;
    db.open(path.toUtf8(), false);
    for (const QString& s : statements) db.execDML(s);
}

// The result is a map, so comparisons ignore row order. Setting.key is UNIQUE in every schema
// these tests create, so no row is overwritten in the map.
QMap<QString, QString> settingRows(const QString& path) {
    CppSQLite3DB db;
    db.open(path.toUtf8(), true);
    QMap<QString, QString> rows;
    for (CppSQLite3Query q = db.execQuery("SELECT key, value FROM Setting;"); !q.atEnd(); q.advance())
        rows[q.stringValue(0)] = q.stringValue(1);
    return rows;
}

struct ExtRow {
    int id;
    QString ext;
    int stat;
    int total;
    QString rule;
};

// Sorted by id, so rows[i] is the (i+1)-th row inserted. The upgrade test relies on this when it
// uses rows[0] for .pdf and rows[1] for .et.
QList<ExtRow> extRows(const QString& path) {
    CppSQLite3DB db;
    db.open(path.toUtf8(), true);
    QList<ExtRow> rows;
    for (CppSQLite3Query q = db.execQuery("SELECT id, ext, stat, total, rule FROM IndexStat ORDER BY id;"); !q.atEnd();
         q.advance())
        rows.append({q.intValue(0), q.stringValue(1), q.intValue(2), q.intValue(3), q.stringValue(4)});
    return rows;
}

// Descriptors of this process open on `path`.
int openDescriptors(const QString& path) {
    int n = 0;
    // The symlinks in /proc/self/fd point at resolved absolute paths, so the target is
    // canonicalised before comparing.
    const QString target = QFileInfo(path).canonicalFilePath();
    const QDir fds("/proc/self/fd");
    for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == target) ++n;
    return n;
}

class ConfigDbTest : public ::testing::Test {
protected:
    // Each test has its own TempDir, so config.db starts out absent and the runtime folder is
    // private to the test.
    void SetUp() override { qputenv("XDG_RUNTIME_DIR", m_dir.path().toUtf8()); }
    QString path() const { return m_dir.file("config.db"); }
    kr::test::TempDir m_dir;
};

TEST_F(ConfigDbTest, NewFileHasTheDefaults) {
    CConfigDB config(path(), m_dir.path());
    ASSERT_TRUE(config.isOpen());
    // After opening, CConfigDB holds exactly one descriptor on the file.
    EXPECT_EQ(openDescriptors(path()), 1);

    const QList<ExtRow> rows = extRows(path());
    ASSERT_EQ(rows.size(), 11);
    for (int i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].ext.toStdString());
        // Ids run from 1 to 11 in the order of kDefaultExts.
        EXPECT_EQ(rows[i].id, i + 1);
        EXPECT_EQ(rows[i].ext, kDefaultExts[i]);
        EXPECT_EQ(rows[i].stat, 1);
        EXPECT_EQ(rows[i].total, 0);
        CIndexRule rule;
        ASSERT_TRUE(CIndexRule::fromXml(rule, rows[i].rule));
        EXPECT_EQ(rule.ruleType(), 2);
        EXPECT_EQ(rule.paths(), QStringList({"C:\\Windows"}));
        EXPECT_EQ(config.getExtRule(rows[i].ext), rows[i].rule);
    }
    // IndexPath takes the second constructor argument, here the temp folder.
    const QMap<QString, QString> expected{{"BuildNo", "394"},
                                          {"IndexPath", m_dir.path()},
                                          {"ExtChanged", "0"},
                                          {"IndexUpdateSchedule", "4"},
                                          {"WrapMode", "1"}};
    EXPECT_EQ(settingRows(path()), expected);
    EXPECT_EQ(config.extensions(), kDefaultExts);
    EXPECT_EQ(config.cachedSetting("WrapMode"), "1");
}

// Each case builds a file by hand, then opens it with CConfigDB.
TEST_F(ConfigDbTest, UpgradesOlderFiles) {
    const QString oldTable =
        "CREATE TABLE `IndexStat` ( `id` INTEGER PRIMARY KEY AUTOINCREMENT, `ext` TEXT UNIQUE, "
        "`stat` INTEGER DEFAULT 1 , `total` INTEGER DEFAULT 0);";
    const QString table = "CREATE TABLE `IndexStat` ( `id` INTEGER PRIMARY KEY AUTOINCREMENT, `ext` TEXT UNIQUE, "
                          "`stat` INTEGER DEFAULT 1 , `total` INTEGER DEFAULT 0, `rule` TEXT);";
    const QString settings = "CREATE TABLE `Setting` ( `key` TEXT UNIQUE, `value` TEXT );";
    // A rule of type 1 with a single path, stored on .et to show that an upgrade keeps an existing
    // rule.
    const QString customRule = [] {
        CIndexRule r(1, {"D:\\Docs"});
        return CIndexRule::toXml(r);
    }();
    const struct {
        const char* name;
        QString table;
        QString buildNo;  // empty: no row
        bool upgraded;
    } cases[] = {
        {"no BuildNo", table, "", true},
        {"an older BuildNo", table, "300", true},
        {"no rule column", oldTable, "300", true},
        {"current BuildNo", table, "394", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path());
        QStringList sql{c.table, settings, "INSERT INTO IndexStat(ext, stat, total) VALUES('.pdf', 4, 17);",
                        "INSERT INTO IndexStat(ext, stat) VALUES('.et', 5);",
                        "INSERT INTO Setting VALUES('WrapMode', '0');",
                        "INSERT INTO Setting VALUES('IndexPath', '/data/it''s');"};
        if (!c.buildNo.isEmpty()) sql << QString("INSERT INTO Setting VALUES('BuildNo', '%1');").arg(c.buildNo);
        // Only the tables that have the rule column can hold the custom rule.
        if (c.table == table) sql << QString("UPDATE IndexStat SET rule = '%1' WHERE ext = '.et';").arg(customRule);
        runSql(path(), sql);

        CConfigDB config(path(), m_dir.path());
        ASSERT_TRUE(config.isOpen());
        QMap<QString, QString> expected{{"WrapMode", "0"}, {"IndexPath", "/data/it's"}};
        if (c.upgraded) {
            expected.insert({{"BuildNo", "394"}, {"ExtChanged", "0"}, {"IndexUpdateSchedule", "1"}});
        } else {
            expected.insert("BuildNo", "394");
        }
        EXPECT_EQ(settingRows(path()), expected);

        const QList<ExtRow> rows = extRows(path());
        QStringList exts;
        for (const ExtRow& r : rows) exts << r.ext;
        // An upgrade appends .wps and .dps after the existing rows. A file already at build 394
        // gains no rows.
        EXPECT_EQ(exts, c.upgraded ? QStringList({".pdf", ".et", ".wps", ".dps"}) : QStringList({".pdf", ".et"}));
        // The counts of existing rows survive the upgrade: .pdf keeps stat 4 and total 17.
        EXPECT_EQ(rows[0].stat, 4);
        EXPECT_EQ(rows[0].total, 17);
        EXPECT_EQ(rows[1].stat, 5);
        const QString defaultXml = [] {
            CIndexRule r = CIndexRule::defaultRule();
            return CIndexRule::toXml(r);
        }();
        // A column added by the upgrade gets the default rule in every row, old rows included.
        if (c.table == oldTable) {
            for (const ExtRow& r : rows) EXPECT_EQ(r.rule, defaultXml) << r.ext.toStdString();
        } else {
            // With the column already present, rows that existed keep their rule, even an empty
            // one. Only rows the upgrade adds get the default.
            EXPECT_EQ(rows[1].rule, customRule);  // kept
            EXPECT_EQ(rows[0].rule, "");
            if (c.upgraded) {
                EXPECT_EQ(rows[2].rule, defaultXml);
            }
        }
    }
}

TEST_F(ConfigDbTest, RecreatesOnlyMissingOrDamagedFiles) {
    const struct {
        const char* name;
        QByteArray bytes;       // written as the file when not empty
        QStringList sql;        // run on the file otherwise
        bool recreated;
    } cases[] = {
        {"not a database", QByteArray(4096, 'x'), {}, true},
        {"an empty file", QByteArray(), {}, true},
        {"another program's database", {}, {"CREATE TABLE other(a);"}, true},
        // An upgrade that fails for another reason than damage keeps the file and its settings.
        {"a failing upgrade",
         {},
         {"CREATE TABLE `IndexStat` ( `id` INTEGER PRIMARY KEY AUTOINCREMENT, `ext` TEXT UNIQUE, "
          "`stat` INTEGER DEFAULT 1 , `total` INTEGER DEFAULT 0, `rule` TEXT);",
          "CREATE TABLE `Setting` ( `key` TEXT UNIQUE, `value` TEXT );",
          "INSERT INTO Setting VALUES('Language', 'Deutsch');",
          "CREATE TRIGGER refuse BEFORE INSERT ON Setting BEGIN SELECT RAISE(ABORT, 'refused'); END;"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path());
        // The empty-file case also has empty bytes, so it takes this branch and writes a
        // zero-length file.
        if (c.sql.isEmpty()) ASSERT_TRUE(kr::test::writeFile(path(), c.bytes));
        else runSql(path(), c.sql);
        CConfigDB config(path(), m_dir.path());
        EXPECT_TRUE(config.isOpen());
        // In the kept file the IndexStat table has no rows, so the list is empty.
        EXPECT_EQ(config.extensions().size(), c.recreated ? 11 : 0);
        QString value;
        // BuildNo exists only in a recreated file. Language exists only in the kept one, because
        // the trigger aborts the upgrade's inserts into Setting.
        EXPECT_EQ(config.getSetting("BuildNo", value), c.recreated);
        EXPECT_EQ(config.getSetting("Language", value), !c.recreated);
        // No case leaves a *.new file in the folder.
        EXPECT_EQ(QDir(m_dir.path()).entryList({"*.new"}, QDir::Files).size(), 0);
    }
}

TEST_F(ConfigDbTest, AccessorsAndQuotes) {
    const QString dir = m_dir.file("O'Brien's files");
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString file = dir + "/config.db";
    // The apostrophes in the folder name reach both the file path and the IndexPath setting.
    CConfigDB config(file, dir);
    ASSERT_TRUE(config.isOpen());
    QString value;
    ASSERT_TRUE(config.getSetting("IndexPath", value));
    EXPECT_EQ(value, dir);

    // Keys and values with quotes are stored literally and change no statement.
    const QString key = "it's'; DROP TABLE Setting; --", text = "a'b\"c";
    ASSERT_TRUE(config.setSetting(key, text));
    EXPECT_TRUE(config.getSetting(key, value));
    EXPECT_EQ(value, text);
    EXPECT_EQ(config.cachedSetting(key), text);
    value = "unchanged";
    // A failed lookup leaves the output argument as it was.
    EXPECT_FALSE(config.getSetting("x' OR '1'='1", value));
    EXPECT_EQ(value, "unchanged");

    // A key another program inserted since the last reload is updated, not refused.
    CConfigDB other(file, dir);
    ASSERT_TRUE(other.setSetting("MatchType", "1"));
    EXPECT_TRUE(config.setSetting("MatchType", "0"));
    EXPECT_TRUE(other.getSetting("MatchType", value));
    EXPECT_EQ(value, "0");

    const QString ext = ".o'x";
    // The second add finds the row already there: 11 defaults plus one gives 12.
    config.addExt(ext);
    config.addExt(ext);
    EXPECT_EQ(config.extensions().size(), 12);
    EXPECT_EQ(config.getExtRule(ext), "");  // a new row has no rule
    CIndexRule rule(1, {"C:\\it's <here> & \"there\""});
    const QString xml = CIndexRule::toXml(rule);
    config.setExtRule(ext, xml);
    config.setExtTotal(ext, 5);
    config.setExtStat(ext, kr::ExtChangedByUser);
    EXPECT_EQ(config.getExtRule(ext), xml);
    EXPECT_EQ(config.getExtTotal(ext), 5);
    EXPECT_EQ(config.getExtStat(ext), 3);
    // An unknown extension reads as an empty rule and a total of 0.
    EXPECT_EQ(config.getExtRule(".none"), "");
    EXPECT_EQ(config.getExtTotal(".none"), 0);
    // A negative total is stored as such (it used to bind the extension to the wrong parameter).
    config.setExtTotal(ext, -2);
    EXPECT_EQ(config.getExtTotal(ext), -2);
    config.setExtTotal(ext, 5);

    // Compare and set: changes only what still holds the expected value, in the file and the cache.
    ASSERT_TRUE(config.setSetting("ExtChanged", "1"));
    // This call fails because the stored value is "1", not "2"; nothing is changed.
    EXPECT_FALSE(config.compareAndSetSetting("ExtChanged", "2", "0"));
    EXPECT_TRUE(config.compareAndSetSetting("ExtChanged", "1", "2"));
    EXPECT_TRUE(other.getSetting("ExtChanged", value));
    EXPECT_EQ(value, "2");
    EXPECT_EQ(config.cachedSetting("ExtChanged"), "2");
    // A missing key fails even with an empty expected value.
    EXPECT_FALSE(config.compareAndSetSetting("no such key", "", "1"));
    EXPECT_FALSE(config.getSetting("no such key", value));

    // The state filter of the extension list.
    config.setExtStat(".et", kr::ExtDisabled);
    config.setExtStat(".dps", kr::ExtEnumerated);
    config.setExtTotal(".pdf", 10);
    EXPECT_EQ(config.getTotalCount(), 15);
    QStringList list{"kept"};
    // The list is appended to, so "kept" stays first. The 12 rows minus the disabled .et, plus
    // "kept", gives 12 entries.
    config.getExtList(list, false, false);
    EXPECT_EQ(list.size(), 12);
    EXPECT_EQ(list.first(), "kept");
    EXPECT_FALSE(list.contains(".et"));
    EXPECT_TRUE(list.contains(ext));
    list.clear();
    // With these flags all 12 rows are listed, .et included. The list starts with the newest row
    // and ends with the oldest.
    config.getExtList(list, true, true);
    EXPECT_EQ(list.size(), 12);
    EXPECT_EQ(list.first(), ext);
    EXPECT_EQ(list.last(), ".wps");
}

// The file type manager's writes tell whether they stored anything: a row that is not there, a file that cannot
// be written and a file that is gone all give false, and a suffix holding SQL is stored as it stands.
TEST_F(ConfigDbTest, ExtensionWritesReportTheirOutcome) {
    CConfigDB config(path(), m_dir.path());
    const QString hostile = ".x');delete from IndexStat;--";
    EXPECT_TRUE(config.addExt(hostile));
    EXPECT_TRUE(config.addExt(hostile));  // listed already
    EXPECT_TRUE(config.setExtStat(hostile, kr::ExtChangedByUser));
    EXPECT_TRUE(config.setExtRule(hostile, "<r'>"));
    const QList<ExtRow> rows = extRows(path());
    ASSERT_EQ(rows.size(), 12);
    EXPECT_EQ(rows.last().ext, hostile);
    EXPECT_EQ(rows.last().stat, 3);
    EXPECT_EQ(rows.last().rule, "<r'>");

    EXPECT_FALSE(config.setExtStat(".none", kr::ExtChangedByUser));  // no such row
    EXPECT_FALSE(config.setExtRule(".none", "x"));

    // A row another program inserted since the last reload counts as added.
    runSql(path(), {"INSERT INTO IndexStat(ext) VALUES('.other');"});
    EXPECT_TRUE(config.addExt(".other"));

    // A file that is no database now (another program broke it): every write fails and nothing is changed; once
    // the file is whole again, what was stored before is still there.
    const QByteArray whole = kr::test::readFile(path());
    ASSERT_TRUE(kr::test::writeFile(path(), QByteArray(whole.size(), 'x')));
    EXPECT_FALSE(config.setExtStat(".txt", kr::ExtDisabled));
    EXPECT_FALSE(config.setExtRule(".txt", "x"));
    EXPECT_FALSE(config.addExt(".new"));
    ASSERT_TRUE(kr::test::writeFile(path(), whole));
    // The 11 defaults plus the SQL-looking suffix plus .other make 13. The add of .new failed
    // while the file was broken.
    EXPECT_EQ(extRows(path()).size(), 13);
    EXPECT_EQ(extRows(path()).value(10).stat, 1);  // .txt
    QFile::remove(path());
    EXPECT_FALSE(config.setExtStat(".txt", kr::ExtDisabled));
}

TEST_F(ConfigDbTest, ThreadsShareTheCaches) {
    CConfigDB config(path(), m_dir.path());
    ASSERT_TRUE(config.isOpen());
    // Each reader also asks for 200 different missing extensions, so misses go through the shared
    // caches as well.
    auto reader = [&] {
        for (int i = 0; i < 200; ++i) {
            QString value;
            config.getSetting("WrapMode", value);
            config.getExtRule(".pdf");
            config.getExtRule(QString(".missing%1").arg(i));
            config.getTotalCount();
            QStringList list;
            config.getExtList(list, false, true);
        }
    };
    auto writer = [&] {
        for (int i = 1; i <= 20; ++i) {
            config.setExtTotal(".txt", i);
            config.setSetting("Counter", QString::number(i));
        }
    };
    std::thread threads[] = {std::thread(reader), std::thread(reader), std::thread(writer)};
    for (std::thread& t : threads) t.join();
    // Only the writer changes these values, so its last value must win in both the file and the
    // cache.
    EXPECT_EQ(config.getExtTotal(".txt"), 20);
    EXPECT_EQ(config.cachedSetting("Counter"), "20");
}

TEST_F(ConfigDbTest, ProcessesCountUnderTheLockAndUpgradeTogether) {
    // An old file: no rule column, no BuildNo and a setting that only this file holds.
    runSql(path(), {"CREATE TABLE `IndexStat` ( `id` INTEGER PRIMARY KEY AUTOINCREMENT, `ext` TEXT UNIQUE, "
                    "`stat` INTEGER DEFAULT 1 , `total` INTEGER DEFAULT 0);",
                    "CREATE TABLE `Setting` ( `key` TEXT UNIQUE, `value` TEXT );",
                    "INSERT INTO IndexStat(ext) VALUES('.txt');", "INSERT INTO Setting VALUES('Language', 'Suomi');"});
    // Two programs start on an old file at once: both upgrade it without losing it.
    CPeer a("kr_services_peer", {"config-open", path()});
    CPeer b("kr_services_peer", {"config-open", path()});
    EXPECT_EQ(a.readLine(), "open 1 394");
    EXPECT_EQ(b.readLine(), "open 1 394");
    EXPECT_EQ(a.finish(false), 0);
    EXPECT_EQ(b.finish(false), 0);
    // Neither concurrent upgrade replaced the file, or this setting would be gone.
    EXPECT_EQ(settingRows(path()).value("Language"), "Suomi");

    // Each step opens a connection of its own: slow in sanitizer builds on a loaded machine, hence the long wait.
    CPeer c("kr_services_peer", {"config-inc", path(), ".txt", "1000"});
    CPeer d("kr_services_peer", {"config-inc", path(), ".txt", "1000"});
    EXPECT_EQ(c.finish(false, 500000), 0);
    EXPECT_EQ(d.finish(false, 500000), 0);
    // 1000 increments from each peer add up to exactly 2000 only if no read-modify-write is lost.
    EXPECT_EQ(extRows(path()).first().total, 2000);
}

TEST_F(ConfigDbTest, ProcessWideStoreAndIndexKey) {
    // Before any store is opened, the key has its default value, reading the extension list throws
    // and reading a setting fails.
    EXPECT_EQ(kr::indexDatabaseKey(), QByteArray(kr::kDefaultIndexDbKey));
    QStringList list;
    EXPECT_THROW(kr::getExtList(list, false, true), CppSQLite3Exception);
    QString value;
    EXPECT_FALSE(kr::getSetting("BuildNo", value));

    kr::openConfigDb(path());
    ASSERT_NE(kr::configDb(), nullptr);
    // The first path stays in use, and the second file is never created.
    kr::openConfigDb(m_dir.file("other.db"));  // a second call does nothing
    EXPECT_EQ(kr::configDb()->path(), path());
    EXPECT_FALSE(QFileInfo::exists(m_dir.file("other.db")));
    EXPECT_EQ(kr::indexDatabaseKey(), QByteArray(kr::kDefaultIndexDbKey));
    ASSERT_TRUE(kr::setSetting(kr::kSettingIndexDbKey, "n3w'K"));
    // The key follows the setting, apostrophe included.
    EXPECT_EQ(kr::indexDatabaseKey(), QByteArray("n3w'K"));
    kr::getExtList(list, false, true);
    EXPECT_EQ(list, kDefaultExts);
}

}  // namespace

// Config.db and the log databases are the user's alone: 0600 whatever the umask.
TEST_F(ConfigDbTest, SettingsAndLogFilesArePrivate) {
    // With the umask at 0, nothing is masked, so 0600 can only come from the code itself.
    const mode_t oldMask = umask(0);
    {
        CConfigDB config(path(), m_dir.path());
        EXPECT_TRUE(config.isOpen());
        EXPECT_TRUE(config.setSetting("MatchType", "1"));
        CLog log(m_dir.file("KRSLog.db"));
        log.log("one line");
    }
    umask(oldMask);
    EXPECT_EQ(platform::fileMode(path()), 0600);
    EXPECT_EQ(platform::fileMode(m_dir.file("KRSLog.db")), 0600);
    EXPECT_TRUE(QDir(m_dir.path()).entryList({"*.new"}).isEmpty()) << "no file left from building config.db";
}
