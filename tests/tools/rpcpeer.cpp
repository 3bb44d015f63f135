// The other end of the search hand-over for the tests, in a process of its own.
//   rpcpeer serve <ready-file>         serves hand-overs (answering every search with false) as a window does,
//                                      writes <ready-file> once it listens, closes orderly when <ready-file>.stop
//                                      appears; exit 0
//   rpcpeer ask <socket> <message>     connects to <socket>, sends <message> and a line feed, and writes to standard
//                                      output what comes back until the server closes or 10 s have passed; exit 0,
//                                      or 3 when it could not connect
#include "gui/instances/rpcserver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalSocket>
#include <QTimer>
#include <cstdio>
#include <cstring>

namespace {

int serve(const QString& ready) {
    CRpcServer server(nullptr);
    server.start();
    bool announced = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!announced && server.isListening()) {
            QFile f(ready + ".part");
            if (f.open(QIODevice::WriteOnly)) f.close();
            announced = QFile::rename(ready + ".part", ready);
        }
        if (QFile::exists(ready + ".stop")) {
            server.close();
            QCoreApplication::quit();
        }
    });
    poll.start(20);
    return QCoreApplication::exec();
}

int ask(const QString& path, const QByteArray& message) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(10000)) return 3;
    socket.write(message + '\n');
    socket.waitForBytesWritten(10000);
    const QDeadlineTimer deadline(10000);
    QByteArray got;
    while (!deadline.hasExpired() && socket.state() == QLocalSocket::ConnectedState) {
        if (socket.waitForReadyRead(int(deadline.remainingTime()))) got += socket.readAll();
    }
    got += socket.readAll();
    std::fwrite(got.constData(), 1, size_t(got.size()), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "serve") == 0) return serve(QString::fromLocal8Bit(argv[2]));
    if (argc >= 4 && std::strcmp(argv[1], "ask") == 0) return ask(QString::fromLocal8Bit(argv[2]), argv[3]);
    return 2;
}
