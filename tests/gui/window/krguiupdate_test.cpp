// The window's Help slots offscreen, against a local HTTPS server whose certificate the check trusts: the boxes of
// the update check silent and not, the forced update's pages and close, URLs off the update host, a server that
// never answers, no update server at all, the forum entry and the about box.
#include "gui/window/krgui.h"

#include "common/buildinfo.h"
#include "common/documents/memeryshare.h"
#include "common/settings/configdb.h"
#include "gui/instances/updatecheck.h"
#include "gui/tlsserver.h"
#include "gui/window/dpiscale.h"
#include "gui/windowfixture.h"
#include "support/logcapture.h"
#include "support/qstringprint.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLocale>

#if defined(__SANITIZE_THREAD__)
// Qt's raster painter runs its thread pool and hands work over through Qt's own locks, which are not
// instrumented in this build; races are looked for in instrumented code only.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace {

using kr::test::CTlsServer;
using kr::test::TempDir;
using kr::test::waitFor;

// Created and deleted with the suite; it is the runtime folder and holds the index folder.
TempDir* g_root = nullptr;

// Texts echo their id and up to six arguments ("1057|1|3|395|<date>|%5|%6").
QString echo(int id) { return QString::number(id) + QStringLiteral("|%1|%2|%3|%4|%5|%6"); }

// CWindowTestBase supplies m_seam, m_shell and m_window.
class UpdateWindowTest : public kr::test::CWindowTestBase {
protected:
    static void SetUpTestSuite() {
        g_root = new TempDir;
        qputenv("XDG_RUNTIME_DIR", g_root->path().toUtf8());
        kr::test::startWindowProcess(*g_root);
        // Log capture starts before any window, so the refused URLs of a forced update can be
        // looked up later.
        kr::test::captureLogLines();
        kr::test::mapDrives(*g_root, "C");
        QDir().mkpath(g_root->file("idx"));
        kr::test::CIndexWriter c(g_root->file("idx/C.db"));
        c.add({"C:\\x.txt", "txt", "some text"});
        kr::setSetting(kr::kSettingIndexPath, g_root->file("idx"));
    }
    static void TearDownTestSuite() {
        delete g_root;
        g_root = nullptr;
    }

    void SetUp() override {
        // Checked before the base SetUp, so a missing server ends the test before anything else is
        // set.
        ASSERT_TRUE(m_server.ok()) << "the test server needs the openssl tool";
        CWindowTestBase::SetUp();
        // Every text echoes its id and six placeholders, so boxes and entries are compared as
        // "id|%1…".
        kr::gui::setTextSource(&echo);
        kr::gui::setDpiScale(1.0f);
        // The check trusts the server's certificate in addition to its usual ones.
        CUpdateCheck::setAddedTrust({m_server.certificate()});
        CUpdateCheck::setTimeoutMs(60000);  // the handshake alone can take seconds on a busy machine
        // Release 394, not forced, matches the build version 1.2.394 that the tests expect, so the
        // start-up check finds nothing newer.
        m_server.route("/release/version.txt", CTlsServer::release(394, false));  // the start-up check's answer
        kr::setSetting(kr::kSettingUpdateHost, m_server.host());
        // Drops the lines logged during set-up, so later filters count only the test's own.
        kr::test::takeCapturedLogLines();
    }
    // Clearing the host, the added trust and the timeout leaves the next test with the program's
    // defaults; a timeout of 0 means the program's own bound.
    void TearDown() override {
        CWindowTestBase::TearDown();
        kr::setSetting(kr::kSettingUpdateHost, QString());
        CUpdateCheck::setAddedTrust({});
        CUpdateCheck::setTimeoutMs(0);
        kr::test::useEchoTexts();
    }

    // A loaded window; the start-up check and the loading's question whether to start the service are over.
    CKRGUI& window() {
        // What an earlier window left must not stand for this one's loading question: waiting on it would let the
        // test go on while this window's start-up check is still queued, to run inside the test's own check.
        m_seam.boxes.clear();
        CWindowTestBase::window(false);
        // m_closed turns true when the window reports it closed itself.
        QObject::connect(m_window.get(), &CKRGUI::msgClosed, [this] { m_closed = true; });
        EXPECT_TRUE(waitFor([&] { return m_window->indexLoaded() && !m_seam.boxes.isEmpty(); }));
        m_seam.boxes.clear();
        // The start-up check's request is forgotten, so the tests count only their own.
        m_server.requests.clear();
        return *m_window;
    }
    // Finds a window action by its echoed text; nullptr when none matches.
    QAction* entry(CKRGUI& w, int text) const {
        for (QAction* action : w.findChildren<QAction*>())
            if (action->text() == echo(text)) return action;
        return nullptr;
    }
    // The date as the boxes are expected to show it: the system locale's short format, so the
    // expectation follows the machine's locale.
    static QString releaseDate() { return QLocale::system().toString(QDate(2023, 11, 15), QLocale::ShortFormat); }
    // A URL on the test server's own origin.
    QUrl page(const char* path) const { return QUrl(QString::fromLatin1(m_server.origin() + path)); }

