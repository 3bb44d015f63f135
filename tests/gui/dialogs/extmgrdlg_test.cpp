// The file type manager over a real config.db: the list as loaded, the checks of a sample file, the folder scan
// in its worker, removal, and what OK writes (stats before rules, each under the config lock, values bound),
// including a lock held by another process and writes that fail.
#include "gui/dialogs/extmgrdlg.h"

#include "common/settings/configdb.h"
#include "common/settings/indexrule.h"
#include "gui/dialogs/extrules.h"
#include "gui/windowfixture.h"
#include "platform/paths.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QHelpEvent>
#include <QTreeWidget>

// Lets gtest print QString values in failure messages as quoted text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using kr::test::TempDir;

// Made once for the whole suite, so every test shares one window process, one drive C: and one
// config.db.
TempDir* g_root = nullptr;

QString xml(int type, const QStringList& folders) {
    CIndexRule rule(type, folders);
    return CIndexRule::toXml(rule);
}

// Records the writes and the lock around them, and passes them on to config.db.
class CRecordingWriter : public CExtTypeList::CWriter {
public:
    bool addExt(const QString& ext) override {
        log << "add " + ext;
        return CWriter::addExt(ext);
    }
    bool setExtStat(const QString& ext, int stat) override {
        log << QString("stat %1 %2").arg(ext).arg(stat);
        return !failStats && CWriter::setExtStat(ext, stat);
    }
    bool setExtRule(const QString& ext, const QString& rule) override {
        log << "rule " + ext;
        return CWriter::setExtRule(ext, rule);
    }
    bool lock(int ms) override {
        log << "lock";
        return CWriter::lock(ms);
    }
    void unlock() override {
        log << "unlock";
        CWriter::unlock();
    }
    QStringList log;
    bool failStats = false;
};

class ExtMgrDlgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_root = new TempDir;
        qputenv("XDG_RUNTIME_DIR", g_root->path().toUtf8());
        kr::test::startWindowProcess(*g_root);
        kr::test::mapDrives(*g_root, "C");
    }
    static void TearDownTestSuite() {
        delete g_root;
        g_root = nullptr;
    }
    void SetUp() override {
        setUiSeam(&m_seam);
        static int n = 0;
        // The static counter gives each test a folder of its own, so sample files never collide.
        m_base = g_root->file(QString("drive_C/case%1").arg(++n));
        // Every test starts from the eleven default types, all new, with the default rule; types other tests
        // added are removed (state 5).
        static const QStringList defaults = kr::configDb()->extensions();
        CIndexRule standard = CIndexRule::defaultRule();
        const QString defaultRule = CIndexRule::toXml(standard);
        for (const QString& ext : kr::configDb()->extensions()) {
            kr::setExtStat(ext, defaults.contains(ext) ? kr::ExtNew : kr::ExtDisabled);
            kr::setExtRule(ext, defaultRule);
            kr::setExtTotal(ext, 0);
        }
    }
    void TearDown() override { setUiSeam(nullptr); }

    std::unique_ptr<CExtMgrDlg> dialog() {
        auto d = std::make_unique<CExtMgrDlg>(nullptr, &m_changed);
        // The probe records each path it is asked about and answers through m_probeAnswer, which a
        // test may replace.
        d->setProbe([this](const QString& path) {
            m_probed << path;
            return m_probeAnswer(path);
        });
        d->setWriter(&m_writer);
        return d;
    }
    static QTreeWidgetItem* row(CExtMgrDlg& d, const QString& ext) {
        const QList<QTreeWidgetItem*> rows = d.list()->findItems(ext, Qt::MatchExactly, 0);
        // QList::value gives null when no row matches exactly.
        return rows.value(0);
    }
    static void call(CExtMgrDlg& d, const char* slot) { QMetaObject::invokeMethod(&d, slot); }
    // A file of that size under this test's folder on drive C:.
    QString file(const QString& rel, qint64 size, char fill = 'a') {
        const QString path = m_base + '/' + rel;
        kr::test::writeFile(path, QByteArray());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadWrite));
        // Larger sizes only resize the file, so the 50 MiB samples cost no real writes.
        if (size <= 4096) f.write(QByteArray(size, fill));
        else f.resize(size);  // sparse
        return path;
    }
    static QString dbRule(const QString& ext) { return kr::configDb()->getExtRule(ext); }
    static int dbStat(const QString& ext) { return kr::configDb()->getExtStat(ext); }

    QString m_base;
    kr::test::CScriptedSeam m_seam;
    CRecordingWriter m_writer;
    // Starts true so the tests see the dialog itself clear it.
    bool m_changed = true;
    QStringList m_probed;
    std::function<bool(const QString&)> m_probeAnswer = [](const QString&) { return true; };
};

