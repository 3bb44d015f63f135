// The update check without a window, against a local HTTPS server: which setting values name a server, the
// download (redirects within the origin only, the body bound, the certificate check, the time bound), what a
// release file says, and which URLs may be opened.
#include "gui/instances/updatecheck.h"

#include "common/buildinfo.h"
#include "gui/instances/replytimeout.h"
#include "gui/tlsserver.h"
#include "search/searchfixture.h"
#include "support/logcapture.h"
#include "support/qstringprint.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#if defined(__SANITIZE_THREAD__)
// Qt's network thread hands replies to the check's thread through Qt's own locks, which are not instrumented in
// this build; races are looked for in instrumented code only.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace {

using kr::test::CTlsServer;

// The bound of the downloads that must succeed: the handshake alone can take seconds on a busy machine.
constexpr int kBusyMachineMs = 60000;

// Each test gets a fresh local server as a member, made before SetUp runs. The trust list and the
// time bound are static settings of CUpdateCheck, so they reach every check made during a test.
// That is why TearDown must put both back.
class UpdateCheckTest : public ::testing::Test {
protected:
    // Before the fixture's server is made: its listening socket needs the application's event dispatcher.
    static void SetUpTestSuite() { kr::test::app(); }
    void SetUp() override {
        kr::test::app();
        // A server that failed to start stops the test here, before any check is made against it.
        ASSERT_TRUE(m_server.ok()) << "the test server needs the openssl tool";
        // Adds the server's own certificate to the trusted set; without it the handshake fails, as
        // the untrusted-certificate test shows.
        CUpdateCheck::setAddedTrust({m_server.certificate()});
        CUpdateCheck::setTimeoutMs(kBusyMachineMs);
    }
    // Restores no added trust and a zero bound, which means the program's own bound, so later
    // tests, including those outside this fixture, start from the defaults.
    void TearDown() override {
        CUpdateCheck::setAddedTrust({});
        CUpdateCheck::setTimeoutMs(0);
    }

    // A check whose setting is the test server's host, so its release file URL points at the local
    // server.
    CUpdateCheck check() const { return CUpdateCheck(m_server.host()); }

    CTlsServer m_server;
};

TEST_F(UpdateCheckTest, OnlyAHostWithAnOptionalPortNamesAServer) {
    const struct {
        const char* setting;
        const char* releaseFile;  // "" : no server
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"updates.example.org", "https://updates.example.org/release/version.txt"},
        {" Updates.Example.org:8443 ", "https://updates.example.org:8443/release/version.txt"},
        {"[::1]:9443", "https://[::1]:9443/release/version.txt"},
        {"http://updates.example.org", ""},
        {"updates.example.org/path", ""},
        {"ann@updates.example.org", ""},
        {"updates.example.org:port", ""},
        {"updates.example.org?x=1", ""},
        {"updates.example.org#x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const CUpdateCheck check{QString::fromUtf8(c.setting)};
        // The expected URL's first byte is non-zero exactly when a server is named, so hasHost
        // must agree with it.
        EXPECT_EQ(check.hasHost(), *c.releaseFile != 0);
        EXPECT_EQ(check.releaseFileUrl().toString(), QString::fromUtf8(c.releaseFile));
    }
    // The download page, forum page and site share the release file's scheme, host and port.
    const CUpdateCheck check{"updates.example.org:8443"};
    EXPECT_EQ(check.downloadPage().toString(), "https://updates.example.org:8443/download/");
    EXPECT_EQ(check.forumPage().toString(), "https://updates.example.org:8443/forums/forum/discussions/");
    EXPECT_EQ(check.site().toString(), "https://updates.example.org:8443/");
}

// Neither an empty setting nor one with a scheme may reach the network. Pending events are
// processed first so that a connection, had one been begun, would be counted.
TEST_F(UpdateCheckTest, WithoutHostNothingIsSent) {
    EXPECT_TRUE(CUpdateCheck(QString()).download().isEmpty());
    EXPECT_TRUE(CUpdateCheck("http://" + m_server.host()).download().isEmpty());
    QCoreApplication::processEvents();
    EXPECT_EQ(m_server.connections, 0);
}

TEST_F(UpdateCheckTest, DownloadsTheReleaseFileOverHttps) {
    m_server.route("/release/version.txt", CTlsServer::release(395, false));
    const QByteArray body = check().download();
    EXPECT_TRUE(body.startsWith("[Release]\nBuild=395\n")) << body.toStdString();
    // Exactly one request path is expected; the count of handshakes is printed to help when this
    // fails.
    EXPECT_EQ(m_server.requests, QList<QByteArray>({"/release/version.txt"})) << "handshakes begun: " << m_server.connections;
}

