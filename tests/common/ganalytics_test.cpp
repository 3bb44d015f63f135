// The analytics client against a collector on 127.0.0.1: the exact fields of each hit type, what an HTTP status
// does to the client, and that nothing is sent while no collector host is configured.
#include "common/ganalytics.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <functional>
#include <memory>

#include "common/settings/configdb.h"
#include "support/testutil.h"

#if defined(__SANITIZE_THREAD__)
// Qt's network thread hands replies to the client's thread through Qt's own locks, which are not instrumented in
// this build; races are looked for in instrumented code only.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace {

// One request as the collector parsed it. The target keeps any query string, which the GET test
// decodes.
struct Request {
    QByteArray method, target, contentType, body;
};

// A minimal HTTP/1.1 collector: records each request and answers with the status it is given.
class Collector : public QObject {
public:
    Collector() {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // Parenting each socket to the collector frees any that are still open when the
                // collector is destroyed at the end of a test.
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
            }
        });
    }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(m_server.serverPort()); }
    // Status given to every following request; tests change it between hits.
    int status = 200;
    QList<Request> requests;

private:
    // Data may arrive in pieces, so each socket keeps a buffer until the blank line ending the
    // headers, and then the whole body, have come.
    void onData(QTcpSocket* socket) {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) return;
        Request request;
        qsizetype length = 0;
        // Header lines are split at line feeds; trimmed() removes the carriage returns and blanks
        // left on them.
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        for (const QByteArray& line : lines.mid(1)) {
            const qsizetype colon = line.indexOf(':');
            // Names are lowered so Content-Length and Content-Type match in any letter case.
            const QByteArray name = line.left(colon).trimmed().toLower(), value = line.mid(colon + 1).trimmed();
            if (name == "content-length") length = value.toLongLong();
            if (name == "content-type") request.contentType = value;
        }
        // Waits for the rest of the body. With the headers ending at offset 100 and a length of
        // 30, 134 bytes are needed before the request is taken.
        if (buffer.size() < end + 4 + length) return;
        request.body = buffer.mid(end + 4, length);
        // Each connection carries one request, since the answer asks for the connection to be
        // closed.
        buffer.clear();
        requests.append(request);
        // The reason phrase is the same for every code; only the number taken from status varies.
        socket->write("HTTP/1.1 " + QByteArray::number(status) + " Status\r\nContent-Length: 0\r\n"
                      "Connection: close\r\n\r\n");
        socket->disconnectFromHost();
    }
    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

using Fields = QList<std::pair<QString, QString>>;

// Splits form or query text at '&' and percent-decodes both sides of each '=', keeping field order
// for whole-list comparisons. fromPercentEncoding leaves '+' as it is, so a literal plus must
// reach the collector encoded.
Fields decode(const QByteArray& query) {
    Fields out;
    for (const QByteArray& item : query.split('&')) {
        const qsizetype eq = item.indexOf('=');
        out.append({QUrl::fromPercentEncoding(item.left(eq)), QUrl::fromPercentEncoding(item.mid(eq + 1))});
    }
    return out;
}

// Replies only arrive while the event loop runs, so this pumps events in 20 ms slices until done()
// holds or 60 seconds pass.
bool waitFor(const std::function<bool()>& done) {
    QDeadlineTimer deadline(60000);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class GAnalyticsTest : public ::testing::Test {
protected:
    // argc and argv are static because QCoreApplication keeps references to them for its whole
    // life. The application is created only if none exists yet.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "ganalytics_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        // These are the names the event rows expect in the an and av fields.
        QCoreApplication::setApplicationName("KRGUI");
        QCoreApplication::setApplicationVersion("2.5");
    }
    // Each test starts with its own collector's host, and TearDown clears the host so nothing
    // later sends.
    void SetUp() override { GAnalytics::setCollectorHost(m_collector.host()); }
    void TearDown() override { GAnalytics::setCollectorHost(QString()); }

    // Sends one hit and returns the fields the collector received.
    Fields roundTrip(GAnalytics& client, const std::function<void(GAnalytics&)>& hit) {
        // Counting from the size before the hit picks out the request this hit made, even when
        // earlier requests are recorded.
        const qsizetype before = m_collector.requests.size();
        hit(client);
        // Also waits for the client to be idle, so the reply has been handled before the next hit.
        EXPECT_TRUE(waitFor([&] { return m_collector.requests.size() > before && client.isIdle(); }));
        // On a time-out an empty list is returned. That fails the caller's comparison instead of
        // reading a request that was never made.
        if (m_collector.requests.size() <= before) return {};
        return decode(m_collector.requests.last().body);
    }

    Collector m_collector;
    // Parent of the clients built in the tests. A client without a parent is shown below to send
    // no application names.
    QObject m_parent;
};

