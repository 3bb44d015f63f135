// The rule editor over a file type row: loading a rule, switching types, adding folders (shown native, kept in
// Windows form, refused off the drives), removing them, and what OK writes back into the row.
#include "gui/dialogs/exteditdlg.h"

#include "common/settings/indexrule.h"
#include "gui/dialogs/extrules.h"
#include "gui/windowfixture.h"

#include <gtest/gtest.h>

#include <QRadioButton>
#include <QTreeWidget>

// Lets gtest print QString values in failure messages as quoted text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using kr::test::TempDir;

// Made once for the whole suite, so every test shares one window process and one drive C:.
TempDir* g_root = nullptr;

QString xml(int type, const QStringList& folders) {
    // Builds the stored XML of a rule, so expected values compare directly with what OK writes
    // into the row.
    CIndexRule rule(type, folders);
    return CIndexRule::toXml(rule);
}

CIndexRule ruleOf(const QTreeWidgetItem& row) {
    // Parses the XML the row keeps under kRuleRole. A failed parse fails the test and returns a
    // default rule.
    CIndexRule rule;
    EXPECT_TRUE(CIndexRule::fromXml(rule, row.data(0, kr::gui::kRuleRole).toString()));
    return rule;
}

class ExtEditDlgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_root = new TempDir;
        qputenv("XDG_RUNTIME_DIR", g_root->path().toUtf8());
        kr::test::startWindowProcess(*g_root);
        kr::test::mapDrives(*g_root, "C");
        // "docs" and "Docs" differ only in case, which lets the folder tests check that folders
        // are compared case-sensitively.
        for (const char* f : {"docs", "Docs", "work"}) QDir().mkpath(g_root->file(QString("drive_C/") + f));
    }
    static void TearDownTestSuite() {
        delete g_root;
        g_root = nullptr;
    }
    // Message boxes and folder pickers go to m_seam, which records them and answers from its
    // scripted lists.
    void SetUp() override { setUiSeam(&m_seam); }
    void TearDown() override { setUiSeam(nullptr); }

    // A row of the file type manager for ".txt" with that rule.
    void setRule(const QString& ruleXml) {
        m_row.setText(0, ".txt");
        m_row.setText(1, "Plain text");
        m_row.setText(4, "old label");
        m_row.setData(0, kr::gui::kRuleRole, ruleXml);
    }
    static QString native(const QString& rel) { return g_root->file("drive_C/" + rel); }
    static void ok(CExtEditDlg& d) { QMetaObject::invokeMethod(&d, "onOK"); }

    kr::test::CScriptedSeam m_seam;
    QTreeWidgetItem m_row;
    bool m_changed = false;
};

TEST_F(ExtEditDlgTest, ATypeZeroRuleOpensEmptyAndOkWithoutChangeLeavesTheRow) {
    // A type-0 rule opens with All files checked and its stored folder hidden. OK with no change
    // keeps the XML, the label and m_changed exactly as they were.
    const QString stored = xml(0, {"C:\\docs"});
    setRule(stored);
    CExtEditDlg d(&m_row, nullptr, &m_changed);
    EXPECT_TRUE(d.allFilesButton()->isChecked());
    EXPECT_EQ(d.folderList()->topLevelItemCount(), 0);
    // Texts appear as the text id followed by its two arguments.
    EXPECT_EQ(d.windowTitle(), "1061|Plain text|.txt");
    ok(d);
    EXPECT_FALSE(m_changed);
    EXPECT_EQ(m_row.data(0, kr::gui::kRuleRole).toString(), stored);
    EXPECT_EQ(m_row.text(4), "old label");
}