// With the added trust removed, the handshake fails before any request is read, so the server
// records none.
TEST_F(UpdateCheckTest, AServerWhoseCertificateIsNotTrustedGivesNoAnswer) {
    m_server.route("/release/version.txt", CTlsServer::release(395, false));
    CUpdateCheck::setAddedTrust({});
    EXPECT_TRUE(check().download().isEmpty());
    EXPECT_TRUE(m_server.requests.isEmpty());
}

// Only a target with the same scheme, host name and port is followed. Reaching the same server as
// "localhost", over plain http, or on port 1 counts as another origin, and the download gives an
// empty body.
TEST_F(UpdateCheckTest, RedirectsAreFollowedOnlyWithinTheOrigin) {
    const QByteArray port = QByteArray::number(m_server.port());
    const struct {
        const char* name;
        QByteArray location;
        bool followed;
    } cases[] = {
        {"same origin, absolute", m_server.origin() + "/moved.txt", true},
        {"same origin, relative", "/moved.txt", true},
        {"another host name for the same server", "https://localhost:" + port + "/moved.txt", false},
        {"plain http", "http://127.0.0.1:" + port + "/moved.txt", false},
        {"another port", "https://127.0.0.1:1/moved.txt", false},
    };
    // The redirect target is routed once. Each case then re-routes the release file to a 302
    // carrying that case's Location header.
    m_server.route("/moved.txt", CTlsServer::release(396, false));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so that the check for "/moved.txt" sees only this case's requests.
        m_server.requests.clear();
        m_server.route("/release/version.txt", CTlsServer::response(302, "", "Location: " + c.location + "\r\n"));
        const QByteArray body = check().download();
        EXPECT_EQ(body.contains("Build=396"), c.followed);
        if (!c.followed) {
            EXPECT_TRUE(body.isEmpty());
        }
        EXPECT_EQ(m_server.requests.contains("/moved.txt"), c.followed);
    }
}

