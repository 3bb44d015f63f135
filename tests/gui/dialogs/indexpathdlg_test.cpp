// The index folder dialog and its logic: the folder a choice gives (the current folder again in any spelling is
// no change), the hidden mark in the parent's ".hidden", and the dialog's OK and browse.
#include "gui/dialogs/indexpathdlg.h"

#include "common/langtext.h"
#include "common/settings/configdb.h"
#include "gui/dialogs/indexfolder.h"
#include "gui/windowfixture.h"
#include "platform/fileinfo.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

// Lets gtest show a QString in a failed expectation as quoted text, so the spellings in the tables
// below can be read in the output.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using kr::test::TempDir;

// Shared by the whole suite: made in SetUpTestSuite and deleted in TearDownTestSuite, while each
// test has its own m_dir.
TempDir* g_root = nullptr;

class IndexPathDlgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_root = new TempDir;
        // Set before startWindowProcess, so that call already sees the runtime folder inside the
        // temporary root.
        qputenv("XDG_RUNTIME_DIR", g_root->path().toUtf8());
        kr::test::startWindowProcess(*g_root);
    }
    static void TearDownTestSuite() {
        delete g_root;
        g_root = nullptr;
    }
    // Each test starts with base/Koriva stored as IndexPath, and the seam installed, so every
    // browse takes its answer from m_seam.folderAnswers.
    void SetUp() override {
        setUiSeam(&m_seam);
        m_current = m_dir.file("base/Koriva");
        QDir().mkpath(m_current);
        ASSERT_TRUE(kr::setSetting(kr::kSettingIndexPath, m_current));
    }
    // Uninstalls the seam before m_seam is destroyed with the fixture.
    void TearDown() override { setUiSeam(nullptr); }

    TempDir m_dir;
    QString m_current;
    kr::test::CScriptedSeam m_seam;
};

// A choice names a parent folder, and the index goes in its Koriva child; an empty result means no
// change. Choosing base gives "" because base/Koriva is current, while choosing base/Koriva itself
// gives base/Koriva/Koriva.
TEST_F(IndexPathDlgTest, AChoiceGivesItsKorivaFolderUnlessThatIsTheCurrentOne) {
    ASSERT_TRUE(QFile::link(m_dir.file("base"), m_dir.file("link")));
    const struct {
        QString chosen, expected;
    } rows[] = {
        {m_dir.file("base"), ""},             // the parent of the current folder
        {m_dir.file("base/"), ""},
        {m_dir.file("link"), ""},             // the same through a link
        {m_dir.file("base/Koriva/.."), ""},
        {m_dir.file("other"), m_dir.file("other/Koriva")},
        {m_dir.file("base/Koriva"), m_dir.file("base/Koriva/Koriva")},
        {"/", "/Koriva"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.chosen.toStdString());
        EXPECT_EQ(kr::gui::indexFolderOfChoice(row.chosen, m_current), row.expected);
    }
}

// The list starts as "a\nKoriva2\n". Hiding twice appends "Koriva\n" only once, and Koriva2 never
// counts as Koriva. Showing again, even with a trailing slash on the path, removes just that line.
TEST_F(IndexPathDlgTest, TheHiddenMarkIsOneLineOfTheParentsList) {
    const QString list = m_dir.file("base/.hidden");
    EXPECT_FALSE(kr::gui::isFolderHidden(m_current));
    EXPECT_TRUE(kr::gui::setFolderHidden(m_current, false));
    EXPECT_FALSE(QFileInfo::exists(list));  // showing makes no list
    ASSERT_TRUE(kr::test::writeFile(list, "a\nKoriva2\n"));
    EXPECT_TRUE(kr::gui::setFolderHidden(m_current, true));
    EXPECT_TRUE(kr::gui::setFolderHidden(m_current, true));  // listed once
    EXPECT_EQ(kr::test::readFile(list), "a\nKoriva2\nKoriva\n");
    EXPECT_TRUE(kr::gui::isFolderHidden(m_current));
    EXPECT_TRUE(kr::gui::setFolderHidden(m_current + "/", false));
    EXPECT_EQ(kr::test::readFile(list), "a\nKoriva2\n");
    EXPECT_FALSE(kr::gui::isFolderHidden(m_current));
}

TEST_F(IndexPathDlgTest, TheStoredHideChoiceShows) {
    // "2" checks the box, while "0" and the unparsable "x" leave it clear. The title is text 1180
    // as the test text source renders it, with its placeholders still unfilled.
    for (const auto& [stored, checked] : {std::pair{"2", true}, {"0", false}, {"x", false}}) {
        ASSERT_TRUE(kr::setSetting(kr::kSettingIndexPathHide, stored));
        CIndexPathDlg dialog;
        EXPECT_EQ(dialog.hideBox()->isChecked(), checked) << stored;
        EXPECT_EQ(dialog.path(), m_current);
        EXPECT_EQ(dialog.windowTitle(), "1180|%1|%2");
    }
}

