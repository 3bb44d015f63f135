// The installation: cmake --install of this build tree into a temporary prefix gives one application folder with
// the programs and Language/, and a desktop entry that starts the window by its absolute path, with its icon.
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>

namespace {

TEST(Install, PutsTheWindowItsLanguagesAndADesktopEntryIntoThePrefix) {
    const QString cmake = QStandardPaths::findExecutable("cmake");
    if (cmake.isEmpty()) GTEST_SKIP() << "no cmake";
    kr::test::TempDir prefix;
    QProcess install;
    install.start(cmake, {"--install", QStringLiteral(KR_TEST_BIN_DIR "/.."), "--prefix", prefix.path()});
    ASSERT_TRUE(install.waitForFinished(120000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().constData();

    const QString app = prefix.file("lib/koriva");
    EXPECT_TRUE(QFileInfo(app + "/KRGUI").isExecutable());
    // Every other program of this build goes beside it (krsc with KRService), and the document-export
    // component into ooti/ there.
    for (const char* program : {"KRService", "krsc", "KRIHelper", "KRDHelper2"}) {
        const bool built = QFileInfo(QStringLiteral(KR_TEST_BIN_DIR "/") + program).isExecutable();
        EXPECT_EQ(QFileInfo(app + '/' + program).isExecutable(), built) << program;
    }
    for (const char* library : {"ooti/sccda.dll", "ooti/sccex.dll", "ooti/sccfi.dll"}) {
        const bool built = QFileInfo::exists(QStringLiteral(KR_TEST_BIN_DIR "/") + library);
        EXPECT_EQ(QFileInfo::exists(app + '/' + library), built) << library;
    }
    EXPECT_TRUE(QFileInfo::exists(app + "/Language/English.ini"));
    EXPECT_TRUE(QFileInfo::exists(prefix.file("share/icons/hicolor/64x64/apps/koriva-searcher.png")));
    const QString entry = prefix.file("share/applications/koriva-searcher.desktop");
    ASSERT_TRUE(QFileInfo::exists(entry));
    const QByteArray text = kr::test::readFile(entry);
    EXPECT_TRUE(text.contains("Exec=" + (app + "/KRGUI").toUtf8() + "\n")) << text.constData();
    EXPECT_TRUE(text.contains("Icon=koriva-searcher\n"));
    EXPECT_TRUE(text.contains("Type=Application\n"));
    EXPECT_TRUE(text.contains("StartupWMClass=Koriva Searcher\n"));  // the class of the window (the program's name)

    // The installed window answers a switch that ends it at once.
    QProcess krgui;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KR_APP_DIR", prefix.file("data"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    krgui.setProcessEnvironment(env);
    krgui.start(app + "/KRGUI", {"/l", "9"});
    ASSERT_TRUE(krgui.waitForFinished(60000));
    EXPECT_EQ(krgui.exitCode(), 0);
}

}  // namespace
