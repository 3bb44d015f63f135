/*
 * Builds and reads the lines of the JSON-RPC protocol. The writers assemble each object by hand so
 * that members keep their order, and they encode each value through a one-element array.
 * parseRequest sorts a line into a parse error, an invalid request or a call. parseReply sorts a
 * line into a result or an error, or rejects it. CFramer cuts incoming bytes at line feeds and
 * drops its whole buffer once a line grows past the limit.
 */
#include "gui/instances/jsonrpc.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <initializer_list>
#include <utility>

namespace kr::gui::jsonrpc {
namespace {

// One JSON value in compact form. QJsonDocument writes only arrays and objects: the value goes into an array whose
// brackets are then cut off.
QByteArray encodeValue(const QJsonValue& value) {
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // The brackets are cut from both ends: for the value 5 the array is "[5]", size 3, and mid(1,
    // 1) gives "5".
    return array.mid(1, array.size() - 2);
}

// An object of the given members, in that order (QJsonObject would sort them), with its line feed.
QByteArray objectLine(std::initializer_list<std::pair<const char*, QJsonValue>> members) {
    QByteArray out = "{";
    for (const auto& [name, value] : members) {
        // out holds only "{" before the first member, so every member except the first gets a
        // leading comma.
        if (out.size() > 1) out += ',';
        out += '"';
        // The name goes in unescaped; every call shown passes a fixed literal.
        out += name;
        out += "\":";
        out += encodeValue(value);
    }
    out += "}\n";
    return out;
}

// QJsonValue keeps every JSON number as a double, so isDouble covers integer ids too.
bool isValidId(const QJsonValue& id) { return id.isDouble() || id.isString() || id.isNull(); }

}  // namespace

QString errorMessage(int code) {
    switch (code) {
    case kParseError: return QStringLiteral("Parse error");
    case kInvalidRequest: return QStringLiteral("Invalid Request");
    case kMethodNotFound: return QStringLiteral("Method not found");
    case kInvalidParams: return QStringLiteral("Invalid params");
    // Every other code, including 0, gets this message.
    default: return QStringLiteral("Server error");
    }
}

QByteArray requestLine(const QString& method, const QJsonArray& params, const QJsonValue& id) {
    return objectLine({{"jsonrpc", QStringLiteral("2.0")}, {"method", method}, {"params", params}, {"id", id}});
}

QByteArray resultLine(const QJsonValue& result, const QJsonValue& id) {
    return objectLine({{"jsonrpc", QStringLiteral("2.0")}, {"result", result}, {"id", id}});
}

QByteArray errorLine(int code, const QJsonValue& id) {
    const QJsonObject error{{QStringLiteral("code"), code}, {QStringLiteral("message"), errorMessage(code)}};
    return objectLine({{"jsonrpc", QStringLiteral("2.0")}, {"error", error}, {"id", id}});
}

Request parseRequest(const QByteArray& line) {
    Request r;
    QJsonParseError parsed;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &parsed);
    if (parsed.error != QJsonParseError::NoError) {
        r.error = kParseError;
        r.id = QJsonValue::Null;
        return r;
    }
    if (!doc.isObject()) {
        r.error = kInvalidRequest;
        r.id = QJsonValue::Null;
        return r;
    }
    const QJsonObject o = doc.object();
    const QJsonValue id = o.value(QStringLiteral("id"));
    const QJsonValue method = o.value(QStringLiteral("method"));
    // An id that is present but of another type, such as an array, is replaced by Null so that the
    // error reply can still carry an id.
    r.id = id.isUndefined() || isValidId(id) ? id : QJsonValue(QJsonValue::Null);
    if (o.value(QStringLiteral("jsonrpc")) != QJsonValue(QStringLiteral("2.0")) || !method.isString() ||
        !(id.isUndefined() || isValidId(id))) {
        r.error = kInvalidRequest;
        // An invalid request without an id still gets an answer, with id null, so isNotification()
        // is false for it.
        if (r.id.isUndefined()) r.id = QJsonValue::Null;
        return r;
    }
    r.method = method.toString();
    // params stays Undefined when absent; its type is left to the method to check.
    r.params = o.value(QStringLiteral("params"));
    return r;
}

std::optional<Reply> parseReply(const QByteArray& line) {
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    if (o.value(QStringLiteral("jsonrpc")) != QJsonValue(QStringLiteral("2.0"))) return std::nullopt;
    Reply reply;
    reply.id = o.value(QStringLiteral("id"));
    // A result is taken even when it is null, and it wins over an error member when both are
    // present.
    if (o.contains(QStringLiteral("result"))) {
        reply.result = o.value(QStringLiteral("result"));
        return reply;
    }
    const QJsonValue error = o.value(QStringLiteral("error"));
    if (!error.isObject()) return std::nullopt;
    // A missing or non-integer code gives kInvalidRequest; a code of 0 is mapped to it too,
    // because 0 marks a result in Reply.
    reply.errorCode = error.toObject().value(QStringLiteral("code")).toInt(kInvalidRequest);
    if (reply.errorCode == 0) reply.errorCode = kInvalidRequest;
    return reply;
}

CFramer::Next CFramer::next(QByteArray* message) {
    for (;;) {
        const qsizetype end = m_buffer.indexOf('\n');
        if (end < 0) {
            // With no line feed yet only the size counts: 65537 bytes without "\n" is already
            // TooLong.
            if (m_buffer.size() > kMaxMessageBytes) {
                m_buffer.clear();
                return Next::TooLong;
            }
            return Next::None;
        }
        // end is the line's length without its feed, so a line of exactly 65536 bytes still
        // passes.
        if (end > kMaxMessageBytes) {
            m_buffer.clear();
            return Next::TooLong;
        }
        QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        // Blank or whitespace-only lines are consumed and skipped, and the loop looks for the next
        // line.
        if (line.trimmed().isEmpty()) continue;
        *message = std::move(line);
        return Next::Message;
    }
}

}  // namespace kr::gui::jsonrpc
