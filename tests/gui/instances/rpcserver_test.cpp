// The search hand-over between two windows: the wire as a raw local socket sees it, the client against a scripted
// server, and two processes: a window in this process (offscreen, generated indexes, a runtime folder of its own)
// with a KRGUI child that hands a search over, a server process that is killed or closes, and a restart; the
// server's bounds on its connections and its listening again after Qt closed it.
#include "gui/instances/rpcserver.h"

#include "common/documents/memeryshare.h"
#include "common/settings/configdb.h"
#include "gui/instances/jsonrpc.h"
#include "gui/instances/rpcclient.h"
#include "gui/language/language.h"
#include "gui/widgetapp.h"
#include "gui/window/dpiscale.h"
#include "gui/window/krgui.h"
#include "gui/window/startup.h"
#include "gui/window/treewidget.h"
#include "gui/windowfixture.h"
#include "search/searchfixture.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QStatusBar>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// Qt's raster painter and local sockets hand work over through Qt's own locks, which are not instrumented in this
// build; races are looked for in instrumented code only. QProcess starts a program with clone(CLONE_VM |
// CLONE_VFORK): the child shares this process's memory until it runs the program, and the race checker's fork
// bookkeeping done in it leaves this process marked as a forked child, so the next thread a window starts would end
// the test; die_after_fork=0 lifts only that check.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1:die_after_fork=0"; }
#endif

