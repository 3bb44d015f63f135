// A small HTTPS server on 127.0.0.1 for the update check's tests, in the test's own thread (the check's event loop
// serves it). Its certificate is made by the openssl tool (through runTool, not QProcess) in a temporary folder,
// for the names 127.0.0.1 and localhost; tests hand it to the check as trusted. Each path answers with a scripted
// HTTP response, or never.
#pragma once

#include "support/testutil.h"

#include <QFile>
#include <QHash>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>

namespace kr::test {

class CTlsServer {
public:
    // A whole HTTP/1.1 response that closes its connection.
    static QByteArray response(int status, const QByteArray& body, const QByteArray& headers = {}) {
        return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " + QByteArray::number(body.size()) +
               "\r\nConnection: close\r\n" + headers + "\r\n" + body;
    }
    static QByteArray release(int build, bool force, const QByteArray& url = {}) {
        return response(200, "[Release]\nBuild=" + QByteArray::number(build) + "\nMajor=1\nMinor=3\nForce=" +
                                 (force ? "true" : "false") + "\nDate=" + QByteArray::number(kReleaseDate) +
                                 "\nURL=" + url + "\n");
    }
    static constexpr qint64 kReleaseDate = 1700049600;  // 2023-11-15 12:00 UTC: the same date in every time zone

    CTlsServer() {
        m_ok = runTool("openssl",
                       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
                        "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                        "-keyout", m_dir.file("key.pem"), "-out", m_dir.file("cert.pem")}) == 0;
        QFile certFile(m_dir.file("cert.pem")), keyFile(m_dir.file("key.pem"));
        if (!m_ok || !certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
            m_ok = false;
            return;
        }
        m_cert = QSslCertificate(&certFile, QSsl::Pem);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(m_cert);
        tls.setPrivateKey(QSslKey(&keyFile, QSsl::Ec, QSsl::Pem));
        m_server.setSslConfiguration(tls);
        QObject::connect(&m_server, &QSslServer::startedEncryptionHandshake, [this](QSslSocket*) { ++connections; });
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, [this] { accept(); });
        m_ok = m_server.listen(QHostAddress::LocalHost);
    }

    bool ok() const { return m_ok; }
    quint16 port() const { return m_server.serverPort(); }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }
    QByteArray origin() const { return "https://127.0.0.1:" + QByteArray::number(port()); }
    const QSslCertificate& certificate() const { return m_cert; }

    // The answer to GET `path`; an empty one never answers. Unrouted paths get 404.
    void route(const QByteArray& path, const QByteArray& answer) { m_routes[path] = answer; }

    QList<QByteArray> requests;  // paths, in order
    int connections = 0;         // connections that began the TLS handshake

private:
    void accept() {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
            serve(socket);  // the request may have come with the handshake
        }
    }
    void serve(QTcpSocket* socket) {
        QByteArray& in = m_pending[socket];
        in += socket->readAll();
        if (!in.contains("\r\n\r\n")) return;
        const QByteArray path = in.split(' ').value(1);
        in.clear();
        requests.append(path);
        const QByteArray answer = m_routes.value(path, response(404, "not here"));
        if (answer.isEmpty()) return;
        socket->write(answer);
        socket->disconnectFromHost();
    }

    TempDir m_dir;
    QSslServer m_server;
    QSslCertificate m_cert;
    QHash<QByteArray, QByteArray> m_routes;
    QHash<QTcpSocket*, QByteArray> m_pending;
    bool m_ok = false;
};

}  // namespace kr::test
