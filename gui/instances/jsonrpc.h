// A minimal JSON-RPC 2.0 over a local stream socket, spoken by both ends of the search hand-over between two
// windows (CRpcServer, CRpcClient). Both ends are ours; nothing else is meant to speak it.
//
// Framing: a message is one compact JSON object in UTF-8 followed by a line feed ("\n"). A message longer than
// kMaxMessageBytes (without its line feed) closes the connection; empty lines are skipped. Members are written in
// the order below; a reader takes them in any order.
//
// Request (client to server), positional parameters only:
//   {"jsonrpc":"2.0","method":"KRRpcServer.Search","params":["report","C:","*.*"],"id":1}
// Reply (server to client), with the request's id:
//   {"jsonrpc":"2.0","result":true,"id":1}
// Error reply, with the request's id, or null when it could not be read:
//   {"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1}
//
// Errors, as JSON-RPC 2.0 defines them: -32700 the line is no JSON (id null); -32600 no request object (no
// object, "jsonrpc" not "2.0", "method" no string, an id that is no number, string or null; batches are not
// supported and count as such); -32601 no such method; -32602 parameters the method does not take. A request
// without "id" is a notification and gets no reply, not even an error of the last two kinds.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace kr::gui::jsonrpc {

constexpr qsizetype kMaxMessageBytes = 64 * 1024;

enum ErrorCode : int {
    kParseError = -32700,
    kInvalidRequest = -32600,
    kMethodNotFound = -32601,
    kInvalidParams = -32602,
};

// The standard message of an error code ("Parse error", "Invalid Request", "Method not found", "Invalid params").
QString errorMessage(int code);

// Whole message lines, line feed included.
QByteArray requestLine(const QString& method, const QJsonArray& params, const QJsonValue& id);
QByteArray resultLine(const QJsonValue& result, const QJsonValue& id);
QByteArray errorLine(int code, const QJsonValue& id);

// One message as the server reads it.
struct Request {
    // 0 for a well-formed request; kParseError or kInvalidRequest otherwise, which is answered with
    // errorLine(error, id) whether or not the message had an id.
    int error = 0;
    QString method;
    QJsonValue params;  // Undefined when the request has none
    QJsonValue id;      // Undefined for a notification; Null when it could not be read
    bool isNotification() const { return id.isUndefined(); }
};
Request parseRequest(const QByteArray& line);

// One message as the client reads it: a reply with either a result or an error. Empty for anything else.
struct Reply {
    QJsonValue id;
    QJsonValue result;  // Undefined for an error reply
    int errorCode = 0;  // 0 for a result
};
std::optional<Reply> parseReply(const QByteArray& line);

// Cuts the bytes of a connection into messages.
class CFramer {
public:
    enum class Next { None, Message, TooLong };
    void append(const QByteArray& bytes) { m_buffer += bytes; }
    // The next whole message (without its line feed) into *message; None when the buffer holds no whole message
    // yet; TooLong when a message exceeds kMaxMessageBytes (the connection is then to be closed: the buffer is
    // dropped).
    Next next(QByteArray* message);

private:
    QByteArray m_buffer;
};

}  // namespace kr::gui::jsonrpc
