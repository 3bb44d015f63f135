/*
 * Sends usage hits to a collector over HTTP. Each send method starts from buildHit's common keys
 * v, tid, cid, t and ul, appends its own keys and hands the list to send. send reads the collector
 * host from a process-wide override or from the cached configuration setting, checks that it is a
 * bare host, and issues a GET or a form POST through the object's QNetworkAccessManager.
 * postFinished deletes each reply and turns the object off for good on a status outside 200-299.
 * With session control, construction sends a start event and destruction an end event.
 */
#include "common/ganalytics.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QLocale>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>
#include <optional>

#include "common/settings/configdb.h"
#include "common/sysutils.h"

namespace {

// A collector out of reach is no news to the user: its lines show only when asked for
// (QT_LOGGING_RULES="koriva.analytics.debug=true").
Q_LOGGING_CATEGORY(lcAnalytics, "koriva.analytics", QtInfoMsg)

QMutex g_hostLock;
// When set, this overrides the configuration; an empty override stops all sending, and a reset
// falls back to the configuration.
std::optional<QString> g_collectorHost;  // guarded by g_hostLock

// Percent-encodes every byte but the unreserved ones, so that '+', '&' and '=' in a value survive form decoding.
QByteArray encodeFields(const QList<std::pair<QString, QString>>& fields) {
    // Example: key el with value a+b gives el=a%2Bb, so form decoding on the collector does not
    // read the plus as a space.
    QByteArray out;
    for (const auto& [key, value] : fields) {
        if (!out.isEmpty()) out += '&';
        out += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    return out;
}

}  // namespace

namespace {
using Field = std::pair<QString, QString>;
}

GAnalytics::GAnalytics(QObject* parent, const QString& trackingId, bool sessionControl, const QString& clientId,
                       bool useGet)
    : QObject(parent), m_manager(new QNetworkAccessManager(this)), m_trackingId(trackingId), m_clientId(clientId),
      m_sessionControl(sessionControl), m_useGet(useGet) {
    // The application's name and version are taken only when there is a parent; otherwise they
    // stay empty until setApplication is called.
    if (parent) {
        m_appName = QCoreApplication::applicationName();
        m_appVersion = QCoreApplication::applicationVersion();
    }
    if (m_clientId.isEmpty()) m_clientId = kr::getCpuId();
    // A system locale en_US becomes en-us.
    m_language = QLocale::system().name().toLower().replace('_', '-');
    connect(m_manager, &QNetworkAccessManager::finished, this, &GAnalytics::postFinished);
    // The start event goes out during construction, before the caller can call setApplication.
    if (m_sessionControl) startSession();
}

GAnalytics::~GAnalytics() {
    if (m_sessionControl) endSession();
    delete m_manager;
}

void GAnalytics::setCollectorHost(const QString& host) {
    QMutexLocker lock(&g_hostLock);
    g_collectorHost = host;
}

void GAnalytics::resetCollectorHost() {
    QMutexLocker lock(&g_hostLock);
    g_collectorHost.reset();
}

QString GAnalytics::collectorHost() {
    {
        QMutexLocker lock(&g_hostLock);
        // The override wins even when it is empty. It is trimmed so that stray spaces do not end
        // up in the URL.
        if (g_collectorHost) return g_collectorHost->trimmed();
    }
    CConfigDB* config = kr::configDb();
    // Without a configuration database the host is empty, and send drops every hit.
    return config ? config->cachedSetting(kr::kSettingAnalyticsHost).trimmed() : QString();
}

void GAnalytics::setApplication(const QString& name, const QString& version) {
    m_appName = name;
    m_appVersion = version;
}

bool GAnalytics::isIdle() const {
    // Finished replies wait for deleteLater and may still be children, so only running ones count.
    for (const QNetworkReply* reply : m_manager->findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly))
        if (reply->isRunning()) return false;
    return true;
}

GAnalytics::Fields GAnalytics::buildHit(const QString& type) const {
    Fields hit = {{"v", "1"}, {"tid", m_trackingId}, {"cid", m_clientId}, {"t", type}};
    if (!m_language.isEmpty()) hit.append(Field("ul", m_language));
    return hit;
}

void GAnalytics::sendPageview(const QString& host, const QString& page, const QString& title) {
    Fields hit = buildHit("pageview");
    hit.append({{"dh", host}, {"dp", page}, {"dt", title}});
    send(hit);
}

