#include "gui/instances/rpcserver.h"

#include "gui/instances/jsonrpc.h"
#include "gui/window/krgui.h"
#include "platform/peercred.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaClassInfo>
#include <QTimer>
#include <memory>

namespace {

const char kSocketName[] = "KRRpcServer";

// "KRRpcServer.Search": the service's name (its class information) and the method.
QString searchMethod(const QMetaObject* meta) {
    const QString service = QString::fromLatin1(meta->classInfo(meta->indexOfClassInfo("serviceName")).value());
    return QStringLiteral("%1.%2").arg(service, QStringLiteral("Search"));
}

}  // namespace

CRpcServer::CRpcServer(CKRGUI* window) : QObject(window), m_window(window) {
    m_localServer = new QLocalServer(this);
    m_localServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_localServer, &QLocalServer::newConnection, this, &CRpcServer::onNewConnection);
    m_retryTimer = new QTimer(this);
    m_retryTimer->setInterval(kRetryMs);
    // Runs until close(): it takes over from another window that stopped serving, and listens again when this
    // window's server was closed under it.
    connect(m_retryTimer, &QTimer::timeout, this, [this] {
        if (!m_localServer->isListening()) tryListen();
    });
    // After onLoadIndexFinish has marked the window loaded.
    if (m_window)
        connect(m_window, &CKRGUI::msgLoadIndexInish, this, &CRpcServer::runPendingSearch, Qt::QueuedConnection);
}

CRpcServer::~CRpcServer() { close(); }

QString CRpcServer::socketPath() {
    const QString dir = platform::CFileLock::runtimeDir();
    return dir.isEmpty() ? QString() : dir + u'/' + QLatin1String(kSocketName);
}

bool CRpcServer::start() {
    const bool listening = tryListen();
    if (!m_closed) m_retryTimer->start();
    return listening;
}

bool CRpcServer::tryListen() {
    if (m_closed) return false;
    auto fail = [this](const QString& text) {
        if (!m_failureReported) qDebug().noquote() << text;  // once, not at every retry
        m_failureReported = true;
        return false;
    };
    const QString path = socketPath();
    if (path.isEmpty()) return fail(QStringLiteral("could not start RPC local server: no private runtime folder"));
    if (!m_lock.isOpen() && !m_lock.openNamed(QLatin1String(kSocketName)))
        return fail(QStringLiteral("could not start RPC local server: ") + m_lock.errorText());
    if (!m_lock.lockExclusive(false)) return false;  // another window serves
    // The lock holder alone makes the socket file: one that is there now was left by a server that died.
    const QFileInfo existing(path);
    if ((existing.exists() || existing.isSymLink()) && !QFile::remove(path)) {
        m_lock.unlock();
        return fail(QStringLiteral("couldn't delete temporary service"));
    }
    if (!m_localServer->listen(path)) {
        const QString error = m_localServer->errorString();
        m_lock.unlock();
        return fail(QStringLiteral("could not start RPC local server: ") + error);
    }
    return true;
}

void CRpcServer::close() {
    m_closed = true;
    m_retryTimer->stop();
    if (m_localServer->isListening()) {
        // Removes the socket file by its name: it is still this server's, since the lock is held until below.
        m_localServer->close();
    }
    const QList<QLocalSocket*> open = m_connections;
    for (QLocalSocket* socket : open) drop(socket);
    m_lock.unlock();
    m_lock.close();
}

bool CRpcServer::isListening() const { return m_localServer->isListening(); }

void CRpcServer::onNewConnection() {
    while (QLocalSocket* socket = m_localServer->nextPendingConnection()) {
        if (!platform::isSocketPeerOfThisUser(socket->socketDescriptor())) {
            qDebug() << "dropped a search hand-over from another user";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        keep(socket);
        auto framer = std::make_shared<kr::gui::jsonrpc::CFramer>();
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, framer] {
            using Next = kr::gui::jsonrpc::CFramer::Next;
            framer->append(socket->readAll());
            QByteArray message;
            for (;;) {
                const Next next = framer->next(&message);
                if (next == Next::None) return;
                if (next == Next::TooLong) {
                    drop(socket);
                    return;
                }
                serve(socket, message);
                if (socket->state() != QLocalSocket::ConnectedState) return;
                // A peer that asks and does not read its answers: they would pile up here without end.
                if (socket->bytesToWrite() > kMaxUnsentBytes) {
                    drop(socket);
                    return;
                }
            }
        });
    }
}

void CRpcServer::keep(QLocalSocket* socket) {
    // Qt reads no more from the connection than one message's worth ahead of this server.
    socket->setReadBufferSize(kr::gui::jsonrpc::kMaxMessageBytes);
    while (m_connections.size() >= kMaxConnections) drop(m_connections.first());
    m_connections.append(socket);
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(m_idleTimeoutMs);
    connect(idle, &QTimer::timeout, this, [this, socket] { drop(socket); });
    connect(socket, &QLocalSocket::readyRead, idle, qOverload<>(&QTimer::start));
    connect(socket, &QLocalSocket::bytesWritten, idle, qOverload<>(&QTimer::start));
    idle->start();
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] { drop(socket); });
}

void CRpcServer::drop(QLocalSocket* socket) {
    if (!m_connections.removeOne(socket)) return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void CRpcServer::serve(QLocalSocket* socket, const QByteArray& message) {
    namespace rpc = kr::gui::jsonrpc;
    const rpc::Request request = rpc::parseRequest(message);
    QByteArray reply;
    if (request.error) {
        reply = rpc::errorLine(request.error, request.id);
    } else if (request.method != searchMethod(metaObject())) {
        reply = rpc::errorLine(rpc::kMethodNotFound, request.id);
    } else {
        const QJsonArray params = request.params.toArray();
        const bool fits = request.params.isArray() && params.size() == 3 && params.at(0).isString() &&
                          params.at(1).isString() && params.at(2).isString();
        if (!fits) {
            reply = rpc::errorLine(rpc::kInvalidParams, request.id);
        } else {
            const bool result = Search(params.at(0).toString(), params.at(1).toString(), params.at(2).toString());
            reply = rpc::resultLine(result, request.id);
        }
    }
    // A notification gets no answer (a message whose id could not be read has the id null, and gets one).
    if (request.isNotification()) return;
    socket->write(reply);
    socket->flush();
}

bool CRpcServer::Search(const QString& qstrKey, const QString& qstrDrive, const QString& qstrType) {
    if (!m_window) return false;
    if (!m_window->selectCommandEntries(qstrKey, qstrDrive, qstrType)) {
        m_pending = {};  // the box shows this text now: no earlier hand-over runs under it
        return false;
    }
    m_pending = {true, qstrKey, qstrDrive, qstrType};
    // After the answer has gone out: the search may ask the user something, and the caller is not to wait for it.
    if (m_window->indexLoaded()) QMetaObject::invokeMethod(this, &CRpcServer::runPendingSearch, Qt::QueuedConnection);
    return true;
}

void CRpcServer::runPendingSearch() {
    if (!m_pending.waiting || !m_window || !m_window->indexLoaded()) return;
    const PendingSearch search = m_pending;
    m_pending = {};
    m_window->searchFromCommand(search.text, search.scope, search.type);
}
