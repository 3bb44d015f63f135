// Showing a file in the file manager: the call on the session bus to a stand-in file manager, and the fallback
// to opening the folder. The test runs its own session bus, set up before anything in the process connects to one.
#include "gui/shell/shell.h"
#include "gui/shell/shellutils.h"

#include "gui/widgetapp.h"
#include "support/testutil.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>
#include <memory>

#if defined(__SANITIZE_THREAD__)
// Qt's bus thread hands messages to the caller's thread through Qt's own locks, which are not instrumented in
// this build; races are looked for in instrumented code only.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace {

// A private dbus-daemon for the whole test program, with no services to start on demand.
class PrivateBus : public ::testing::Environment {
public:
    void SetUp() override {
        const QString config = m_dir.file("bus.conf");
        kr::test::writeFile(config, "<busconfig><type>session</type><listen>unix:dir=" + m_dir.path().toUtf8() +
                                        "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                        "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                        "<allow own=\"*\"/></policy></busconfig>");
        m_daemon.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--print-address=1"});
        ASSERT_TRUE(m_daemon.waitForStarted(60000));
        while (!m_daemon.canReadLine()) ASSERT_TRUE(m_daemon.waitForReadyRead(60000));
        address = m_daemon.readLine().trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    }
    void TearDown() override {
        m_daemon.kill();
        m_daemon.waitForFinished(60000);
    }
    QByteArray address;

private:
    kr::test::TempDir m_dir;
    QProcess m_daemon;
};

PrivateBus* const g_bus = static_cast<PrivateBus*>(::testing::AddGlobalTestEnvironment(new PrivateBus));

class RecordingShell : public CShell {
public:
    QList<QUrl> opened;
    bool openUrl(const QUrl& url) override {
        opened << url;
        return true;
    }
};

// Runs the stand-in file manager in `mode` until the object dies.
class FakeFileManager {
public:
    FakeFileManager(const QString& mode, const QString& record) {
        m_process.start(kr::test::binPath("fakefilemanager"), {mode, record});
        EXPECT_TRUE(m_process.waitForStarted(60000));
        while (!m_process.canReadLine() && m_process.waitForReadyRead(60000)) {
        }
        EXPECT_EQ(m_process.readLine().trimmed(), "ready");
    }
    ~FakeFileManager() {
        m_process.kill();
        m_process.waitForFinished(60000);
        // The bus drops the name once the process is gone; wait so the next test finds no file manager.
        QDeadlineTimer deadline(60000);
        while (QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.FileManager1") &&
               !deadline.hasExpired())
            QThread::msleep(10);
    }

private:
    QProcess m_process;
};

class ExplorerSelectTest : public ::testing::Test {
protected:
    void SetUp() override {
        kr::test::widgetApp();
        ASSERT_FALSE(g_bus->address.isEmpty());
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
        setShell(&m_shell);
    }
    void TearDown() override { setShell(nullptr); }

    kr::test::TempDir m_dir;
    RecordingShell m_shell;
};

TEST_F(ExplorerSelectTest, AsksTheFileManagerToShowTheFile) {
    const QString path = m_dir.file("Mappe mit Ä/Bericht 1.txt");
    ASSERT_TRUE(kr::test::writeFile(path, "x"));
    const QString record = m_dir.file("record.txt");
    FakeFileManager fm("ok", record);
    ExplorerSelect(path);
    const QByteArray expected = QUrl::fromLocalFile(path).toEncoded();
    EXPECT_EQ(kr::test::readFile(record), expected + "\nstartup:\n");
    EXPECT_TRUE(expected.contains("%C3%84")) << expected.constData();  // UTF-8, percent-encoded
    EXPECT_TRUE(m_shell.opened.isEmpty());
}

TEST_F(ExplorerSelectTest, OpensTheFolderWithoutAFileManager) {
    const QString path = m_dir.file("docs/a.txt");
    ASSERT_TRUE(kr::test::writeFile(path, "x"));
    ExplorerSelect(path);
    ASSERT_EQ(m_shell.opened.size(), 1);
    EXPECT_EQ(m_shell.opened[0], QUrl::fromLocalFile(m_dir.file("docs")));
}

TEST_F(ExplorerSelectTest, OpensTheFolderWhenTheFileManagerRefusesOrHangs) {
    const QString path = m_dir.file("docs/a.txt");
    ASSERT_TRUE(kr::test::writeFile(path, "x"));
    for (const char* mode : {"error", "hang"}) {
        SCOPED_TRACE(mode);
        m_shell.opened.clear();
        FakeFileManager fm(mode, m_dir.file("unused.txt"));
        ExplorerSelect(path);  // "hang": returns after the 2 s bound
        ASSERT_EQ(m_shell.opened.size(), 1);
        EXPECT_EQ(m_shell.opened[0], QUrl::fromLocalFile(m_dir.file("docs")));
    }
}

}  // namespace