void GAnalytics::sendEvent(const QString& category, const QString& action, const QString& label,
                           const QVariant& value) {
    Fields hit = buildHit("event");
    if (!m_appName.isEmpty()) hit.append(Field("an", m_appName));
    if (!m_appVersion.isEmpty()) hit.append(Field("av", m_appVersion));
    if (!category.isEmpty()) hit.append(Field("ec", category));
    if (!action.isEmpty()) hit.append(Field("ea", action));
    if (!label.isEmpty()) hit.append(Field("el", label));
    if (value.isValid()) hit.append(Field("ev", value.toString()));
    send(hit);
}

void GAnalytics::sendTransaction(const QString& id, const QString& affiliation) {
    Fields hit = buildHit("transaction");
    hit.append(Field("ti", id));
    if (!affiliation.isEmpty()) hit.append(Field("ta", affiliation));
    send(hit);
}

void GAnalytics::sendItem(const QString& name) {
    Fields hit = buildHit("item");
    hit.append(Field("in", name));
    send(hit);
}

void GAnalytics::sendSocial(const QString& network, const QString& action, const QString& target) {
    Fields hit = buildHit("social");
    hit.append({{"sn", network}, {"sa", action}, {"st", target}});
    send(hit);
}

void GAnalytics::sendException(const QString& description, bool fatal) {
    Fields hit = buildHit("exception");
    if (!description.isEmpty()) hit.append(Field("exd", description));
    // A fatal exception sends no exf key; only a non-fatal one adds exf=0.
    if (!fatal) hit.append(Field("exf", "0"));
    send(hit);
}

void GAnalytics::sendTiming() { send(buildHit("timing")); }

void GAnalytics::sendAppview(const QString& name, const QString& version, const QString& screen) {
    Fields hit = buildHit("appview");
    // The name and version stored on the object win over the arguments.
    const QString appName = m_appName.isEmpty() ? name : m_appName;
    const QString appVersion = m_appVersion.isEmpty() ? version : m_appVersion;
    if (!appName.isEmpty()) hit.append(Field("an", appName));
    if (!appVersion.isEmpty()) hit.append(Field("av", appVersion));
    if (!screen.isEmpty()) hit.append(Field("cd", screen));
    send(hit);
}

void GAnalytics::startSession() {
    Fields hit = buildHit("event");
    hit.append(Field("sc", "start"));
    send(hit);
}

void GAnalytics::endSession() {
    Fields hit = buildHit("event");
    hit.append(Field("sc", "end"));
    send(hit);
}

void GAnalytics::send(const Fields& hit) {
    // Once a failing status has disabled the object, it sends nothing for the rest of its life.
    if (m_disabled) return;
    const QString host = collectorHost();
    if (host.isEmpty()) return;
    // StrictMode rejects malformed percent-encoding. A setting h/x gives the path /x/collect, and
    // u@h gives user info; both are refused below.
    QUrl url(QStringLiteral("http://%1/collect").arg(host), QUrl::StrictMode);
    // A host setting that carries a path, credentials or a query is not a host: send nothing.
    if (!url.isValid() || url.host().isEmpty() || url.path() != QLatin1String("/collect") || !url.userInfo().isEmpty() ||
        url.hasQuery() || url.hasFragment())
        return;

    const QByteArray fields = encodeFields(hit);
    QNetworkReply* reply = nullptr;
    // GET carries the encoded fields in the query, while POST carries the same bytes as a form
    // body.
    if (m_useGet) {
        url.setQuery(QString::fromLatin1(fields), QUrl::StrictMode);
        reply = m_manager->get(QNetworkRequest(url));
    } else {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
        reply = m_manager->post(request, fields);
    }
    // Errors are only logged here; the reply is still released in postFinished.
    connect(reply, &QNetworkReply::errorOccurred, this, &GAnalytics::postError);
}

void GAnalytics::postFinished(QNetworkReply* reply) {
    // An HTTP error status also arrives as a reply error, so the status is read first: any status outside
    // 200-299 turns the client off; only a failure without a status is a network error.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        const int code = status.toInt();
        // For example, a 404 or a 301 disables the object, while a 204 does not.
        if (code < 200 || code > 299) m_disabled = true;
    } else if (reply->error() != QNetworkReply::NoError) {
        qCDebug(lcAnalytics).noquote() << "postFinished error: " + reply->errorString() + "\n";
    }
    // send keeps no pointer to the reply, so this is where each one is released.
    reply->deleteLater();
}

void GAnalytics::postError(QNetworkReply::NetworkError code) {
    // This writes only a debug line in the koriva.analytics category; turning the object off is
    // left to postFinished.
    qCDebug(lcAnalytics).noquote() << "network error signal: " + QString::number(int(code)) + "\n";
}
