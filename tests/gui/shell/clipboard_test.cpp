// Files on the clipboard, read back by a second program on a private X server (Xvfb), as a file manager's paste
// would read them: copy, cut, and names outside any 8-bit code page.
#include "gui/shell/shellutils.h"

#include "support/testutil.h"

#include <QApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
// Qt's X event thread and libxcb synchronise through locks that are not instrumented in this build; races are
// looked for in instrumented code only.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace {

// A private X server for the whole test program, started before the application connects to a display.
class PrivateDisplay : public ::testing::Environment {
public:
    void SetUp() override {
        // -displayfd picks a free display and writes its number to standard output.
        m_server.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
        ASSERT_TRUE(m_server.waitForStarted(60000));
        while (!m_server.canReadLine()) ASSERT_TRUE(m_server.waitForReadyRead(60000));
        display = ":" + m_server.readLine().trimmed();
        qputenv("DISPLAY", display);
        static int argc = 3;
        static char name[] = "clipboard_test", platform[] = "-platform", xcb[] = "xcb";
        static char* argv[] = {name, platform, xcb, nullptr};
        m_app = new QApplication(argc, argv);
    }
    void TearDown() override {
        delete m_app;
        m_server.kill();
        m_server.waitForFinished(60000);
    }
    QByteArray display;

private:
    QProcess m_server;
    QApplication* m_app = nullptr;
};

::testing::Environment* const g_display = ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

// What the second program read: format -> data ("-" missing).
QMap<QByteArray, QByteArray> readByAnotherProgram() {
    QProcess reader;
    QEventLoop loop;  // the clipboard's owner must answer the reader's requests meanwhile
    QObject::connect(&reader, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    reader.start(kr::test::binPath("clipreader"), {});
    loop.exec();
    EXPECT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().constData();
    QMap<QByteArray, QByteArray> out;
    for (const QByteArray& line : reader.readAllStandardOutput().split('\n')) {
        const int blank = line.indexOf(' ');
        if (blank > 0) out.insert(line.left(blank), line.mid(blank + 1) == "-" ? "-" : QByteArray::fromBase64(line.mid(blank + 1)));
    }
    return out;
}

TEST(Clipboard, FilesReachAnotherProgramAsCopiedOrCut) {
    kr::test::TempDir dir;
    const QString a = dir.file("Übersicht 報告.txt");
    const QString b = dir.file("plain.txt");
    ASSERT_TRUE(kr::test::writeFile(a, "a") && kr::test::writeFile(b, "b"));
    const QByteArray urlA = QUrl::fromLocalFile(a).toEncoded(), urlB = QUrl::fromLocalFile(b).toEncoded();

    const struct { int mode; const char* effect; const char* kde; } rows[] = {
        {kClipboardCopy, "copy", "0"},
        {kClipboardCut, "cut", "1"},
        {7, "cut", "1"},  // any mode but copy cuts
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mode);
        ASSERT_EQ(CopyFilesToClipboard({a, dir.file("missing.txt"), b}, r.mode), 2);
        const auto got = readByAnotherProgram();
        EXPECT_EQ(got.value("text/uri-list"), urlA + "\r\n" + urlB + "\r\n");
        EXPECT_EQ(got.value("x-special/gnome-copied-files"), QByteArray(r.effect) + "\n" + urlA + "\n" + urlB);
        EXPECT_EQ(got.value("application/x-kde-cutselection"), QByteArray(r.kde));
        EXPECT_EQ(QString::fromUtf8(got.value("text/plain")), a + "\n" + b);  // the name arrives intact
    }
    EXPECT_EQ(CopyFilesToClipboard({dir.file("missing.txt")}, kClipboardCopy), 0);
    EXPECT_EQ(CopyFilesToClipboard({}, kClipboardCopy), 0);
}

}  // namespace
