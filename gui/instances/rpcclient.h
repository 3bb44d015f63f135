// The calling end of the search hand-over: a KRGUI started with a search asks the running window to run it
// ("KRRpcServer.Search", see gui/instances/jsonrpc.h and gui/instances/rpcserver.h). Made on the caller's stack for one
// call; blocks the calling thread, each wait within its bound, so a window that stops answering cannot hold the caller.
#pragma once

#include <QObject>
#include <QString>

#include <optional>

class QLocalSocket;

class CRpcClient : public QObject {
    Q_OBJECT
public:
    struct Bounds {
        int connectMs = 30000;  // for the connection to be made
        int replyMs = 30000;    // for the answer, from the request's sending
    };
    CRpcClient() : CRpcClient(Bounds{}) {}
    explicit CRpcClient(const Bounds& bounds);

    // Connects to the socket of CRpcServer::socketPath(); true when connected to a server of this user within the
    // bound. False at once when nothing listens there; the debug output says why.
    bool connectToServer();
    // Asks the connected server to search text on scope ("*" or "D:") for type ("*.*" or "docx"); the running
    // window's answer (true: it searches; false: no scope or type entry fits, it only shows the text). Empty when
    // no answer came within the bound, the connection ended, or the answer was an error. REQUIRES: connected.
    std::optional<bool> search(const QString& text, const QString& scope, const QString& type);

private:
    Bounds m_bounds;
    QLocalSocket* m_socket = nullptr;  // child; null until connected
};
