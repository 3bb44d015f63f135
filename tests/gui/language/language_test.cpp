// Language files: which files count, how names and texts are read, and how loading keeps or replaces texts.
#include "gui/language/language.h"

#include "common/langtext.h"
#include "platform/appfolders.h"
#include "support/testutil.h"

#include <QDir>
#include <QFile>
#include <QStringEncoder>
#include <gtest/gtest.h>

namespace {

using kr::test::TempDir;
using kr::test::writeFile;

QByteArray deutsch(const QByteArray& extra = {}) { return "[Info]\nName=Deutsch\n[Texts]\n1069=OK\n" + extra; }

TEST(Language, ReadsTextLinesAsTheyStand) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("Deutsch.ini"), deutsch("1017=Mindestens %1 Zeichen\n"
                                                           "x 1200=abc\n"
                                                           ";1201=abc\n"
                                                           "0012=zero twelve\n"
                                                           "12=twelve\n"
                                                           "1300=  padded  \n"
                                                           "1301=first\n"
                                                           "1301=second\n"
                                                           "1302=a=b\n"
                                                           "Name2=x\n"
                                                           "abc=def\n")));
    CLanguage lang(nullptr, "Deutsch", dir.path());
    EXPECT_EQ(lang.name(), "Deutsch");
    const struct { const char* id; const char* text; } rows[] = {
        {"1069", "OK"},
        {"1017", "Mindestens %1 Zeichen"},  // placeholders are the caller's
        {"1200", "abc"},                    // the pattern is not anchored
        {"1201", "abc"},                    // nor does a leading ';' make a comment of a text line
        {"0012", "zero twelve"},            // ids are strings of digits
        {"12", "twelve"},
        {"1300", "  padded  "},             // blanks at both ends stay
        {"1301", "second"},                 // a later line replaces an earlier one
        {"1302", "a=b"},                    // the first '=' after the digits ends the id
        {"2", "x"},                         // "Name2=x": the digit run before the '=' is the id
        {"1070", ""},                       // not defined
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(lang.text(r.id), QString::fromUtf8(r.text));
    }
}

TEST(Language, LoadKeepsTheLoadedLanguageUnlessAnotherLoads) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("Deutsch.ini"), deutsch()));
    ASSERT_TRUE(writeFile(dir.file("English.ini"), "[Info]\nName=English\n1069=Yes\n"));
    CLanguage lang(nullptr, "Deutsch", dir.path());
    ASSERT_EQ(lang.text("1069"), "OK");

    // The loaded name is not read again, even when its file changed.
    ASSERT_TRUE(writeFile(dir.file("Deutsch.ini"), "[Info]\nName=Deutsch\n1069=Changed\n"));
    EXPECT_TRUE(lang.load("Deutsch"));
    EXPECT_EQ(lang.text("1069"), "OK");

    // A name no file declares (names compare exactly) fails and keeps the language and its texts.
    EXPECT_FALSE(lang.load("Français"));
    EXPECT_FALSE(lang.load("deutsch"));
    EXPECT_EQ(lang.name(), "Deutsch");
    EXPECT_EQ(lang.text("1069"), "OK");

    EXPECT_TRUE(lang.load("English"));
    EXPECT_EQ(lang.name(), "English");
    EXPECT_EQ(lang.text("1069"), "Yes");
    EXPECT_TRUE(lang.load("Deutsch"));  // another name: read anew
    EXPECT_EQ(lang.text("1069"), "Changed");

    // Without any language file nothing loads and every text is empty.
    TempDir empty;
    CLanguage none(nullptr, "English", empty.path());
    EXPECT_EQ(none.name(), "");
    EXPECT_TRUE(none.names().isEmpty());
    EXPECT_EQ(none.text("1069"), "");
}

QByteArray encoded(const QString& text, QStringConverter::Encoding encoding) {
    QStringEncoder encode(encoding, QStringConverter::Flag::WriteBom);
    return encode(text);
}