namespace {

using kr::test::waitFor;
namespace rpc = kr::gui::jsonrpc;

std::string u8(const QString& s) { return s.toStdString(); }
std::string u8(const QByteArray& s) { return s.toStdString(); }

kr::test::TempDir* g_root = nullptr;

QByteArray searchRequest(const QString& text, const QString& scope, const QString& type, int id = 1) {
    return rpc::requestLine("KRRpcServer.Search", QJsonArray{text, scope, type}, id);
}

// A raw connection to the hand-over socket; the test's event loop runs while it waits, so the window in this
// process answers.
class CRawPeer {
public:
    CRawPeer() {
        m_socket.connectToServer(CRpcServer::socketPath());
        m_connected = m_socket.waitForConnected(10000);
    }
    bool connected() const { return m_connected; }
    void send(const QByteArray& bytes) {
        m_socket.write(bytes);
        m_socket.flush();
    }
    // The next line the server sends (line feed included); empty when none came or the server closed.
    QByteArray nextLine() {
        waitFor([&] {
            m_buffer += m_socket.readAll();
            return m_buffer.contains('\n') || m_socket.state() != QLocalSocket::ConnectedState;
        });
        const qsizetype end = m_buffer.indexOf('\n');
        if (end < 0) return {};
        const QByteArray line = m_buffer.left(end + 1);
        m_buffer.remove(0, end + 1);
        return line;
    }
    bool closedByServer() {
        return waitFor([&] { return m_socket.state() == QLocalSocket::UnconnectedState; });
    }

private:
    QLocalSocket m_socket;
    QByteArray m_buffer;
    bool m_connected = false;
};

// A program of the test run with the test's environment plus `env`; the event loop runs while it does.
struct ChildResult {
    int exitCode = -1;
    QByteArray err;
};
ChildResult runChild(const QString& program, const QStringList& args, const QMap<QString, QString>& env = {}) {
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (auto it = env.begin(); it != env.end(); ++it) e.insert(it.key(), it.value());
    p.setProcessEnvironment(e);
    p.start(program, args);
    ChildResult r;
    if (!p.waitForStarted()) return r;
    if (!waitFor([&] { return p.state() == QProcess::NotRunning; }, 120000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.err = p.readAllStandardError();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

// A second KRGUI started with a search, in an application folder of its own and this test's runtime folder.
ChildResult handOver(const QStringList& args) {
    return runChild(kr::test::binPath("KRGUI"), args,
                    {{"KR_APP_DIR", g_root->file("child-app")}, {"QT_QPA_PLATFORM", "offscreen"},
                     {"XDG_RUNTIME_DIR", qEnvironmentVariable("XDG_RUNTIME_DIR")}});
}

// A server in a process of its own, serving as a window does (every search answered with false).
class CServerProcess {
public:
    explicit CServerProcess(const QString& name) : m_ready(g_root->file(name)) {
        QFile::remove(m_ready);
        QFile::remove(m_ready + ".stop");
        m_process.start(kr::test::binPath("rpcpeer"), {"serve", m_ready});
    }
    ~CServerProcess() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // Blocks: the server process runs on its own.
    bool waitListening(int timeoutMs) { return kr::test::waitUntil([&] { return QFile::exists(m_ready); }, timeoutMs); }
    void kill() {
        m_process.kill();
        m_process.waitForFinished();
    }
    bool closeOrderly() {
        kr::test::writeFile(m_ready + ".stop", "");
        return m_process.waitForFinished(30000) && m_process.exitCode() == 0;
    }

private:
    QString m_ready;
    QProcess m_process;
};

class HandOverTest : public kr::test::CWindowTestBase {
protected:
    static void SetUpTestSuite() {
        g_root = new kr::test::TempDir;
        const QList<kr::test::GenDoc> docs = {
            {"C:\\docs\\report-annual.txt", "txt", "the annual report of the year"},
            {"C:\\docs\\notes.txt", "txt", "nothing to see in these notes"},
            {"D:\\d\\report-d.txt", "txt", "report from drive d"},
        };
        kr::test::startWindowOverDrives(*g_root, docs);
        kr::gui::setDpiScale(1.0f);
        QDir().mkpath(g_root->file("child-app"));
    }
    static void TearDownTestSuite() {
        delete g_root;
        g_root = nullptr;
    }
    static QString native(const QString& path) {
        return g_root->file(QStringLiteral("drive_") + path.at(0)) + '/' + path.mid(3).replace('\\', '/');
    }
    static QStringList shownPaths(CKRGUI& w) {
        QStringList paths;
        for (int i = 0; i < w.tree()->topLevelItemCount(); ++i) paths << CTreeWidget::itemPath(w.tree()->topLevelItem(i));
        paths.sort();
        return paths;
    }
    // The window has searched `text` on the drive of `scope` and shows exactly `expected`.
    static bool searched(CKRGUI& w, const QString& text, const QString& scope, const QStringList& expected) {
        return waitFor([&] {
            return w.windowTitle() == text + " - " + w.title() && w.scopeBox()->currentText() == ' ' + scope &&
                   shownPaths(w) == expected;
        });
    }
    void setCheckState(quint8 state) {
        std::atomic_ref<quint8>(m_status->status()->checkState).store(state, std::memory_order_relaxed);
    }
};

TEST_F(HandOverTest, TheWireAnswersWithTheExactLinesAndErrors) {
    CKRGUI& w = window();
    ASSERT_TRUE(w.rpcServer()->isListening());
    CRawPeer peer;
    ASSERT_TRUE(peer.connected());
    struct Row {
        const char* name;
        QByteArray sent;
        const char* reply;
    };
    const Row rows[] = {
        {"search", R"({"jsonrpc":"2.0","method":"KRRpcServer.Search","params":["report","C:","*.*"],"id":1})" "\n",
         R"({"jsonrpc":"2.0","result":true,"id":1})" "\n"},
        {"no such type", R"({"jsonrpc":"2.0","method":"KRRpcServer.Search","params":["x","C:","xyz"],"id":"a"})" "\n",
         R"({"jsonrpc":"2.0","result":false,"id":"a"})" "\n"},
        {"no json", "report C:\n", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})" "\n"},
        {"no object", "[1,2]\n", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":null})" "\n"},
        {"old version", R"({"jsonrpc":"1.0","method":"KRRpcServer.Search","params":[],"id":3})" "\n",
         R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":3})" "\n"},
        {"bad id", R"({"jsonrpc":"2.0","method":"KRRpcServer.Search","params":[],"id":[3]})" "\n",
         R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":null})" "\n"},
        {"unknown method", R"({"jsonrpc":"2.0","method":"KRRpcServer.Find","params":["x"],"id":4})" "\n",
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":4})" "\n"},
        {"two params", R"({"jsonrpc":"2.0","method":"KRRpcServer.Search","params":["x","C:"],"id":5})" "\n",
         R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params"},"id":5})" "\n"},
        {"named params", R"({"jsonrpc":"2.0","method":"KRRpcServer.Search","params":{"qstrKey":"x"},"id":6})" "\n",
         R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params"},"id":6})" "\n"},
        {"number param", R"({"jsonrpc":"2.0","method":"KRRpcServer.Search","params":["x",3,"*.*"],"id":7})" "\n",
         R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params"},"id":7})" "\n"},
        // Notifications are answered by nothing: the next line is the answer to the request after them.
        {"notifications", R"({"jsonrpc":"2.0","method":"KRRpcServer.Find","params":[]})" "\n"
                          R"({"jsonrpc":"2.0","method":"KRRpcServer.Search","params":["x"]})" "\n"
                          "\n"
                          R"({"jsonrpc":"2.0","method":"KRRpcServer.Search","params":["x","C:","xyz"],"id":8})" "\n",
         R"({"jsonrpc":"2.0","result":false,"id":8})" "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        peer.send(row.sent);
        EXPECT_EQ(u8(peer.nextLine()), row.reply);
        // The first request searched.
        if (&row == &rows[0]) {
            EXPECT_TRUE(searched(w, "report", "C:", {native("C:\\docs\\report-annual.txt")}));
        }
    }
    // The ones refused showed their text and cleared the earlier search.
    EXPECT_EQ(u8(w.searchBox()->lineEdit()->text()), "x");
    EXPECT_EQ(shownPaths(w), QStringList());

    // A message of the largest size is read; one byte more closes the connection.
    const QByteArray head = R"({"jsonrpc":"2.0","method":"KRRpcServer.Search","params":[")";
    const QByteArray tail = R"(","C:","xyz"],"id":9})";
    const QByteArray largest = head + QByteArray(rpc::kMaxMessageBytes - head.size() - tail.size(), 'w') + tail;
    ASSERT_EQ(largest.size(), rpc::kMaxMessageBytes);
    peer.send(largest + '\n');
    EXPECT_EQ(u8(peer.nextLine()), R"({"jsonrpc":"2.0","result":false,"id":9})" "\n");
    peer.send(QByteArray(rpc::kMaxMessageBytes + 1, 'w'));
    EXPECT_TRUE(peer.closedByServer());
    CRawPeer again;  // the server goes on
    ASSERT_TRUE(again.connected());
    again.send(searchRequest("x", "D:", "xyz", 10));
    EXPECT_EQ(u8(again.nextLine()), R"({"jsonrpc":"2.0","result":false,"id":10})" "\n");
}