TEST_F(ExtMgrDlgTest, TheListShowsTheStoredTypesAndOkWithoutChangesWritesNothing) {
    kr::setExtStat(".et", kr::ExtDisabled);
    kr::setExtTotal(".pdf", 42);
    auto d = dialog();
    EXPECT_FALSE(m_changed);
    // The eleven defaults, less .et, which is disabled and so hidden.
    EXPECT_EQ(d->list()->topLevelItemCount(), 10);
    EXPECT_EQ(row(*d, ".et"), nullptr);
    QTreeWidgetItem* pdf = row(*d, ".pdf");
    ASSERT_NE(pdf, nullptr);
    EXPECT_EQ(pdf->text(2), "1076|%1|%2");
    EXPECT_EQ(pdf->text(3), "42");
    EXPECT_EQ(pdf->text(4), "1074|%1|%2");
    EXPECT_EQ(pdf->data(0, kr::gui::kRuleRole).toString(), dbRule(".pdf"));
    call(*d, "onOK");
    EXPECT_TRUE(m_writer.log.isEmpty());
    EXPECT_FALSE(m_changed);
    EXPECT_TRUE(m_seam.boxes.isEmpty());
}

TEST_F(ExtMgrDlgTest, ASampleFileIsCheckedBeforeItIsProbed) {
    const struct {
        const char* name;
        QString path;
        bool probeAnswer;
        QString box;  // "" : added
    } rows[] = {
        {"no suffix", file("README", 100), true, "1093|README|%2"},
        {"listed", file("a.TXT", 100), true, "1095|TXT|%2"},
        {"79 bytes", file("s.abc", 79), true, "1097|s.abc|abc"},
        {"80 bytes", file("t.abc", 80), false, "1098|t.abc|abc"},
        {"50 MiB + 1", file("big.abd", 52428801), true, "1096|big.abd|abd"},
        {"50 MiB", file("big.abe", 52428800), true, ""},
    };
    auto d = dialog();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        m_seam.boxes.clear();
        m_seam.dialogs.clear();
        m_probed.clear();
        m_seam.fileAnswers = {r.path};
        m_probeAnswer = [&](const QString&) { return r.probeAnswer; };
        call(*d, "onAddType");
        if (r.box.isEmpty()) {
            EXPECT_TRUE(m_seam.boxes.isEmpty());
            EXPECT_EQ(m_seam.dialogs, QStringList({"CExtEditDlg"}));  // the new type's rule is edited at once
        } else {
            ASSERT_EQ(m_seam.boxes.size(), 1);
            EXPECT_EQ(m_seam.boxes[0].text, r.box);
        }
        const bool probed = QString(r.name) == "80 bytes" || r.box.isEmpty();
        EXPECT_EQ(m_probed.size(), probed ? 1 : 0);
    }
    QTreeWidgetItem* added = row(*d, ".abe");
    ASSERT_NE(added, nullptr);
    // The new type shows "..." as its count and starts with type 2, listing C:\Windows, and state
    // 3.
    EXPECT_EQ(added->text(3), "...");
    CIndexRule rule;
    ASSERT_TRUE(CIndexRule::fromXml(rule, added->data(0, kr::gui::kRuleRole).toString()));
    EXPECT_EQ(rule.ruleType(), 2);
    EXPECT_EQ(rule.paths(), QStringList({"C:\\Windows"}));
    EXPECT_EQ(d->types().stat().value(".abe"), 3);
}