TEST_F(ExtEditDlgTest, TypeSwitchesStoreTheNewRuleAndLabel) {
    const struct {
        const char* name;
        QString stored;
        int pick;  // 0 all files, 1 only listed, 2 all but listed
        int type;
        QStringList folders;
        const char* label;
    } rows[] = {
        {"all files to all-but without folders", xml(0, {}), 2, 2, {}, "1074|%1|%2"},
        {"only listed to all files keeps the folders", xml(1, {"C:\\docs", "C:\\work"}), 0, 0,
         {"C:\\docs", "C:\\work"}, "1075|%1|%2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        setRule(row.stored);
        m_changed = false;
        CExtEditDlg d(&m_row, nullptr, &m_changed);
        (row.pick == 0 ? d.allFilesButton() : row.pick == 1 ? d.onlyListedButton() : d.allButListedButton())
            ->setChecked(true);
        ok(d);
        EXPECT_TRUE(m_changed);
        EXPECT_EQ(ruleOf(m_row).ruleType(), row.type);
        EXPECT_EQ(ruleOf(m_row).paths(), row.folders);
        EXPECT_EQ(m_row.text(4), row.label);
    }
}

TEST_F(ExtEditDlgTest, FoldersAreShownNativeKeptInWindowsFormAndRefusedOffTheDrives) {
    setRule(xml(1, {"C:\\work"}));
    CExtEditDlg d(&m_row, nullptr, &m_changed);
    ASSERT_EQ(d.folderList()->topLevelItemCount(), 1);
    EXPECT_EQ(d.folderList()->topLevelItem(0)->text(0), native("work"));
    // The first "docs" is added and the second ignored; "Docs" is added; an empty answer is
    // dropped without a box. /proc is off the drives and refused with one box naming it.
    m_seam.folderAnswers = {native("docs"), native("docs"), native("Docs"), "", "/proc"};
    for (int i = 0; i < 5; ++i) QMetaObject::invokeMethod(&d, "onAdd");
    EXPECT_EQ(d.folders(), QStringList({"C:\\work", "C:\\docs", "C:\\Docs"}));  // case-sensitive, once each
    EXPECT_EQ(m_seam.folderCaptions.value(0), "1071|%1|%2");
    ASSERT_EQ(m_seam.boxes.size(), 1);
    EXPECT_EQ(m_seam.boxes[0].title, "1012|%1|%2");
    EXPECT_EQ(m_seam.boxes[0].text, "1200|/proc|%2");
    ok(d);
    EXPECT_TRUE(m_changed);
    // OK writes the folders sorted.
    EXPECT_EQ(ruleOf(m_row).paths(), QStringList({"C:\\Docs", "C:\\docs", "C:\\work"}));
}

TEST_F(ExtEditDlgTest, OnlyListedNeedsAFolderAndReorderingIsNoChange) {
    setRule(xml(1, {"C:\\docs"}));
    {
        CExtEditDlg d(&m_row, nullptr, &m_changed);
        // Removing the only folder of an only-listed rule makes OK warn with one box. The row and
        // m_changed stay as they were.
        d.folderList()->topLevelItem(0)->setSelected(true);
        QMetaObject::invokeMethod(&d, "onRemove");
        EXPECT_TRUE(d.folders().isEmpty());
        ok(d);
        ASSERT_EQ(m_seam.boxes.size(), 1);
        EXPECT_EQ(m_seam.boxes[0].text, "1072|%1|%2");
        EXPECT_FALSE(m_changed);
        EXPECT_EQ(ruleOf(m_row).paths(), QStringList({"C:\\docs"}));
    }
    setRule(xml(2, {"C:\\docs", "C:\\work"}));
    CExtEditDlg d(&m_row, nullptr, &m_changed);
    d.folderList()->selectAll();
    QMetaObject::invokeMethod(&d, "onRemove");
    // The same folders, removed and re-added in another order, count as no change.
    m_seam.folderAnswers = {native("work"), native("docs")};
    QMetaObject::invokeMethod(&d, "onAdd");
    QMetaObject::invokeMethod(&d, "onAdd");
    ok(d);
    EXPECT_FALSE(m_changed);
}

TEST(ExtRules, ChangeTestLabelsAndTooltips) {
    kr::test::useEchoTexts();
    // Folders are ignored for type 0; order and duplicates never matter; case does. XML that
    // cannot be parsed always counts as changed.
    EXPECT_FALSE(kr::gui::ruleChanged(xml(0, {"C:\\a"}), 0, {"C:\\b"}));
    EXPECT_FALSE(kr::gui::ruleChanged(xml(2, {"C:\\b", "C:\\a"}), 2, {"C:\\a", "C:\\b", "C:\\a"}));
    EXPECT_TRUE(kr::gui::ruleChanged(xml(2, {"C:\\a"}), 1, {"C:\\a"}));
    EXPECT_TRUE(kr::gui::ruleChanged(xml(1, {"C:\\a"}), 1, {"C:\\A"}));
    EXPECT_TRUE(kr::gui::ruleChanged("not xml", 1, {"C:\\a"}));
    EXPECT_EQ(kr::gui::ruleLabelId(7), 1075);
    EXPECT_EQ(kr::gui::ruleTooltip(".txt", "Text", xml(0, {"C:\\a"})), "1103|.txt|Text");
    // Folders once each, sorted, escaped; the names of the row too.
    EXPECT_EQ(kr::gui::ruleTooltip(".t<x", "A&B", xml(1, {"Z:\\b<i>", "Z:\\a", "Z:\\a"})),
              "1104|.t&lt;x|A&amp;BZ:\\a<br/>Z:\\b&lt;i&gt;<br/>");
    EXPECT_EQ(kr::gui::ruleTooltip(".txt", "Text", xml(9, {})), "1105|.txt|Text");
}

}  // namespace
