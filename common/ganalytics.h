// Usage hits over the analytics Measurement Protocol (version 1): one HTTP request per hit whose form fields name
// the property, the client, the hit type and the hit's values, for example (POST body, one event):
//   v=1&tid=UA-123456789-1&cid=BFEBFBFF306A9&t=event&ul=en-us&an=KRGUI&av=1.0&ec=Button&ea=Click&el=Search
// Common fields, in order: v, tid, cid, t, then ul when the language is known; then the hit type's own fields.
//
// Nothing is queued or retried: a hit is sent when it is made. After the collector once answers with an HTTP status
// outside 200-299 the client sends nothing more; network errors (no HTTP status) do not stop it.
// The collector host is deployment configuration: the setting "AnalyticsHost" of config.db, or a host the program
// sets with setCollectorHost. While it is empty, the default, no hit leaves the machine.
//
// Thread rules: a client is used in the thread that made it and needs that thread's event loop for its replies.
#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QList>
#include <utility>
#include <QVariant>

class QNetworkAccessManager;

namespace kr {
// Setting of config.db: the analytics collector host; missing or empty means no analytics.
inline constexpr char kSettingAnalyticsHost[] = "AnalyticsHost";
}  // namespace kr

class GAnalytics : public QObject {
    Q_OBJECT
public:
    // With a parent, the application's name and version go into events and app views. An empty client id is
    // replaced by the processor identification. With sessionControl, a session start is sent now and a session end
    // from the destructor. useGet sends the fields in the URL of a GET instead of a POST body.
    GAnalytics(QObject* parent, const QString& trackingId, bool sessionControl = false,
               const QString& clientId = QString(), bool useGet = false);
    // Sends the session end when sessionControl is set, then destroys the manager together with any reply still
    // in flight (which aborts it).
    ~GAnalytics() override;

    // The host (optionally "host:port") of the collection endpoint "http://<host>/collect", read at each hit:
    // the host given to setCollectorHost when one was given (process-wide), else the setting "AnalyticsHost" of
    // the process's config.db, else empty. Empty turns every client off. resetCollectorHost returns to the
    // setting. Thread-safe.
    static void setCollectorHost(const QString& host);
    static void resetCollectorHost();
    static QString collectorHost();

    // The application's name and version for events and app views, for a client made without a parent (for one
    // made in a thread other than the application's, which cannot have the application as its parent).
    void setApplication(const QString& name, const QString& version);

    // True when no reply is still running (also before the first hit).
    bool isIdle() const;
    // True after a reply carried a non-success HTTP status.
    bool isDisabled() const { return m_disabled; }
    const QString& clientId() const { return m_clientId; }
    const QString& language() const { return m_language; }

public slots:
    void sendPageview(const QString& host, const QString& page, const QString& title);
    void sendEvent(const QString& category = QString(), const QString& action = QString(),
                   const QString& label = QString(), const QVariant& value = QVariant());
    void sendTransaction(const QString& id, const QString& affiliation = QString());
    void sendItem(const QString& name);
    void sendSocial(const QString& network, const QString& action, const QString& target);
    void sendException(const QString& description, bool fatal = true);
    void sendTiming();
    void sendAppview(const QString& name, const QString& version = QString(), const QString& screen = QString());
    void startSession();
    void endSession();

private slots:
    void postFinished(QNetworkReply* reply);
    void postError(QNetworkReply::NetworkError code);

private:
    using Fields = QList<std::pair<QString, QString>>;
    // The common fields of every hit, in wire order.
    Fields buildHit(const QString& type) const;
    void send(const Fields& hit);

    QNetworkAccessManager* m_manager;  // child of this object; replies are its children
    QString m_trackingId;
    QString m_clientId;
    bool m_sessionControl;
    bool m_useGet;
    QString m_appName;
    QString m_appVersion;
    QString m_language;
    bool m_disabled = false;
};
