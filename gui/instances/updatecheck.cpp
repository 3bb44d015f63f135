/*
 * Builds the update check's URLs from one setting and fetches the release file over https, keeping
 * every request and redirect on the setting's origin. The constructor checks the host and stores
 * m_origin; endpoint, download and mayOpen all read it, and an empty origin makes each of them
 * return nothing. download runs a blocking get in a local event loop, with limits on redirects,
 * size and time. parse turns the body into an Outcome by reading it as INI through a temporary
 * file. setAddedTrust and setTimeoutMs set process-wide values that every later download uses.
 */
#include "gui/instances/updatecheck.h"

#include "common/buildinfo.h"
#include "common/logsink.h"
#include "common/settings/configdb.h"
#include "gui/instances/replytimeout.h"

#include <QDateTime>
#include <QEventLoop>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QSslConfiguration>
#include <QTemporaryFile>

namespace {

QList<QSslCertificate> g_addedTrust;  // GUI thread
int g_timeoutMs = 0;                  // GUI thread; 0: CUpdateCheck::kTimeoutMs

}  // namespace

CUpdateCheck::CUpdateCheck(const QString& host) {
    const QString text = host.trimmed();
    if (text.isEmpty()) return;
    const QUrl url(QStringLiteral("https://%1/").arg(text), QUrl::StrictMode);
    // Only a host with an optional port: anything that would carry a scheme, a path, credentials or a query
    // would send the check somewhere the setting does not plainly name.
    if (!url.isValid() || url.host().isEmpty() || url.path() != QLatin1String("/") || !url.userInfo().isEmpty() ||
        url.hasQuery() || url.hasFragment()) {
        kr::writeLog(QStringLiteral("Update check: the setting %1 (%2) is not a host or host:port; nothing is sent.")
                  .arg(QLatin1String(kr::kSettingUpdateHost), text));
        return;
    }
    m_origin = url.adjusted(QUrl::RemovePath);
}

CUpdateCheck CUpdateCheck::configured() {
    CConfigDB* config = kr::configDb();
    // Without config.db an empty string goes in, which the constructor turns into a check without
    // host.
    return CUpdateCheck(config ? config->cachedSetting(QString::fromLatin1(kr::kSettingUpdateHost)) : QString());
}

QUrl CUpdateCheck::endpoint(const char* path) const {
    if (!hasHost()) return {};
    QUrl url = m_origin;
    url.setPath(QString::fromLatin1(path));
    return url;
}

QByteArray CUpdateCheck::download() const {
    if (!hasHost()) return {};
    QNetworkAccessManager manager;
    QNetworkRequest request(releaseFileUrl());
    // Under the user-verified policy each redirect waits for the redirected handler below to emit
    // redirectAllowed, so no hop is followed before mayOpen has seen its target.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    if (!g_addedTrust.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(g_addedTrust);
        request.setSslConfiguration(tls);
    }
    QNetworkReply* reply = manager.get(request);
    bool refused = false;
    QObject::connect(reply, &QNetworkReply::redirected, reply, [&](const QUrl& target) {
        // The target may be relative, so it is resolved against the reply's current URL before the
        // origin test.
        const QUrl to = reply->url().resolved(target);
        if (mayOpen(to)) {
            emit reply->redirectAllowed();
            return;
        }
        kr::writeLog(QStringLiteral("Update check: redirect to %1 leaves the update host; not followed.")
                  .arg(to.toDisplayString()));
        refused = true;
        reply->abort();
    });
    // The body is held in memory: stop as soon as it is known to be too large.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&](qint64 received, qint64 total) {
        // total is -1 while the size is unknown, and then only the bytes already received count.
        // With kMaxBodyBytes at 65536, a reply that announces 70000 bytes is aborted at its first
        // progress report.
        if (refused || (received <= kMaxBodyBytes && total <= kMaxBodyBytes)) return;
        kr::writeLog(QStringLiteral("Update check: the release file is larger than %1 bytes; ignored.").arg(kMaxBodyBytes));
        refused = true;
        reply->abort();
    });
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    new CReplyTimeout(reply, g_timeoutMs > 0 ? g_timeoutMs : kTimeoutMs);
    // Only the finished signal quits the loop, so the loop runs only while the reply is still
    // running.
    if (reply->isRunning()) loop.exec();
    QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();  // a closed or aborted reply holds nothing
    reply->close();
    // refused covers a redirect or oversize reply that was aborted, whose partial bytes may still
    // have been read; the size is also checked once more on what was read.
    if (refused || body.size() > kMaxBodyBytes) return {};
    return body;
}

CUpdateCheck::Outcome CUpdateCheck::parse(const QByteArray& body, Release* release) {
    if (body.isEmpty()) return Outcome::NoAnswer;
    // The INI reader reads files only; a file that cannot be written leaves it with nothing, which names no
    // newer release.
    QTemporaryFile file;
    if (!file.open() || file.write(body) != body.size() || !file.flush()) return Outcome::UpToDate;
    const QSettings ini(file.fileName(), QSettings::IniFormat);
    // A missing or non-numeric Build reads as 0, so such a body is UpToDate. A Build equal to
    // kr::kBuildNo is UpToDate, and one above it is Newer.
    if (ini.value(QStringLiteral("Release/Build")).toInt() <= kr::kBuildNo) return Outcome::UpToDate;
    // release is written only from here on, so for NoAnswer and UpToDate it keeps whatever the
    // caller put in it.
    release->build = ini.value(QStringLiteral("Release/Build")).toInt();
    release->major = ini.value(QStringLiteral("Release/Major")).toInt();
    release->minor = ini.value(QStringLiteral("Release/Minor")).toInt();
    release->force = ini.value(QStringLiteral("Release/Force")).toBool();
    release->date = ini.value(QStringLiteral("Release/Date")).toLongLong();
    release->url = ini.value(QStringLiteral("Release/URL")).toString();
    return Outcome::Newer;
}

bool CUpdateCheck::mayOpen(const QUrl& url) const {
    return hasHost() && url.isValid() && url.scheme() == QLatin1String("https") && url.host() == m_origin.host() &&
           url.port(443) == m_origin.port(443);
}

QString CUpdateCheck::dateText(qint64 date) {
    // The cast keeps the low 32 bits as unsigned: a date of -1 reads as 4294967295 seconds.
    const QDateTime when = QDateTime::fromSecsSinceEpoch(qint64(quint32(date)));
    return QLocale::system().toString(when.date(), QLocale::ShortFormat);
}

void CUpdateCheck::setAddedTrust(const QList<QSslCertificate>& certificates) { g_addedTrust = certificates; }

void CUpdateCheck::setTimeoutMs(int timeoutMs) { g_timeoutMs = timeoutMs; }