TEST(Language, LineEndsAndByteOrderMarksReadTheSame) {
    const QString content = QStringLiteral("[Info]\nName=简体中文\n[Texts]\n1002=搜索\n1003= 名称 \n1069=确定\n");
    QString crlf = content;
    crlf.replace(u'\n', QStringLiteral("\r\n"));
    const struct { const char* file; QByteArray bytes; } rows[] = {
        {"lf.ini", content.toUtf8()},
        {"crlf.ini", crlf.toUtf8()},
        {"utf8bom.ini", encoded(crlf, QStringConverter::Utf8)},
        {"utf16le.ini", encoded(content, QStringConverter::Utf16LE)},
        {"utf16be.ini", encoded(crlf, QStringConverter::Utf16BE)},
        {"utf32le.ini", encoded(content, QStringConverter::Utf32LE)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        TempDir dir;
        ASSERT_TRUE(writeFile(dir.file(r.file), r.bytes));
        CLanguage lang(nullptr, QStringLiteral("简体中文"), dir.path());
        EXPECT_EQ(lang.names(), QStringList{QStringLiteral("简体中文")});
        EXPECT_EQ(lang.name(), QStringLiteral("简体中文"));
        EXPECT_EQ(lang.text("1002"), QStringLiteral("搜索"));
        EXPECT_EQ(lang.text("1003"), QStringLiteral(" 名称 "));
        EXPECT_EQ(lang.text("1069"), QStringLiteral("确定"));
    }
}

TEST(Language, ScanCountsOnlyLanguageFilesOfTheFolder) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("DE.INI"), deutsch()));                                   // suffix in any case
    ASSERT_TRUE(writeFile(dir.file("Quoted.ini"), "[info]\n  name = \"Español\" \n"));        // any case, quotes
    ASSERT_TRUE(writeFile(dir.file("Twin1.ini"), "[Info]\nName=Twin\n1069=one\n"));
    ASSERT_TRUE(writeFile(dir.file("Twin2.ini"), "[Info]\nName=Twin\n1069=two\n"));
    ASSERT_TRUE(writeFile(dir.file(".Hidden.ini"), "[Info]\nName=Hidden\n"));                 // dot-file
    ASSERT_TRUE(writeFile(dir.file("NoName.ini"), "[Info]\nVersion=1\n1069=OK\n"));           // no Name
    ASSERT_TRUE(writeFile(dir.file("Elsewhere.ini"), "[Other]\nName=Elsewhere\n"));            // Name not in [Info]
    ASSERT_TRUE(writeFile(dir.file("Commented.ini"), "[Info]\n;Name=Commented\n"));
    ASSERT_TRUE(writeFile(dir.file("Empty.ini"), "[Info]\nName=\n"));
    ASSERT_TRUE(writeFile(dir.file("Other.txt"), "[Info]\nName=Text\n"));                     // not *.ini
    ASSERT_TRUE(writeFile(dir.file("sub/Sub.ini"), "[Info]\nName=Sub\n"));                    // subfolder
    ASSERT_TRUE(writeFile(dir.file("outside/Linked.ini"), "[Info]\nName=Linked\n"));
    ASSERT_TRUE(QFile::link(dir.file("outside/Linked.ini"), dir.file("Linked.ini")));         // symbolic link
    ASSERT_TRUE(QDir().mkpath(dir.file("Folder.ini")));                                       // a folder

    CLanguage lang(nullptr, "", dir.path());
    QStringList names = lang.names();
    names.sort();
    EXPECT_EQ(names, (QStringList{"Deutsch", "Español", "Twin", "Twin"}));
    EXPECT_FALSE(lang.load("Hidden"));
    EXPECT_FALSE(lang.load("Linked"));
    EXPECT_TRUE(lang.load("Español"));
    // Two files with one name: the name loads one of them.
    EXPECT_TRUE(lang.load("Twin"));
    EXPECT_TRUE(lang.text("1069") == "one" || lang.text("1069") == "two") << lang.text("1069").toStdString();
}

TEST(Language, CurrentLanguageIsTheSourceOfTheWindowTexts) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("Deutsch.ini"), deutsch("1114=%1 Dokumente in %2 s\n")));
    const QString builtIn = kr::gui::langText(kr::gui::kTextSearchDone, {"3", "0.5"});
    {
        CLanguage lang(nullptr, "Deutsch", dir.path());
        EXPECT_EQ(CLanguage::current(), nullptr);
        lang.makeCurrent();
        EXPECT_EQ(CLanguage::current(), &lang);
        EXPECT_EQ(kr::gui::langText(kr::gui::kTextSearchDone, {"3", "0.5"}), "3 Dokumente in 0.5 s");
        EXPECT_EQ(kr::gui::langText(kr::gui::kTextCancel), "");  // not in the file
    }
    EXPECT_EQ(CLanguage::current(), nullptr);
    EXPECT_EQ(kr::gui::langText(kr::gui::kTextSearchDone, {"3", "0.5"}), builtIn);
}

TEST(Language, FolderIsTheApplicationFoldersWhenItHoldsALanguage) {
    TempDir app;
    kr::test::ScopedEnv env("KR_APP_DIR", app.path().toUtf8());
    const QString shipped = QDir(platform::exeDir()).filePath("Language");
    EXPECT_EQ(CLanguage::defaultFolder(), shipped);
    ASSERT_TRUE(writeFile(app.file("Language/Notes.ini"), "[Info]\nVersion=2\n"));  // no language in it yet
    EXPECT_EQ(CLanguage::defaultFolder(), shipped);
    ASSERT_TRUE(writeFile(app.file("Language/Mine.ini"), "[Info]\nName=Mine\n"));
    EXPECT_EQ(CLanguage::defaultFolder(), app.file("Language"));
}

}  // namespace