TEST_F(IndexPathDlgTest, OkAcceptsOnlyANewFolderAndAppliesTheHideChoiceEitherWay) {
    ASSERT_TRUE(kr::setSetting(kr::kSettingIndexPathHide, "0"));
    {
        // The parent of the current folder chosen: no change; OK stores and applies the hide choice, then rejects.
        CIndexPathDlg dialog;
        m_seam.folderAnswers = {m_dir.file("base")};
        QMetaObject::invokeMethod(&dialog, "onBrowse");
        EXPECT_FALSE(dialog.changed());
        dialog.hideBox()->setChecked(true);
        QMetaObject::invokeMethod(&dialog, "onOk");
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_TRUE(kr::gui::isFolderHidden(m_current));
        QString hide;
        kr::getSetting(kr::kSettingIndexPathHide, hide);
        EXPECT_EQ(hide, "1");
    }
    {
        // Built after the first block, so the box reflects the "1" that OK stored there.
        CIndexPathDlg dialog;
        EXPECT_TRUE(dialog.hideBox()->isChecked());
        // An empty answer is a cancelled browse and leaves the path as it was.
        m_seam.folderAnswers = {""};  // cancelled
        QMetaObject::invokeMethod(&dialog, "onBrowse");
        EXPECT_FALSE(dialog.changed());
        // The trailing slash is dropped, so the path becomes other/Koriva.
        m_seam.folderAnswers = {m_dir.file("other/")};
        QMetaObject::invokeMethod(&dialog, "onBrowse");
        EXPECT_TRUE(dialog.changed());
        EXPECT_EQ(dialog.path(), m_dir.file("other/Koriva"));
        dialog.hideBox()->setChecked(false);
        // OK makes other/Koriva, accepts, and leaves it unhidden because the box was cleared.
        QMetaObject::invokeMethod(&dialog, "onOk");
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_TRUE(QFileInfo(m_dir.file("other/Koriva")).isDir());
        EXPECT_FALSE(kr::gui::isFolderHidden(m_dir.file("other/Koriva")));
    }
    QString path;
    kr::getSetting(kr::kSettingIndexPath, path);
    // Accepting only reports the choice; IndexPath still holds base/Koriva.
    EXPECT_EQ(path, m_current);  // the dialog never moves the index itself
}

// A new folder and then the current one again: the second choice holds, and OK changes nothing.
TEST_F(IndexPathDlgTest, TheCurrentFolderChosenAfterAnotherIsHonoured) {
    // The second browse picks base again, which must undo the first choice rather than be ignored.
    CIndexPathDlg dialog;
    m_seam.folderAnswers = {m_dir.file("other"), m_dir.file("base")};
    QMetaObject::invokeMethod(&dialog, "onBrowse");
    ASSERT_TRUE(dialog.changed());
    QMetaObject::invokeMethod(&dialog, "onBrowse");
    EXPECT_FALSE(dialog.changed());
    EXPECT_EQ(dialog.path(), m_current);
    QMetaObject::invokeMethod(&dialog, "onOk");
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    // Nothing was made, since folders are only created at OK and OK rejected here.
    EXPECT_FALSE(QFileInfo::exists(m_dir.file("other/Koriva")));
}

// The folder OK makes is the user's alone, whatever the umask.
TEST_F(IndexPathDlgTest, TheFolderOkMakesIsPrivate) {
    CIndexPathDlg dialog;
    m_seam.folderAnswers = {m_dir.file("new")};
    QMetaObject::invokeMethod(&dialog, "onBrowse");
    // The umask of 022 covers only onOk and is restored right after. Both new and new/Koriva, each
    // made by OK, must still come out 0700.
    const mode_t before = umask(022);
    QMetaObject::invokeMethod(&dialog, "onOk");
    umask(before);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(platform::fileMode(m_dir.file("new")), 0700);
    EXPECT_EQ(platform::fileMode(m_dir.file("new/Koriva")), 0700);
}

// The explanation shows whole at the dialog's start size, however long it is in the language in use.
TEST_F(IndexPathDlgTest, TheExplanationIsNotCutOff) {
    for (int sentences : {1, 4, 8}) {
        SCOPED_TRACE(sentences);
        const QString text = QString("The index is kept in the folder below; a folder named Koriva is made there. ").repeated(sentences);
        // The long text is used only while the dialog is built; the source is restored right
        // after, so other ids keep the plain "id|%1|%2" form.
        kr::gui::setTextSource([text](int id) { return id == 1182 ? text : QString::number(id) + "|%1|%2"; });
        CIndexPathDlg dialog;
        kr::gui::setTextSource([](int id) { return QString::number(id) + "|%1|%2"; });
        auto* label = dialog.findChild<QLabel*>();
        ASSERT_NE(label, nullptr);
        ASSERT_EQ(label->text(), text);
        dialog.show();
        QCoreApplication::processEvents();
        // A height below heightForWidth would clip lines of the wrapped text. The next check keeps
        // the label's bottom above the line edit, so the two never overlap.
        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
        EXPECT_LE(label->geometry().bottom(), dialog.findChild<QLineEdit*>()->geometry().top());
    }
}

}  // namespace