    CTlsServer m_server;
    bool m_closed = false;
};

TEST_F(UpdateWindowTest, ANewerReleaseIsAnnouncedSilentOrNotAndNothingOpens) {
    CKRGUI& w = window();
    ASSERT_NE(entry(w, 1042), nullptr);
    EXPECT_TRUE(entry(w, 1042)->isEnabled());
    EXPECT_TRUE(entry(w, 1044)->isEnabled());
    // Release 395 is newer than the build; the download URL lies on the update host.
    m_server.route("/release/version.txt", CTlsServer::release(395, false, m_server.origin() + "/files/setup.run"));
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "asked");
        m_seam.boxes.clear();
        w.onActUpdate(silent);
        ASSERT_EQ(m_seam.boxes.size(), 1);
        EXPECT_EQ(m_seam.boxes[0].title, echo(1056));
        EXPECT_EQ(m_seam.boxes[0].text, "1057|1|3|395|" + releaseDate() + "|%5|%6");
        EXPECT_EQ(m_seam.boxes[0].buttons, QStringList({echo(1069)}));
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
    // One request per call, two in all: nothing outside the checks fetches the file.
    EXPECT_EQ(m_server.requests, QList<QByteArray>({"/release/version.txt", "/release/version.txt"}));
    EXPECT_TRUE(m_shell.opened.isEmpty());
    EXPECT_FALSE(m_closed);
    EXPECT_TRUE(w.isVisible());
}

TEST_F(UpdateWindowTest, AForcedUpdateOpensTheDownloadPageAndItsUrlThenCloses) {
    CKRGUI& w = window();
    // The same newer release, marked forced.
    m_server.route("/release/version.txt", CTlsServer::release(395, true, m_server.origin() + "/files/setup.run"));
    w.onActUpdate(true);
    ASSERT_EQ(m_seam.boxes.size(), 1);
    EXPECT_EQ(m_seam.boxes[0].title, echo(1056));
    EXPECT_EQ(m_seam.boxes[0].text, "1175|1|3|395|" + releaseDate() + "|%5|%6");
    // The download page opens first, then the release's own URL, and the window closes and hides.
    EXPECT_EQ(m_shell.opened, QList<QUrl>({page("/download/"), page("/files/setup.run")}));
    EXPECT_TRUE(m_closed);
    EXPECT_FALSE(w.isVisible());
}

TEST_F(UpdateWindowTest, AForcedUpdateNeverOpensAUrlOffTheUpdateHost) {
    const QByteArray port = QByteArray::number(m_server.port());
    const struct {
        const char* name;
        QByteArray url;
    } cases[] = {
        {"another host", "https://localhost:" + port + "/files/setup.run"},
        {"plain http", "http://127.0.0.1:" + port + "/files/setup.run"},
        {"a local file", "file:///bin/sh"},
    };
    // Each case gets a new window, since a forced update closes it; after the case the window is
    // dropped and the route set back to 394, so the next window's start-up check finds nothing
    // newer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_shell.opened.clear();
        m_closed = false;
        CKRGUI& w = window();
        m_server.route("/release/version.txt", CTlsServer::release(395, true, c.url));
        w.onActUpdate(false);
        EXPECT_EQ(m_seam.boxes.size(), 1);
        // Only the download page opens; the refused URL appears in exactly one captured log line.
        EXPECT_EQ(m_shell.opened, QList<QUrl>({page("/download/")}));
        EXPECT_TRUE(kr::test::takeCapturedLogLines().filter(QString::fromLatin1(c.url)).size() == 1);
        EXPECT_TRUE(m_closed);
        m_window.reset();
        m_server.route("/release/version.txt", CTlsServer::release(394, false));
    }
}