// Removing a stored type, then adding it again by a sample file, and a removed type added here: OK writes the
// stored type's new state and rule and leaves no trace of the other. A suffix holding SQL is stored as it stands.
TEST_F(ExtMgrDlgTest, RemovalReAddingAndALiteralSuffixAreWrittenStatsFirstUnderTheLock) {
    // The suffix carries a quote and SQL. It is stored lowercased, exactly as text.
    const QString hostile = file("a.x');delete from IndexStat;--", 200);
    auto d = dialog();
    d->list()->setCurrentItem(row(*d, ".txt"));
    call(*d, "onRemove");
    EXPECT_EQ(d->types().stat().value(".txt"), 5);
    m_seam.fileAnswers = {file("again.txt", 200), hostile, file("gone.zz1", 200)};
    // Re-adds .txt, adds the hostile suffix and adds .zz1. Removing .zz1, which existed only here,
    // drops it from the state map instead of marking it 5.
    for (int i = 0; i < 3; ++i) call(*d, "onAddType");
    d->list()->setCurrentItem(row(*d, ".zz1"));
    call(*d, "onRemove");
    EXPECT_FALSE(d->types().stat().contains(".zz1"));
    call(*d, "onOK");
    const QString ext = ".x');delete from indexstat;--";
    // Each write runs under its own lock and unlock pair. .txt gets only its state, as its rule is
    // unchanged. The new type is added outside the lock, then its state and its rule are written
    // in separate locked steps.
    EXPECT_EQ(m_writer.log, QStringList({"lock", "stat .txt 3", "unlock", "add " + ext, "lock", "stat " + ext + " 3",
                                         "unlock", "lock", "rule " + ext, "unlock"}));  // .txt has its old rule again
    EXPECT_TRUE(m_changed);
    EXPECT_TRUE(m_seam.boxes.isEmpty());
    EXPECT_EQ(dbStat(ext), 3);
    EXPECT_EQ(dbStat(".txt"), 3);
    EXPECT_EQ(dbRule(".txt"), xml(2, {"C:\\Windows"}));
    // The eleven defaults plus the hostile suffix; .zz1 never reaches the database.
    EXPECT_EQ(kr::configDb()->extensions().size(), 12);
    EXPECT_FALSE(kr::configDb()->extensions().contains(".zz1"));
}

TEST_F(ExtMgrDlgTest, AFolderScanProbesNewTypesAndTakesTheFolderIntoListedRules) {
    const QString folder = m_base + "/scan";
    file("scan/tiny.abc", 4);
    file("scan/p.jpg", 1000);
    file("scan/bin.xyz", 600, '\0');
    file("scan/sub/bin2.xyz", 600, '\0');
    file("scan/small.qqq", 400, '\0');
    file("scan/sub/small2.qqq", 400, '\0');
    file("scan/good.md", 100);
    file("scan/sub/good2.md", 100);
    file("scan/back\\slash.zzz", 100);
    file("scan/.hidden.zzy", 100);
    file("scan/a.doc", 100);
    file("scan/a.pdf", 100);
    file("scan/a.xls", 100);
    const QString win = platform::toWindowsPath(folder);
    ASSERT_FALSE(win.isEmpty());
    kr::setExtRule(".doc", xml(2, {win}));
    kr::setExtRule(".pdf", xml(1, {"C:\\other"}));
    kr::setExtRule(".xls", xml(0, {}));
    m_probeAnswer = [](const QString& path) { return path.endsWith(".md"); };

    auto d = dialog();
    m_seam.folderAnswers = {folder};
    call(*d, "onAddFolder");
    ASSERT_TRUE(kr::test::waitFor([&] { return !d->scanning() && row(*d, ".md"); }));
    QStringList probedExts;
    for (const QString& p : m_probed) probedExts << p.mid(p.lastIndexOf('.'));
    probedExts.sort();
    // The 4-byte file, the JPEG, the file named with a backslash, the hidden file and the stored
    // .doc, .pdf and .xls are never probed. Only one .xyz is probed, while both .qqq files are.
    // Only one .md is probed before the type is taken.
    EXPECT_EQ(probedExts, QStringList({".md", ".qqq", ".qqq", ".xyz"}));
    for (const QString& p : m_probed) EXPECT_TRUE(p.startsWith(win + "\\")) << p.toStdString();
    EXPECT_TRUE(CExtScan::isKnownNonText(".XYZ"));   // a failure over 512 bytes
    EXPECT_FALSE(CExtScan::isKnownNonText(".qqq"));  // a failure at 400 bytes

    // Every type found in the folder gets state 3; .txt, which is not in it, keeps 1.
    for (const char* ext : {".md", ".doc", ".pdf", ".xls"}) EXPECT_EQ(d->types().stat().value(ext), 3) << ext;
    EXPECT_EQ(d->types().stat().value(".txt"), 1);
    // A new type becomes only-listed with the folder. All-but-listed drops the folder from its
    // list, and only-listed appends it. All files keeps an empty list.
    EXPECT_EQ(row(*d, ".md")->data(0, kr::gui::kRuleRole).toString(), xml(1, {win}));
    EXPECT_EQ(row(*d, ".md")->text(4), "1073|%1|%2");
    EXPECT_EQ(row(*d, ".doc")->data(0, kr::gui::kRuleRole).toString(), xml(2, {}));
    EXPECT_EQ(row(*d, ".pdf")->data(0, kr::gui::kRuleRole).toString(), xml(1, {"C:\\other", win}));
    EXPECT_EQ(row(*d, ".xls")->data(0, kr::gui::kRuleRole).toString(), xml(0, {}));

    // The tooltip of a row shows the rule it will store, its folders native.
    d->resize(600, 450);
    // The dialog must be shown so visualItemRect has geometry for the tooltip event at the .pdf
    // row's centre.
    d->show();
    const QRect rect = d->list()->visualItemRect(row(*d, ".pdf"));
    QHelpEvent tip(QEvent::ToolTip, QPoint(), d->list()->viewport()->mapToGlobal(rect.center()));
    QCoreApplication::sendEvent(d.get(), &tip);
    EXPECT_EQ(d->lastTooltip(), "1104|.pdf|" + row(*d, ".pdf")->text(1).toHtmlEscaped() + folder.toHtmlEscaped() +
                                    "<br/>" + g_root->file("drive_C/other").toHtmlEscaped() + "<br/>");

    call(*d, "onOK");
    EXPECT_TRUE(m_changed);
    EXPECT_EQ(dbStat(".md"), 3);
    EXPECT_EQ(dbRule(".md"), xml(1, {win}));
    EXPECT_EQ(dbRule(".doc"), xml(2, {}));
    EXPECT_EQ(dbStat(".xls"), 3);
}

