#include "gui/instances/rpcclient.h"

#include "gui/instances/jsonrpc.h"
#include "gui/instances/rpcserver.h"
#include "platform/peercred.h"

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QJsonArray>
#include <QLocalSocket>

namespace {

constexpr int kRequestId = 1;

// Finding no window is the common case of every start with a search: its lines show only when asked for
// (QT_LOGGING_RULES="koriva.handover.debug=true").
Q_LOGGING_CATEGORY(lcHandOver, "koriva.handover", QtInfoMsg)

}  // namespace

CRpcClient::CRpcClient(const Bounds& bounds) : m_bounds(bounds) {}

bool CRpcClient::connectToServer() {
    const QString path = CRpcServer::socketPath();
    if (path.isEmpty()) {
        qCDebug(lcHandOver) << "Could not connect to Koriva, error: no private runtime folder";
        return false;
    }
    auto* socket = new QLocalSocket(this);
    socket->connectToServer(path, QIODevice::ReadWrite);
    if (!socket->waitForConnected(m_bounds.connectMs)) {
        qCDebug(lcHandOver).noquote() << "Could not connect to Koriva, error: " + socket->errorString();
        delete socket;
        return false;
    }
    // The folder is the user's own; still, a server of another user is not one to hand a search to.
    if (!platform::isSocketPeerOfThisUser(socket->socketDescriptor())) {
        qCDebug(lcHandOver) << "Could not connect to Koriva, error: the server runs as another user";
        delete socket;
        return false;
    }
    m_socket = socket;
    return true;
}

std::optional<bool> CRpcClient::search(const QString& text, const QString& scope, const QString& type) {
    namespace rpc = kr::gui::jsonrpc;
    if (!m_socket) return std::nullopt;
    const QDeadlineTimer deadline(m_bounds.replyMs);
    m_socket->write(rpc::requestLine(QStringLiteral("KRRpcServer.Search"), QJsonArray{text, scope, type}, kRequestId));
    while (m_socket->bytesToWrite() > 0) {
        if (!m_socket->waitForBytesWritten(int(deadline.remainingTime()))) return std::nullopt;
    }
    rpc::CFramer framer;
    for (;;) {
        QByteArray line;
        const rpc::CFramer::Next next = framer.next(&line);
        if (next == rpc::CFramer::Next::TooLong) return std::nullopt;
        if (next == rpc::CFramer::Next::Message) {
            qCDebug(lcHandOver).noquote() << "response received: " + QString::fromUtf8(line);
            const std::optional<rpc::Reply> reply = rpc::parseReply(line);
            if (!reply || reply->id != QJsonValue(kRequestId)) continue;  // not the answer to this request
            if (reply->errorCode != 0 || !reply->result.isBool()) return std::nullopt;
            return reply->result.toBool();
        }
        if (m_socket->bytesAvailable() > 0) {
            framer.append(m_socket->readAll());
            continue;
        }
        if (deadline.hasExpired() || m_socket->state() != QLocalSocket::ConnectedState) return std::nullopt;
        if (!m_socket->waitForReadyRead(int(deadline.remainingTime()))) {
            if (m_socket->bytesAvailable() > 0) continue;  // the last bytes came with the close
            return std::nullopt;
        }
    }
}
