// The update check's work, without a window: where the release file and the web pages are, the download of the
// release file and what it says. The window's Help slots (onActUpdate, onActHelp, onActAbout) use it and show the
// outcome.
//
// Everything goes to one host: the setting "UpdateHost" of config.db, "host" or "host:port". It is empty by
// default, and then nothing is ever sent: no request is made and there are no pages to open. With a host the
// release file is https://<host>/release/version.txt, the download page https://<host>/download/ and the forum
// page https://<host>/forums/forum/discussions/. A setting that is not a plain host (a scheme, a path, user
// information, a bad port) counts as none and is logged.
//
// The release file is an INI text, read as UTF-8, with one section:
//   [Release]
//   Build=395
//   Major=1
//   Minor=3
//   Force=false
//   Date=1700049600
//   URL=https://updates.example.org/files/koriva-searcher-1.3.395.run
// Build, Major, Minor are integers, Force is a truth value as Qt reads one ("true", "1"), Date is seconds since
// 1970-01-01 UTC and URL a page opened for a forced update. Missing keys read as 0, false, "". Only a Build above
// this program's (394) makes a newer release.
//
// The download is https only, with the system's trusted certificates (and those given to setAddedTrust). A
// redirect is followed only when it stays on the same origin (https, the host and port of the setting); any other
// ends the download. A body over kMaxBodyBytes, an error without body and a reply still running after kTimeoutMs
// give no answer. The HTTP status is not looked at: an error page is a body like any other (and names no newer
// release).
//
// GUI thread only: the download waits in an event loop of its own, in which the thread's other work goes on.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

namespace kr {
// Setting of config.db: the update server, "host" or "host:port"; missing or empty means no update check.
inline constexpr char kSettingUpdateHost[] = "UpdateHost";
}  // namespace kr

namespace kr::gui {
// The product's name, as the about box shows it.
inline constexpr char kProductName[] = "Koriva Searcher";
}  // namespace kr::gui

class CUpdateCheck {
public:
    static constexpr int kTimeoutMs = 3000;
    static constexpr qint64 kMaxBodyBytes = 64 * 1024;
    static constexpr int kMaxRedirects = 5;

    enum class Outcome {
        NoAnswer,  // no body: no host, no connection, an error, a refused redirect, too large, out of time
        UpToDate,  // a body without a Build above this program's
        Newer,     // a newer release, described in Release
    };
    struct Release {
        int build = 0;
        int major = 0;
        int minor = 0;
        bool force = false;
        qint64 date = 0;  // seconds since 1970-01-01 UTC
        QString url;      // as the file gives it; see mayOpen
    };

    // The update server of `host` ("host" or "host:port", blanks around it ignored); an empty or invalid value
    // gives a check without host.
    explicit CUpdateCheck(const QString& host);
    // The check of the setting "UpdateHost" of the process's config.db (none without config.db).
    static CUpdateCheck configured();

    bool hasHost() const { return !m_origin.isEmpty(); }
    // The endpoints on the host; empty URLs without host.
    QUrl releaseFileUrl() const { return endpoint("/release/version.txt"); }
    QUrl downloadPage() const { return endpoint("/download/"); }
    QUrl forumPage() const { return endpoint("/forums/forum/discussions/"); }
    QUrl site() const { return endpoint("/"); }

    // Downloads the release file and returns its body; empty for no answer (and at once without host). Waits in
    // a local event loop for at most kTimeoutMs.
    QByteArray download() const;
    // What a body says; NoAnswer for an empty one. `release` is filled for Newer.
    static Outcome parse(const QByteArray& body, Release* release);

    // True when `url` may be opened on the word of the release file: https on the host and port of the setting.
    bool mayOpen(const QUrl& url) const;
    // The release date for the user: the date alone, in local time, in the system locale's short format. The
    // value is taken as an unsigned 32-bit count of seconds, as the release file's readers always have.
    static QString dateText(qint64 date);

    // Certificates trusted besides the system's for every later download (a test's own server); process-wide,
    // GUI thread. An empty list returns to the system's alone.
    static void setAddedTrust(const QList<QSslCertificate>& certificates);
    // The time bound of every later download instead of kTimeoutMs (tests on a busy machine, where a TLS
    // handshake alone can take seconds); 0 returns to kTimeoutMs. Process-wide, GUI thread.
    static void setTimeoutMs(int timeoutMs);

private:
    QUrl endpoint(const char* path) const;

    QUrl m_origin;  // https://host[:port], empty without host
};
