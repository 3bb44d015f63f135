// The directory watcher's classes on a real indexer (not started, so the tasks it is handed stay in its queues) and
// a real config.db: each change the listener receives, as the platform would report it, and the platform watcher
// that cannot watch on Linux.
#include "service/program/watcher.h"

#include "common/settings/configdb.h"
#include "common/settings/indexrule.h"
#include "platform/drivetable.h"
#include "service/indexer.h"
#include "service/program/filewatcherwin32.h"
#include "support/logcapture.h"
#include "support/testutil.h"

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>


namespace {

void ensureProcess() {
    static bool done = [] {
        static int argc = 1;
        static char name[] = "service_program_watcher_test";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
        static kr::test::TempDir configDir;
        kr::openConfigDb(configDir.file(QStringLiteral("config.db")));
        kr::test::captureLogLines();
        return true;
    }();
    (void)done;
}

QString ruleXml(int type, const QStringList& paths) {
    CIndexRule rule(type, paths);
    return CIndexRule::toXml(rule);
}

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureProcess();
        for (const char* d : {"c/docs/sub.txt", "c/other", "c/Dokumente \xc3\xa9", "index"})
            QDir().mkpath(m_dir.file(QString::fromUtf8(d)));
        platform::CDriveTable::setInstance({{QChar('C'), m_dir.file("c"), platform::DriveType::Fixed, "ext4", true}});
        ASSERT_TRUE(kr::setSetting(kr::kSettingIndexPath, m_dir.file("index")));
        // .txt only under C:\docs, .pdf everywhere, .doc disabled.
        for (const char* ext : {".txt", ".pdf", ".doc"}) kr::addExt(QString::fromLatin1(ext));
        kr::setExtRule(".txt", ruleXml(CIndexRule::OnlyListed, {"C:\\docs"}));
        kr::setExtRule(".pdf", ruleXml(CIndexRule::AllPaths, {}));
        kr::setExtStat(".txt", kr::ExtNew);
        kr::setExtStat(".pdf", kr::ExtNew);
        kr::setExtStat(".doc", kr::ExtDisabled);
        kr::setExtTotal(".txt", 10);
        for (const char* f : {"docs/a.txt", "docs/b.pdf", "docs/c.pdf", "docs/REPORT.PDF", "docs/x.doc", "other/o.txt",
                              "docs/~a.txt", "docs/a.tmp", "Dokumente \xc3\xa9/d.pdf"})
            kr::test::writeFile(m_dir.file("c/" + QString::fromUtf8(f)), "some text");
        m_indexer = std::make_unique<CIndexer>();
        m_indexer->setHelperImages({});
        ASSERT_TRUE(m_indexer->initDrives());
        m_watcher = std::make_unique<CWatcher>(m_indexer.get());
        kr::test::takeCapturedLogLines();
    }
    void TearDown() override {
        m_watcher.reset();
        m_indexer.reset();
        platform::CDriveTable::setInstance({});
    }

    void change(const QString& directory, const QString& name, int action) {
        m_watcher->listener().onFileAction(1, directory, name, action);
    }
    std::size_t extractionTasks() const { return m_indexer->localQueue().count() + m_indexer->helperQueue().count(); }

    kr::test::TempDir m_dir;
    std::unique_ptr<CIndexer> m_indexer;
    std::unique_ptr<CWatcher> m_watcher;
};

TEST_F(WatcherTest, LoadsTheEnabledExtensionsInOrder) {
    QStringList enabled;
    kr::getExtList(enabled, false, false);
    EXPECT_EQ(enabled, m_watcher->extensions());
    EXPECT_TRUE(enabled.contains(".txt"));
    EXPECT_FALSE(enabled.contains(".doc"));
    kr::setExtStat(".doc", kr::ExtNew);
    m_watcher->reloadRules();
    EXPECT_TRUE(m_watcher->extensions().contains(".doc"));
}