TEST_F(UpdateWindowTest, AnUpToDateProgramIsSaidOnlyWhenAsked) {
    CKRGUI& w = window();
    const struct {
        const char* name;
        QByteArray answer;
    } cases[] = {
        {"this build", CTlsServer::release(394, true)},
        {"an error page", CTlsServer::response(404, "<html><body>Not Found</body></html>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.route("/release/version.txt", c.answer);
        m_seam.boxes.clear();
        // Silent: neither answer gives a box; asked: each gives one up-to-date box that carries
        // the build version.
        w.onActUpdate(true);
        EXPECT_TRUE(m_seam.boxes.isEmpty());
        w.onActUpdate();
        ASSERT_EQ(m_seam.boxes.size(), 1);
        EXPECT_EQ(m_seam.boxes[0].title, echo(1058));
        EXPECT_EQ(m_seam.boxes[0].text, "1059|1.2.394|%2|%3|%4|%5|%6");
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
    EXPECT_TRUE(m_shell.opened.isEmpty());
    EXPECT_FALSE(m_closed);
}

TEST_F(UpdateWindowTest, AServerThatNeverAnswersIsReportedOnlyWhenAsked) {
    CKRGUI& w = window();
    // An empty route leaves the request unanswered, so only the timeout ends the check.
    m_server.route("/release/version.txt", QByteArray());
    // With the program's own bound the wait takes as long as the program allows; the silent call
    // reports nothing, and the asked one gives one box with one button.
    CUpdateCheck::setTimeoutMs(0);  // the program's own bound
    w.onActUpdate(true);
    EXPECT_TRUE(m_seam.boxes.isEmpty());
    w.onActUpdate(false);
    ASSERT_EQ(m_seam.boxes.size(), 1);
    EXPECT_EQ(m_seam.boxes[0].title, echo(1012));
    EXPECT_EQ(m_seam.boxes[0].text, echo(1055));
    EXPECT_EQ(m_seam.boxes[0].buttons, QStringList({echo(1069)}));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(UpdateWindowTest, WithoutUpdateServerNothingIsSentAndTheEntriesAreOff) {
    // Cleared before the window is built, so the window starts with no update host.
    kr::setSetting(kr::kSettingUpdateHost, QString());
    CKRGUI& w = window();
    ASSERT_NE(entry(w, 1042), nullptr);
    EXPECT_FALSE(entry(w, 1042)->isEnabled());
    EXPECT_FALSE(entry(w, 1044)->isEnabled());
    EXPECT_TRUE(entry(w, 1046)->isEnabled());
    w.onActUpdate(false);
    w.onActUpdate(true);
    w.onActHelp();
    // Neither update call nor the forum entry shows a box or opens a page without a host.
    EXPECT_TRUE(m_seam.boxes.isEmpty());
    w.onActAbout();
    ASSERT_EQ(m_seam.boxes.size(), 1);
    EXPECT_FALSE(m_seam.boxes[0].text.contains("<a ")) << m_seam.boxes[0].text.toStdString();
    // The about box's text without the site and forum lines.
    EXPECT_TRUE(m_seam.boxes[0].text.startsWith("1203")) << m_seam.boxes[0].text.toStdString();
    // Lets any queued request go out before the server's connection count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(m_server.connections, 0);
    EXPECT_TRUE(m_shell.opened.isEmpty());
}

TEST_F(UpdateWindowTest, TheForumEntryOpensTheForumPage) {
    CKRGUI& w = window();
    w.onActHelp();
    // The forum entry opens one page on the update host and shows no box.
    EXPECT_EQ(m_shell.opened, QList<QUrl>({page("/forums/forum/discussions/")}));
    EXPECT_TRUE(m_seam.boxes.isEmpty());
}

TEST_F(UpdateWindowTest, TheAboutBoxNamesTheProductOnceOrWithTheLocalName) {
    CKRGUI& w = window();
    const struct {
        QString localName;
        QString shown;
    } cases[] = {
        {"Koriva Searcher", "Koriva Searcher"},
        {"Koriva-Sucher", "Koriva Searcher (Koriva-Sucher)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.localName.toStdString());
        const QString localName = c.localName;
        // Id 1000 gives the local name and id 1060 the about format with six fields; any other id
        // gives its bare number, so the title reads "1046" and the button "1069".
        kr::gui::setTextSource([localName](int id) {
            if (id == 1000) return localName;
            if (id == 1060) return QStringLiteral("%1|%2|%3|%4|%5|%6");
            return QString::number(id);
        });
        m_seam.boxes.clear();
        w.onActAbout();
        ASSERT_EQ(m_seam.boxes.size(), 1);
        EXPECT_EQ(m_seam.boxes[0].title, "1046");
        EXPECT_EQ(m_seam.boxes[0].buttons, QStringList({"1069"}));
        const QStringList parts = m_seam.boxes[0].text.split('|');
        ASSERT_EQ(parts.size(), 6);
        // When the local name equals the application name it is shown once; otherwise the local
        // name follows in parentheses.
        EXPECT_EQ(parts[0], c.shown);
        EXPECT_EQ(parts[1], "1.2.394");
        EXPECT_EQ(parts[2], "1117");
        EXPECT_FALSE(parts[3].isEmpty());
        const QString site = page("/").toString();
        EXPECT_EQ(parts[4], "<a href=\"" + site + "\">" + site + "</a>");
        EXPECT_EQ(parts[5], "<a href=\"" + page("/forums/forum/discussions/").toString() + "\">");
    }
    // The about box reads its links from the host setting and sends no request.
    EXPECT_TRUE(m_server.requests.isEmpty());
}

}  // namespace
