// The receiving end of the search hand-over: a window serves the JSON-RPC method "KRRpcServer.Search" (see
// gui/instances/jsonrpc.h) on the local socket "KRRpcServer" of the user's runtime folder, so that a second KRGUI
// started with a search hands it over and ends instead of opening a window of its own.
//
// One window serves at a time: the server holds the lock file of "KRRpcServer" (platform::CFileLock) while it
// listens. The holder removes a socket file left by a server that died and listens; a window that cannot take the
// lock tries again every 5 s, so hand-overs go on after the serving window has closed. Only the lock holder ever
// creates or removes the socket file, so a closing window never removes another window's socket.
//
// Peers: the socket file is the owner's only (and lies in the private runtime folder); besides, every connection
// whose peer runs as another user is dropped unanswered. A window keeps at most kMaxConnections connections (a new
// one beyond them closes the oldest); a connection without traffic for the idle time-out is closed, and so is one
// whose peer lets more than kMaxUnsentBytes of answers pile up unread.
//
// A server found closed while this window holds the lock (Qt closes a server whose accept failed, for instance
// for want of descriptors) listens again at the next retry tick: the retry timer runs for as long as the server is
// not closed by close().
//
// Thread: the GUI thread only (the thread of the window; a search handed over runs like a click on the search
// button).
#pragma once

#include "platform/filelock.h"

#include <QList>
#include <QObject>
#include <QString>

class CKRGUI;
class QLocalServer;
class QLocalSocket;
class QTimer;

class CRpcServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("serviceName", "KRRpcServer")
public:
    static constexpr int kRetryMs = 5000;
    static constexpr int kMaxConnections = 4;
    static constexpr int kIdleTimeoutMs = 30000;
    static constexpr qint64 kMaxUnsentBytes = 1024 * 1024;

    // `window` runs the searches and is the parent; null: a server that answers every search with false.
    explicit CRpcServer(CKRGUI* window);
    // close().
    ~CRpcServer() override;

    // The socket's path: "KRRpcServer" in the per-user runtime folder (CFileLock::runtimeDir(), mode 0700);
    // empty when there is no runtime folder.
    static QString socketPath();

    // Takes the lock and listens; true when listening. False when another window serves (this one then tries again
    // every kRetryMs until it serves or is closed) or when it cannot listen (the debug output says why). Call once.
    bool start();
    // Stops listening, removes its own socket file and releases the lock, and tries no more; connections already
    // made are dropped. The restart of the program calls it before the new instance starts, so that instance can
    // serve at once. Nothing when not started.
    void close();
    bool isListening() const;
    // The connections kept open now.
    int connectionCount() const { return int(m_connections.size()); }
    // The idle time-out of connections made from now on (tests).
    void setIdleTimeout(int ms) { m_idleTimeoutMs = ms; }

public slots:
    // The method "Search": shows text, scope and type in the window's boxes and answers at once whether a scope
    // and a type entry fit them (CKRGUI::selectCommandEntries). When they fit, the search runs right after the
    // answer, or, while the window still loads its indexes, when the loading ends (a later hand-over replaces one
    // still waiting). When they do not fit, the window's results are cleared and no earlier hand-over runs.
    bool Search(const QString& qstrKey, const QString& qstrDrive, const QString& qstrType);

private:
    // One attempt: lock, remove a stale socket file, listen.
    bool tryListen();
    void onNewConnection();
    void keep(QLocalSocket* socket);
    void drop(QLocalSocket* socket);
    void serve(QLocalSocket* socket, const QByteArray& message);
    void runPendingSearch();

    CKRGUI* m_window = nullptr;
    QLocalServer* m_localServer = nullptr;  // child
    QTimer* m_retryTimer = nullptr;         // child
    platform::CFileLock m_lock;
    bool m_closed = false;
    int m_idleTimeoutMs = kIdleTimeoutMs;
    QList<QLocalSocket*> m_connections;  // in the order they were accepted
    bool m_failureReported = false;

    struct PendingSearch {
        bool waiting = false;
        QString text, scope, type;
    };
    PendingSearch m_pending;
};