TEST_F(ExtMgrDlgTest, ALockHeldElsewhereOrAFailedWriteIsReportedAndRaisesNoFlag) {
    const struct {
        const char* name;
        bool lockHeld;
        QStringList log;
    } cases[] = {
        {"the lock held by another process", true, {"lock"}},
        {"a write that fails", false, {"lock", "stat .txt 5", "unlock"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<kr::test::CPeer> holder;
        if (c.lockHeld) {
            // A peer process takes the config lock and reports "locked" before the dialog tries
            // it.
            holder = std::make_unique<kr::test::CPeer>("kr_services_peer", QStringList{"hold-lock"});
            ASSERT_EQ(holder->readLine(), "locked");
        }
        m_seam.boxes.clear();
        m_writer.log.clear();
        m_writer.failStats = !c.lockHeld;
        auto d = dialog();
        // With the lock held, lock fails after 200 ms and nothing else is logged. With failStats
        // set, the stat is logged but not stored. Both cases show the same box and leave .txt at
        // state 1.
        d->setLockWaitMs(200);  // bounded: a held lock is a failed write
        d->list()->setCurrentItem(row(*d, ".txt"));
        call(*d, "onRemove");
        call(*d, "onOK");
        EXPECT_FALSE(m_changed);
        ASSERT_EQ(m_seam.boxes.size(), 1);
        EXPECT_EQ(m_seam.boxes[0].text, "1201|%1|%2");
        EXPECT_EQ(dbStat(".txt"), 1);
        EXPECT_EQ(m_writer.log, c.log);
    }
}

TEST_F(ExtMgrDlgTest, CancelAfterChangesWritesNothing) {
    auto d = dialog();
    d->list()->setCurrentItem(row(*d, ".pdf"));
    call(*d, "onRemove");
    // Cancel drops the removal without any write, and m_changed stays false.
    call(*d, "onCancel");
    EXPECT_FALSE(m_changed);
    EXPECT_TRUE(m_writer.log.isEmpty());
    EXPECT_EQ(dbStat(".pdf"), 1);
    // Edit and Remove without a current row only warn.
    d->list()->setCurrentItem(nullptr);
    // Without a current row, Edit and Remove each warn with a box of their own.
    call(*d, "onEdit");
    call(*d, "onRemove");
    ASSERT_EQ(m_seam.boxes.size(), 2);
    EXPECT_EQ(m_seam.boxes[0].text, "1101|%1|%2");
    EXPECT_EQ(m_seam.boxes[1].text, "1102|%1|%2");
}

}  // namespace