// The tracking id and client id are only compared as sent; their values carry no meaning in the
// tests.
const QString kTid = "UA-123456789-1";
const QString kCid = "BFEBFBFF306A9";

}  // namespace

TEST_F(GAnalyticsTest, EachHitCarriesItsFieldsInOrder) {
    GAnalytics client(&m_parent, kTid, false, kCid);
    // Every hit starts with version, tracking id and client id, in this order.
    const Fields common = [&] {
        Fields f = {{"v", "1"}, {"tid", kTid}, {"cid", kCid}};
        return f;
    }();
    // Builds the full expected list in order: the common fields, the hit type, the language when
    // the client has one, then the hit's own fields.
    auto expect = [&](const QString& type, const Fields& own) {
        Fields f = common;
        f.append({"t", type});
        if (!client.language().isEmpty()) f.append({"ul", client.language()});
        return f + own;
    };
    struct Row { const char* name; std::function<void(GAnalytics&)> hit; Fields fields; };
    // Empty arguments leave their fields out: the "event with value" row sends only ec and ev.
    // Pageview still carries an empty dh and item an empty in, and the fatal exception has no exf
    // field.
    const Row rows[] = {
        {"bare event", [](GAnalytics& c) { c.sendEvent(); }, expect("event", {{"an", "KRGUI"}, {"av", "2.5"}})},
        {"button event", [](GAnalytics& c) { c.sendEvent("Button", "Click", "Search"); },
         expect("event", {{"an", "KRGUI"}, {"av", "2.5"}, {"ec", "Button"}, {"ea", "Click"}, {"el", "Search"}})},
        {"event with value", [](GAnalytics& c) { c.sendEvent("Notice", "", "", QVariant(7)); },
         expect("event", {{"an", "KRGUI"}, {"av", "2.5"}, {"ec", "Notice"}, {"ev", "7"}})},
        {"reserved characters survive", [](GAnalytics& c) { c.sendEvent("a+b&c=d", "x y", "é%"); },
         expect("event", {{"an", "KRGUI"}, {"av", "2.5"}, {"ec", "a+b&c=d"}, {"ea", "x y"}, {"el", "é%"}})},
        {"pageview", [](GAnalytics& c) { c.sendPageview("", "/p", "T"); },
         expect("pageview", {{"dh", ""}, {"dp", "/p"}, {"dt", "T"}})},
        {"transaction", [](GAnalytics& c) { c.sendTransaction("T1"); }, expect("transaction", {{"ti", "T1"}})},
        {"transaction with affiliation", [](GAnalytics& c) { c.sendTransaction("T1", "shop"); },
         expect("transaction", {{"ti", "T1"}, {"ta", "shop"}})},
        {"item", [](GAnalytics& c) { c.sendItem(""); }, expect("item", {{"in", ""}})},
        {"social", [](GAnalytics& c) { c.sendSocial("n", "a", "t"); },
         expect("social", {{"sn", "n"}, {"sa", "a"}, {"st", "t"}})},
        {"fatal exception", [](GAnalytics& c) { c.sendException("boom"); }, expect("exception", {{"exd", "boom"}})},
        {"non-fatal exception", [](GAnalytics& c) { c.sendException("", false); },
         expect("exception", {{"exf", "0"}})},
        {"timing", [](GAnalytics& c) { c.sendTiming(); }, expect("timing", {})},
        {"appview keeps the application's names", [](GAnalytics& c) { c.sendAppview("Other", "9", "main"); },
         expect("appview", {{"an", "KRGUI"}, {"av", "2.5"}, {"cd", "main"}})},
        {"session start", [](GAnalytics& c) { c.startSession(); }, expect("event", {{"sc", "start"}})},
        {"session end", [](GAnalytics& c) { c.endSession(); }, expect("event", {{"sc", "end"}})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row also checks the request's form: a POST to /collect with a form-encoded body.
        EXPECT_EQ(roundTrip(client, r.hit), r.fields);
        const Request& last = m_collector.requests.last();
        EXPECT_EQ(last.method, "POST");
        EXPECT_EQ(last.target, "/collect");
        EXPECT_EQ(last.contentType, "application/x-www-form-urlencoded");
    }
}

TEST_F(GAnalyticsTest, ClientWithoutParentNamesNoApplication) {
    // With a null parent, the event below carries no an or av, while an appview uses the names it
    // is given.
    GAnalytics client(nullptr, kTid, false, kCid);
    for (const auto& [key, value] : roundTrip(client, [](GAnalytics& c) { c.sendEvent("C", "A"); }))
        EXPECT_TRUE(key != "an" && key != "av") << key.toStdString();
    const Fields appview = roundTrip(client, [](GAnalytics& c) { c.sendAppview("Other", "9"); });
    EXPECT_TRUE(appview.contains(std::pair<QString, QString>("an", "Other")));
    EXPECT_TRUE(appview.contains(std::pair<QString, QString>("av", "9")));
}

TEST_F(GAnalyticsTest, GetPutsTheFieldsIntoTheUrl) {
    // The last argument set to true makes the client send by GET. The fields then travel in the
    // query and the body is empty.
    GAnalytics client(&m_parent, kTid, false, kCid, true);
    roundTrip(client, [](GAnalytics& c) { c.sendEvent("Maint", "a+b"); });
    const Request& r = m_collector.requests.last();
    EXPECT_EQ(r.method, "GET");
    ASSERT_TRUE(r.target.startsWith("/collect?v=1&tid="));
    const Fields fields = decode(r.target.mid(r.target.indexOf('?') + 1));
    // ea comes last and still decodes to "a+b", so the plus was sent encoded.
    EXPECT_EQ(fields.last(), (std::pair<QString, QString>("ea", "a+b")));
    EXPECT_TRUE(r.body.isEmpty());
}

TEST_F(GAnalyticsTest, SessionControlStartsTheSession) {
    // With the third argument true, the constructor itself sends a hit ending in sc=start, before
    // any other call.
    auto client = std::make_unique<GAnalytics>(&m_parent, kTid, true, kCid);
    ASSERT_TRUE(waitFor([&] { return !m_collector.requests.isEmpty() && client->isIdle(); }));
    EXPECT_EQ(decode(m_collector.requests.first().body).last(), (std::pair<QString, QString>("sc", "start")));
}

TEST_F(GAnalyticsTest, ErrorStatusStopsTheClientAndSuccessDoesNot) {
    struct Row { int status; bool disabled; };
    // 404 and 500 disable the client; 204 and 200 leave it working.
    for (const Row r : {Row{404, true}, Row{500, true}, Row{204, false}, Row{200, false}}) {
        SCOPED_TRACE(r.status);
        m_collector.status = r.status;
        m_collector.requests.clear();
        GAnalytics client(&m_parent, kTid, false, kCid);
        roundTrip(client, [](GAnalytics& c) { c.sendEvent("first"); });
        EXPECT_EQ(client.isDisabled(), r.disabled);
        client.sendEvent("second");
        // A dropped hit never makes a request, so the client is idle at once.
        EXPECT_EQ(client.isIdle(), r.disabled);
        // A marker from a fresh client shows what reached the collector before it.
        m_collector.status = 200;
        GAnalytics marker(&m_parent, kTid, false, kCid);
        marker.sendEvent("marker");
        // When the client is disabled, only first and marker reach the collector (2 requests);
        // otherwise second does too (3).
        ASSERT_TRUE(waitFor([&] {
            return client.isIdle() && marker.isIdle() && m_collector.requests.size() == (r.disabled ? 2 : 3);
        }));
        QStringList categories;
        for (const Request& req : m_collector.requests)
            for (const auto& [key, value] : decode(req.body))
                if (key == "ec") categories << value;
        // Sorted because second and marker come from separate clients and may arrive in either
        // order.
        categories.sort();
        EXPECT_EQ(categories, r.disabled ? QStringList({"first", "marker"})
                                         : QStringList({"first", "marker", "second"}));
    }
}

TEST_F(GAnalyticsTest, NetworkErrorsDoNotStopTheClient) {
    quint16 closedPort = 0;
    {
        // The probe takes a free port and releases it at the end of its scope, so connecting there
        // is expected to be refused.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    GAnalytics::setCollectorHost(QStringLiteral("127.0.0.1:%1").arg(closedPort));
    GAnalytics client(&m_parent, kTid, false, kCid);
    client.sendEvent("refused");
    // Right after the send a request is in flight, so the client is not idle yet.
    EXPECT_FALSE(client.isIdle());
    ASSERT_TRUE(waitFor([&] { return client.isIdle(); }));
    // A refused connection leaves the client enabled, unlike an error status.
    EXPECT_FALSE(client.isDisabled());
}

TEST_F(GAnalyticsTest, NothingLeavesWithoutACollectorHost) {
    // Empty, blank, with a path, and with user info: none of these is taken as a host.
    for (const QString& host : {QString(), QString("  "), QString("127.0.0.1:1/other"), QString("user@127.0.0.1:1")}) {
        SCOPED_TRACE(host.toStdString());
        GAnalytics::setCollectorHost(host);
        // Session control is on here too, so even the constructor's start hit must not go out.
        GAnalytics client(&m_parent, kTid, true, kCid);
        client.sendEvent("never");
        EXPECT_TRUE(client.isIdle());
    }
    GAnalytics::setCollectorHost(m_collector.host());
    GAnalytics client(&m_parent, kTid, false, kCid);
    roundTrip(client, [](GAnalytics& c) { c.sendEvent("marker"); });
    // Exactly one request reached the collector, the marker's, so none of the loop's hits were
    // sent.
    ASSERT_EQ(m_collector.requests.size(), 1);
    EXPECT_TRUE(m_collector.requests.first().body.contains("ec=marker"));
}

TEST_F(GAnalyticsTest, CollectorHostComesFromTheSettings) {
    kr::test::TempDir appDir;
    // A fresh config.db in a temporary folder.
    kr::openConfigDb(appDir.file("config.db"));
    ASSERT_NE(kr::configDb(), nullptr);
    // Drops the host set in SetUp so that it is read from the settings again.
    GAnalytics::resetCollectorHost();
    EXPECT_EQ(GAnalytics::collectorHost(), "");  // a new config.db names no collector
    GAnalytics client(&m_parent, kTid, false, kCid);
    client.sendEvent("never");
    EXPECT_TRUE(client.isIdle());

    // Once the setting is written, collectorHost() returns it without another reset, and the same
    // client that sent nothing before now sends.
    ASSERT_TRUE(kr::setSetting(kr::kSettingAnalyticsHost, m_collector.host()));
    EXPECT_EQ(GAnalytics::collectorHost(), m_collector.host());
    roundTrip(client, [](GAnalytics& c) { c.sendEvent("configured"); });
    ASSERT_EQ(m_collector.requests.size(), 1);
    EXPECT_TRUE(m_collector.requests.first().body.contains("ec=configured"));
}