// Qt closes a server whose accept failed (for want of descriptors) and removes its socket file; the window still
// holds the lock, so it must listen again itself.
TEST_F(HandOverTest, AServerFoundClosedListensAgainAtTheNextRetry) {
    CKRGUI& w = window();
    ASSERT_TRUE(w.rpcServer()->isListening());
    auto* server = w.rpcServer()->findChild<QLocalServer*>();
    ASSERT_NE(server, nullptr);
    server->close();  // what the failed accept does
    ASSERT_FALSE(w.rpcServer()->isListening());
    EXPECT_TRUE(waitFor([&] { return w.rpcServer()->isListening(); }));
    CRawPeer peer;
    ASSERT_TRUE(peer.connected());
    peer.send(searchRequest("x", "C:", "xyz", 2));
    EXPECT_EQ(u8(peer.nextLine()), R"({"jsonrpc":"2.0","result":false,"id":2})" "\n");
}

// A window keeps a few connections: one more closes the oldest, and a connection without traffic for the idle
// time-out is closed.
TEST_F(HandOverTest, ConnectionsAreBoundedInNumberAndIdleTime) {
    CKRGUI& w = window();
    CRpcServer* server = w.rpcServer();
    server->setIdleTimeout(3600 * 1000);
    std::vector<std::unique_ptr<CRawPeer>> peers;
    for (int i = 0; i < CRpcServer::kMaxConnections; ++i) {
        peers.push_back(std::make_unique<CRawPeer>());
        ASSERT_TRUE(peers.back()->connected());
        ASSERT_TRUE(waitFor([&] { return server->connectionCount() == i + 1; }));
    }
    CRawPeer newest;
    ASSERT_TRUE(newest.connected());
    EXPECT_TRUE(peers.front()->closedByServer());
    EXPECT_EQ(server->connectionCount(), CRpcServer::kMaxConnections);
    for (CRawPeer* peer : {peers.back().get(), &newest}) {
        peer->send(searchRequest("x", "C:", "xyz", 3));
        EXPECT_EQ(u8(peer->nextLine()), R"({"jsonrpc":"2.0","result":false,"id":3})" "\n");
    }

    server->setIdleTimeout(1);
    CRawPeer silent;
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.closedByServer());
}