// The padding makes each body exactly c.size bytes while it still begins with a release section.
// At kMaxBodyBytes the whole body comes back; one byte more gives an empty answer.
TEST_F(UpdateCheckTest, ABodyOverTheBoundIsNoAnswer) {
    const QByteArray start = "[Release]\nBuild=395\n;";
    const struct {
        const char* name;
        qint64 size;
        bool answered;
    } cases[] = {
        {"exactly the bound", CUpdateCheck::kMaxBodyBytes, true},
        {"one byte over", CUpdateCheck::kMaxBodyBytes + 1, false},
        {"a megabyte", 1 << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray body = start + QByteArray(c.size - start.size(), 'x');
        m_server.route("/release/version.txt", CTlsServer::response(200, body));
        // An answered body must come back whole, and an unanswered one must be empty, not cut to
        // the bound.
        EXPECT_EQ(check().download().size(), c.answered ? body.size() : 0);
    }
}

// An empty route means the server accepts the connection but never replies. With a zero bound the
// program's own bound applies, so this test lasts that long.
TEST_F(UpdateCheckTest, AServerThatNeverAnswersIsLeftAtTheTimeBound) {
    m_server.route("/release/version.txt", QByteArray());
    CUpdateCheck::setTimeoutMs(0);  // the program's own bound
    EXPECT_TRUE(check().download().isEmpty());
}

// A 300 ms bound cancels the silent "/slow" reply with OperationCanceledError. The "/fast" reply
// finishes well inside its bound and keeps its body.
TEST_F(UpdateCheckTest, ReplyTimeoutClosesOnlyARunningReply) {
    m_server.route("/slow", QByteArray());
    m_server.route("/fast", CTlsServer::response(200, "done"));
    QNetworkAccessManager manager;
    const struct {
        const char* path;
        int bound;
        QNetworkReply::NetworkError error;
        QByteArray body;
    } cases[] = {
        {"/slow", 300, QNetworkReply::OperationCanceledError, {}},
        {"/fast", kBusyMachineMs, QNetworkReply::NoError, "done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        QNetworkRequest request(QUrl(m_server.origin() + c.path));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates({m_server.certificate()});
        request.setSslConfiguration(tls);
        // The reply is owned here and deleted at the end of each case.
        std::unique_ptr<QNetworkReply> reply(manager.get(request));
        new CReplyTimeout(reply.get(), c.bound);
        QEventLoop loop;
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Runs until the reply finishes; for "/slow" only the bound can end it.
        loop.exec();
        EXPECT_EQ(reply->error(), c.error);
        // The cancelled reply is expected to be closed, so its body counts as empty instead of
        // being read.
        EXPECT_EQ(reply->isOpen() ? reply->readAll() : QByteArray(), c.body);
        // A bound made for a finished reply starts no timer and closes nothing.
        new CReplyTimeout(reply.get(), 1);
        // Waits 100 ms, far past the second 1 ms bound, to show that it changed neither the error
        // nor the reply.
        QEventLoop later;
        QTimer::singleShot(100, &later, &QEventLoop::quit);
        later.exec();
        EXPECT_EQ(reply->error(), c.error);
    }
}

// Only an empty body is NoAnswer. Any other text that names no build above this one is UpToDate,
// including error pages, other sections and a non-numeric Build. Force counts only when the build
// is newer, and both "true" and "1" set it. A leading UTF-8 byte order mark is skipped and the
// text is read as UTF-8.
TEST(UpdateCheckParse, WhatAReleaseFileSays) {
    kr::test::app();
    using Outcome = CUpdateCheck::Outcome;
    const struct {
        const char* name;
        QByteArray body;
        Outcome outcome;
        CUpdateCheck::Release release;
    } cases[] = {
        {"empty", "", Outcome::NoAnswer, {}},
        {"this build", "[Release]\nBuild=394\nMajor=1\nMinor=3\nForce=true\n", Outcome::UpToDate, {}},
        {"no build", "[Release]\nMajor=2\n", Outcome::UpToDate, {}},
        {"build not a number", "[Release]\nBuild=abc\n", Outcome::UpToDate, {}},
        {"an error page", "<html><body>404 Not Found</body></html>", Outcome::UpToDate, {}},
        {"another section", "[Other]\nBuild=999\n", Outcome::UpToDate, {}},
        {"newer, every key", "[Release]\nBuild=395\nMajor=1\nMinor=3\nForce=false\nDate=1700049600\nURL=https://h/x\n",
         Outcome::Newer, {395, 1, 3, false, 1700049600, "https://h/x"}},
        {"newer, forced by 1", "[Release]\nBuild=400\nForce=1\n", Outcome::Newer, {400, 0, 0, true, 0, ""}},
        {"newer, UTF-8 text", "\xEF\xBB\xBF[Release]\nBuild=401\nURL=https://h/r\xC3\xA9sum\xC3\xA9\n", Outcome::Newer,
         {401, 0, 0, false, 0, QString::fromUtf8("https://h/r\xC3\xA9sum\xC3\xA9")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CUpdateCheck::Release release;
        EXPECT_EQ(CUpdateCheck::parse(c.body, &release), c.outcome);
        // The release fields are compared only for Newer answers; other outcomes leave them
        // unchecked.
        if (c.outcome != Outcome::Newer) continue;
        EXPECT_EQ(release.build, c.release.build);
        EXPECT_EQ(release.major, c.release.major);
        EXPECT_EQ(release.minor, c.release.minor);
        EXPECT_EQ(release.force, c.release.force);
        EXPECT_EQ(release.date, c.release.date);
        EXPECT_EQ(release.url, c.release.url);
    }
}

// The scheme must be https, the host must match ignoring case, and the port must equal the
// configured one, with no port treated as 443. A host with the configured name as a prefix, other
// schemes and relative or empty URLs are refused.
TEST(UpdateCheckUrls, OnlyHttpsOnTheConfiguredHostAndPortMayBeOpened) {
    const CUpdateCheck check{"updates.example.org:8443"};
    const CUpdateCheck defaultPort{"updates.example.org"};
    const struct {
        const char* url;
        bool onPort8443;
        bool onDefaultPort;
    } cases[] = {
        {"https://updates.example.org:8443/files/setup.run", true, false},
        {"https://UPDATES.example.org:8443/x", true, false},
        {"https://updates.example.org/x", false, true},
        {"https://updates.example.org:443/x", false, true},
        {"http://updates.example.org:8443/x", false, false},
        {"http://updates.example.org/x", false, false},
        {"https://evil.example.org:8443/x", false, false},
        {"https://updates.example.org.evil.example:8443/x", false, false},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"/download/", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const QUrl url(QString::fromUtf8(c.url), QUrl::StrictMode);
        EXPECT_EQ(check.mayOpen(url), c.onPort8443);
        EXPECT_EQ(defaultPort.mayOpen(url), c.onDefaultPort);
    }
    // A check with no host may open nothing.
    EXPECT_FALSE(CUpdateCheck(QString()).mayOpen(QUrl("https://updates.example.org/x")));
}

}  // namespace
