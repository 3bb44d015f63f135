// Texts by id: the source can be replaced, placeholders are filled in one pass, the shipped English file holds
// every id of the table with its placeholders, and the window's code names texts only through the table.
#include "common/langtext.h"

#include "gui/language/language.h"
#include "support/testutil.h"

#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

namespace {

TEST(LangText, SourceAndPlaceholders) {
    EXPECT_FALSE(kr::gui::langText(kr::gui::kTextCount).isEmpty());  // built-in text without a source
    kr::gui::setTextSource([](int id) { return QStringLiteral("[%1] %2 in %3 s").arg(id).arg("%1", "%2"); });
    EXPECT_EQ(kr::gui::langText(kr::gui::kTextCount, {"2500", "1.5"}), "[1116] 2500 in 1.5 s");
    // An argument holding a placeholder is not filled again; missing arguments leave theirs.
    EXPECT_EQ(kr::gui::langText(kr::gui::kTextScopeNotLoaded, {"%2"}), "[1113] %2 in %2 s");
    kr::gui::setTextSource({});
    EXPECT_EQ(kr::gui::langText(kr::gui::kTextDriveLoaded, {"C"}), "Index of drive C loaded.");
}

TEST(LangText, TableIsSortedAndKnowsItsPlaceholders) {
    ASSERT_EQ(kr::gui::kTextTableSize, 199);  // 1000-1194 without 1037, 1038, 1176-1179; then 1195-1204
    for (int i = 1; i < kr::gui::kTextTableSize; ++i) ASSERT_LT(kr::gui::kTextTable[i - 1].id, kr::gui::kTextTable[i].id);
    EXPECT_EQ(kr::gui::textPlaceholders(kr::gui::kTextAboutText), 6);
    EXPECT_EQ(kr::gui::textPlaceholders(kr::gui::kTextOk), 0);
    EXPECT_EQ(kr::gui::textPlaceholders(1037), -1);
    EXPECT_EQ(kr::gui::textPlaceholders(999), -1);
    EXPECT_EQ(kr::gui::textPlaceholders(1199), 2);
    EXPECT_EQ(kr::gui::textPlaceholders(1202), 2);
    EXPECT_EQ(kr::gui::textPlaceholders(1203), 4);
    EXPECT_EQ(kr::gui::textPlaceholders(1205), -1);
}

// The placeholders a text holds: the n of every "%n" with n from 1 to 9.
QSet<int> placeholdersOf(const QString& text) {
    QSet<int> out;
    for (qsizetype i = 0; i + 1 < text.size(); ++i)
        if (text[i] == u'%' && text[i + 1] >= u'1' && text[i + 1] <= u'9') out.insert(text[i + 1].unicode() - u'0');
    return out;
}

TEST(LangText, ShippedEnglishDefinesEveryIdWithItsPlaceholders) {
    // The build copies the shipped files beside the executables, where the window reads them.
    const QString folder = kr::test::binPath("Language");
    CLanguage english(nullptr, "English", folder);
    ASSERT_EQ(english.name(), "English") << folder.toStdString();

    QSet<QString> tableIds;
    for (int i = 0; i < kr::gui::kTextTableSize; ++i) {
        const kr::gui::TextInfo& t = kr::gui::kTextTable[i];
        SCOPED_TRACE(t.id);
        tableIds.insert(QString::number(t.id));
        const QString text = english.text(QString::number(t.id));
        EXPECT_FALSE(text.trimmed().isEmpty());
        QSet<int> expected;
        for (int n = 1; n <= t.placeholders; ++n) expected.insert(n);
        EXPECT_EQ(placeholdersOf(text), expected) << text.toStdString();
    }
    // The about box's text closes the forum link that its sixth argument opens.
    const QString about = english.text(QString::number(kr::gui::kTextAboutText));
    EXPECT_GT(about.indexOf("</a>"), about.indexOf("%6"));

    // No id outside the table, and the search core's built-in texts read the same as the file.
    const QByteArray file = kr::test::readFile(QDir(folder).filePath("English.ini"));
    const QRegularExpression line(QStringLiteral("^[^0-9\\n]*([0-9]+)="), QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(QString::fromUtf8(file)); it.hasNext();) {
        const QString id = it.next().captured(1);
        EXPECT_TRUE(tableIds.contains(id)) << id.toStdString();
    }
    for (int i = 0; i < kr::gui::kTextTableSize; ++i) {
        const int id = kr::gui::kTextTable[i].id;
        const QString builtIn = kr::gui::langText(id);
        if (!builtIn.isEmpty()) {
            EXPECT_EQ(builtIn, english.text(QString::number(id))) << id;
        }
    }
}

TEST(LangText, WindowCodeNamesNoTextByBareNumber) {
    // Texts are named through TextId; a bare number in a look-up slips past the table and its placeholder counts.
    const QRegularExpression bare(QStringLiteral(
        R"((langText|msgShowMsgBox|onShowMsgBox)\s*\(\s*[0-9]|\btext\s*\(\s*(QStringLiteral\s*\(\s*)?"[0-9])"));
    const QString gui = QStringLiteral(KR_TEST_SOURCE_DIR) + "/gui";
    int files = 0;
    for (QDirIterator it(gui, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        ++files;
        const QStringList lines = QString::fromUtf8(kr::test::readFile(path)).split(u'\n');
        for (int i = 0; i < lines.size(); ++i)
            EXPECT_FALSE(bare.match(lines[i]).hasMatch()) << path.toStdString() << ":" << i + 1 << ": "
                                                          << lines[i].toStdString();
    }
    EXPECT_GT(files, 10);
}

}  // namespace