// A peer that sends requests and never reads the answers is closed once they pile up, long before the bytes it
// sent reach the bound below; the window goes on serving.
TEST_F(HandOverTest, APeerThatNeverReadsItsAnswersIsClosed) {
    CKRGUI& w = window();
    ASSERT_TRUE(w.rpcServer()->isListening());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = CRpcServer::socketPath().toLocal8Bit();
    ASSERT_LT(size_t(path.size()), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    // Each request's long id comes back in its answer.
    const QByteArray request = R"({"jsonrpc":"2.0","method":"KRRpcServer.Find","params":[],"id":")" +
                               QByteArray(60000, 'w') + "\"}\n";
    const qint64 bound = 64LL * 1024 * 1024;
    qint64 sent = 0;
    qsizetype at = 0;
    bool closed = false;
    while (!closed && sent < bound) {
        const ssize_t n = ::send(fd, request.constData() + at, size_t(request.size() - at), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            at = (at + n) % request.size();
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            closed = true;
        }
        QCoreApplication::processEvents();
    }
    ::close(fd);
    EXPECT_TRUE(closed) << sent << " bytes sent";
    EXPECT_TRUE(waitFor([&] { return w.rpcServer()->connectionCount() == 0; }));
    CRawPeer peer;
    ASSERT_TRUE(peer.connected());
    peer.send(searchRequest("x", "C:", "xyz", 4));
    EXPECT_EQ(u8(peer.nextLine()), R"({"jsonrpc":"2.0","result":false,"id":4})" "\n");
}

// The client's request line and what it makes of each answer, against a scripted server; the client runs on a
// thread of its own, as it blocks.
TEST_F(HandOverTest, TheClientSendsTheExactRequestAndTakesOnlyABooleanAnswer) {
    const QString path = CRpcServer::socketPath();
    ASSERT_FALSE(path.isEmpty());
    QFile::remove(path);
    {
        CRpcClient client;
        EXPECT_FALSE(client.connectToServer());  // nothing there
    }
    struct Row {
        const char* name;
        QByteArray answer;  // sent after the request arrived
        bool close;         // the server closes after its answer
        std::optional<bool> expected;
    };
    const Row rows[] = {
        {"true", R"({"jsonrpc":"2.0","result":true,"id":1})" "\n", false, true},
        {"false", R"({"jsonrpc":"2.0","result":false,"id":1})" "\n", false, false},
        {"no json", R"({"jsonrpc":"2.0","result":)" "\n", false, std::nullopt},
        {"error", R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})" "\n", false,
         std::nullopt},
        {"no boolean", R"({"jsonrpc":"2.0","result":"yes","id":1})" "\n", false, std::nullopt},
        {"another id, then nothing", R"({"jsonrpc":"2.0","result":true,"id":2})" "\n", false, std::nullopt},
        {"never answers", "", false, std::nullopt},
        {"closes", "", true, std::nullopt},
        {"answers, then closes", R"({"jsonrpc":"2.0","result":true,"id":1})" "\n", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QLocalServer server;
        QFile::remove(path);
        ASSERT_TRUE(server.listen(path));
        std::atomic<bool> done{false};
        std::atomic<bool> connected{false};
        std::optional<bool> result;
        std::thread caller([&] {
            CRpcClient client({10000, 1000});
            connected = client.connectToServer();
            if (connected) result = client.search("report", "C:", "*.*");
            done = true;
        });
        QLocalSocket* peer = nullptr;
        QByteArray request;
        const bool arrived = waitFor([&] {
            if (!peer) peer = server.nextPendingConnection();
            if (peer) request += peer->readAll();
            return request.endsWith('\n') || done;
        });
        EXPECT_TRUE(arrived);
        EXPECT_EQ(u8(request), R"({"jsonrpc":"2.0","method":"KRRpcServer.Search","params":["report","C:","*.*"],"id":1})"
                               "\n");
        if (peer) {
            peer->write(row.answer);
            peer->flush();
            if (row.close) peer->disconnectFromServer();
        }
        // The client ends at the latest at its bound, whatever the server does.
        EXPECT_TRUE(waitFor([&] { return done.load(); }));
        caller.join();
        EXPECT_TRUE(connected.load());
        EXPECT_EQ(result, row.expected);
    }
}