TEST_F(WatcherTest, EachActionReachesTheIndexerOnlyForAcceptedFiles) {
    struct Case {
        const char* name;
        int action;
        std::size_t extractions;  // tasks queued for extraction afterwards
        int txtTotal;             // the .txt total in config.db afterwards
    } cases[] = {
        {"a.txt", FW::Added, 0, 11},        // counted, indexed later by its modification
        {"~a.txt", FW::Added, 0, 11},       // "~" names are never accepted
        {"sub.txt", FW::Added, 0, 11},      // a folder
        {"a.txt", FW::Modified, 1, 11},     // read again
        {"REPORT.PDF", FW::Modified, 2, 11},  // extensions compare without case
        {"x.doc", FW::Modified, 2, 11},     // disabled extension
        {"a.txt", 9, 2, 11},                // unknown action: only a debug message
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        change(QStringLiteral("C:\\docs\\"), QString::fromLatin1(c.name), c.action);
        EXPECT_EQ(c.extractions, extractionTasks());
        EXPECT_EQ(c.txtTotal, kr::getExtTotal(".txt"));
    }
    // Outside the rule's folder.
    change(QStringLiteral("C:\\other\\"), QStringLiteral("o.txt"), FW::Modified);
    change(QStringLiteral("C:\\other\\"), QStringLiteral("o.txt"), FW::Added);
    EXPECT_EQ(2u, extractionTasks());
    EXPECT_EQ(11, kr::getExtTotal(".txt"));

    // A known document removed: its deletion is queued for the writer.
    change(QStringLiteral("C:\\docs\\"), QStringLiteral("a.txt"), FW::Removed);
    EXPECT_EQ(1u, m_indexer->writeQueue().count());
    EXPECT_TRUE(kr::test::takeCapturedLogLines().contains(QStringLiteral("DELETE: File (C:\\docs\\a.txt).")));
}

TEST_F(WatcherTest, RenameKeepsTheOldNameUntilTheNewOneArrives) {
    // A folder renamed: one move of the path prefix.
    change(QStringLiteral("C:\\"), QStringLiteral("old"), FW::RenamedOld);
    change(QStringLiteral("C:\\"), QStringLiteral("docs"), FW::RenamedNew);
    EXPECT_EQ(1u, m_indexer->writeQueue().count());
    EXPECT_TRUE(kr::test::takeCapturedLogLines().contains(QStringLiteral("RENAME: File (C:\\old) to (C:\\docs).")));

    // A file renamed that the index did not know under its old name: a new document under the new one.
    change(QStringLiteral("C:\\docs\\"), QStringLiteral("b.pdf"), FW::RenamedOld);
    change(QStringLiteral("C:\\docs\\"), QStringLiteral("c.pdf"), FW::RenamedNew);
    EXPECT_EQ(1u, extractionTasks());

    // Into a temporary name, or from a name that is not accepted: not passed on.
    change(QStringLiteral("C:\\docs\\"), QStringLiteral("c.pdf"), FW::RenamedOld);
    change(QStringLiteral("C:\\docs\\"), QStringLiteral("c.tmp"), FW::RenamedNew);
    change(QStringLiteral("C:\\docs\\"), QStringLiteral("a.tmp"), FW::RenamedOld);
    change(QStringLiteral("C:\\docs\\"), QStringLiteral("b.pdf"), FW::RenamedNew);
    EXPECT_EQ(1u, extractionTasks());
    EXPECT_EQ(1u, m_indexer->writeQueue().count());
    EXPECT_TRUE(kr::test::takeCapturedLogLines().isEmpty());
}

TEST_F(WatcherTest, AFolderNameThatIsNotAsciiReachesTheIndexerUnchanged) {
    const QString dir = QString::fromUtf8("C:\\Dokumente \xc3\xa9\\");
    change(dir, QStringLiteral("d.pdf"), FW::Modified);
    change(dir, QStringLiteral("d.pdf"), FW::Removed);
    EXPECT_TRUE(kr::test::takeCapturedLogLines().contains(QStringLiteral("DELETE: File (%1d.pdf).").arg(dir)));
}

TEST_F(WatcherTest, ThePlatformWatcherCannotWatchAndUsesUpItsIds) {
    FW::CFileWatcherWin32 impl;
    EXPECT_EQ(0, impl.watchDrive(QStringLiteral("C:\\docs"), &m_watcher->listener()));
    EXPECT_EQ(0, impl.watchDrive(QStringLiteral("C:\\"), &m_watcher->listener()));
    EXPECT_EQ(2, impl.lastId());
    EXPECT_EQ(0, impl.watchCount());
    impl.notify(1, QStringLiteral("a.txt"), FW::Modified);  // no such watch: nothing
    impl.poll();
    EXPECT_EQ(0u, extractionTasks());
    EXPECT_NE(nullptr, m_watcher->fileWatcher().impl());
    EXPECT_FALSE(m_watcher->isRunning());
}

}  // namespace