TEST_F(HandOverTest, AChildHandsItsSearchOverAndEndsWithTheWindowsAnswer) {
    CKRGUI& w = window();
    const ChildResult accepted = handOver({"/s", "report", "/d", "C:"});
    EXPECT_EQ(accepted.exitCode, 0) << u8(accepted.err);
    EXPECT_TRUE(searched(w, "report", "C:", {native("C:\\docs\\report-annual.txt")}));

    // No type entry ends with xyz: the text is shown, nothing is searched, the child says so and fails. Nothing of
    // the earlier search stays under the text that was not searched.
    const ChildResult refused = handOver({"/s", "annual", "/e", "xyz"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains("no drive or file type entry")) << u8(refused.err);
    EXPECT_EQ(u8(w.searchBox()->lineEdit()->text()), "annual");
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(u8(w.windowTitle()), u8(w.title()));
    EXPECT_EQ(shownPaths(w), QStringList());
    EXPECT_EQ(u8(w.statusBar()->currentMessage()), " ");

    // A client of another runtime folder (another session or user) finds no window.
    kr::test::TempDir other;
    {
        kr::test::ScopedEnv env("XDG_RUNTIME_DIR", other.path().toUtf8());
        EXPECT_EQ(kr::gui::searchInRunningInstance("report", "*", "*.*"), kr::gui::HandOver::NoInstance);
    }
    EXPECT_TRUE(w.rpcServer()->isListening());
}

TEST_F(HandOverTest, TheSocketIsTheUsersOnlyAndAnotherUsersPeerIsDropped) {
    window();
    const QString path = CRpcServer::socketPath();
    const QString folder = QFileInfo(path).absolutePath();
    struct stat st {};
    ASSERT_EQ(stat(folder.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat(path.toLocal8Bit().constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, getuid());

    if (getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // Opened up so that another user reaches the socket at all: the server itself must turn that user away.
    const QStringList opened = {g_root->path(), QFileInfo(folder).absolutePath(), folder};
    for (const QString& dir : opened) ASSERT_EQ(chmod(dir.toLocal8Bit().constData(), 0711), 0);
    ASSERT_EQ(chmod(path.toLocal8Bit().constData(), 0777), 0);
    QProcess other;
    other.start(kr::test::binPath("runas"),
                {"65534", kr::test::binPath("rpcpeer"), "ask", path, QString::fromUtf8(searchRequest("x", "C:", "*.*").trimmed())});
    ASSERT_TRUE(waitFor([&] { return other.state() == QProcess::NotRunning; }));
    for (const QString& dir : opened) chmod(dir.toLocal8Bit().constData(), 0700);
    chmod(path.toLocal8Bit().constData(), 0700);
    EXPECT_EQ(other.exitCode(), 0) << u8(other.readAllStandardError());  // it connected ...
    EXPECT_EQ(u8(other.readAllStandardOutput()), "");                     // ... and got no answer
    EXPECT_EQ(u8(m_window->searchBox()->lineEdit()->text()), "");         // nor did the window see its search
}

TEST_F(HandOverTest, ASearchHandedOverDuringTheLoadingIsAnsweredAtOnceAndRunsAfterIt) {
    setCheckState(CMemeryShare::StateBusy);  // the loading waits while the service checks its index
    CKRGUI& w = window(false);
    ASSERT_TRUE(w.rpcServer()->isListening());
    const ChildResult accepted = handOver({"/s", "report", "/d", "D:"});
    EXPECT_EQ(accepted.exitCode, 0) << u8(accepted.err);
    EXPECT_FALSE(w.indexLoaded());
    EXPECT_EQ(u8(w.searchBox()->lineEdit()->text()), "report");
    EXPECT_EQ(u8(w.scopeBox()->currentText()), " D:");
    EXPECT_EQ(w.tree()->topLevelItemCount(), 0);
    setCheckState(CMemeryShare::StateIdle);
    ASSERT_TRUE(waitFor([&] { return w.indexLoaded(); }));
    EXPECT_TRUE(searched(w, "report", "D:", {native("D:\\d\\report-d.txt")}));
}

TEST_F(HandOverTest, TheStaleSocketOfAKilledServerIsTakenOver) {
    {
        CServerProcess killed("killed-ready");
        ASSERT_TRUE(killed.waitListening(30000));
        killed.kill();
    }
    ASSERT_TRUE(QFileInfo(CRpcServer::socketPath()).exists());  // left behind
    CKRGUI& w = window();
    EXPECT_TRUE(w.rpcServer()->isListening());
    const ChildResult accepted = handOver({"/s", "report", "/d", "C:"});
    EXPECT_EQ(accepted.exitCode, 0) << u8(accepted.err);
    EXPECT_TRUE(searched(w, "report", "C:", {native("C:\\docs\\report-annual.txt")}));
}

TEST_F(HandOverTest, ASecondWindowWaitsWhileTheFirstServesAndTakesOverAfterItsClose) {
    CServerProcess first("first-ready");
    ASSERT_TRUE(first.waitListening(30000));
    CKRGUI& w = window();
    EXPECT_FALSE(w.rpcServer()->isListening());
    // The first one answers (false: it has no window).
    EXPECT_EQ(handOver({"/s", "report", "/d", "C:"}).exitCode, 1);

    ASSERT_TRUE(first.closeOrderly());
    // The window's next try, within one retry interval and a margin for a loaded machine.
    EXPECT_TRUE(waitFor([&] { return w.rpcServer()->isListening(); }, 60000));
    const ChildResult accepted = handOver({"/s", "report", "/d", "C:"});
    EXPECT_EQ(accepted.exitCode, 0) << u8(accepted.err);
    EXPECT_TRUE(searched(w, "report", "C:", {native("C:\\docs\\report-annual.txt")}));
}

// The restart starts the new instance, which must be able to serve at once, and the old window's end must leave
// the new instance's socket in place.
TEST_F(HandOverTest, AfterARestartTheNewInstanceKeepsItsSocketWhenTheOldWindowEnds) {
    class CRestartingSeam : public kr::test::CScriptedSeam {
    public:
        bool startDetached(const QString& program, const QStringList& args) override {
            CScriptedSeam::startDetached(program, args);
            newInstance = std::make_unique<CServerProcess>("restarted-ready");
            // Well below the retry interval: the old window has let go before the start.
            servedAtOnce = newInstance->waitListening(CRpcServer::kRetryMs / 2);
            return true;
        }
        std::unique_ptr<CServerProcess> newInstance;
        bool servedAtOnce = false;
    } seam;
    setUiSeam(&seam);
    kr::test::TempDir languages;
    kr::test::writeFile(languages.file("English.ini"), "[Info]\nName=English\n");
    kr::test::writeFile(languages.file("Deutsch.ini"), "[Info]\nName=Deutsch\n");
    CKRGUI& w = window();
    ASSERT_TRUE(w.rpcServer()->isListening());
    {
        CLanguage language(nullptr, "English", languages.path());
        language.makeCurrent();
        QAction german("Deutsch");
        w.onActLanguage(&german);
    }
    kr::test::useEchoTexts();
    ASSERT_EQ(seam.started.size(), 1);
    ASSERT_TRUE(seam.newInstance);
    EXPECT_TRUE(seam.servedAtOnce);
    EXPECT_FALSE(w.rpcServer()->isListening());

    m_window.reset();  // the old window ends
    setUiSeam(&m_seam);
    ASSERT_TRUE(QFileInfo(CRpcServer::socketPath()).exists());
    CRawPeer peer;
    ASSERT_TRUE(peer.connected());
    peer.send(searchRequest("report", "C:", "*.*"));
    EXPECT_EQ(u8(peer.nextLine()), R"({"jsonrpc":"2.0","result":false,"id":1})" "\n");  // the new instance answers
    kr::setSetting("Language", "English");
}

}  // namespace
