// The window's Help slots: the update check, the forum page and the about box. The download and the reading of
// the release file are CUpdateCheck's (gui/instances/updatecheck.h); these slots show the outcome and open the pages.
#include "common/buildinfo.h"
#include "common/langtext.h"
#include "common/logsink.h"
#include "gui/instances/updatecheck.h"
#include "gui/shell/shell.h"
#include "gui/window/dpiscale.h"
#include "gui/window/krgui.h"
#include "gui/window/uiseam.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

using namespace kr::gui;

namespace {

// The about box's notice line.
constexpr char kNotice[] = "Copyright &copy; The Koriva Searcher developers. All rights reserved.";

// A box without owner window and with one OK button, run through the seam.
void showBox(QMessageBox::Icon icon, int title, const QString& text) {
    QMessageBox box(icon, langText(title), text, QMessageBox::NoButton, nullptr);
    box.addButton(langText(kTextOk), QMessageBox::AcceptRole);
    uiSeam().execBox(box);
}

}  // namespace

void CKRGUI::onActUpdate(bool silent) {
    const CUpdateCheck check = CUpdateCheck::configured();
    if (!check.hasHost()) return;  // no server configured: nothing is sent
    const QPointer<CKRGUI> self(this);  // the window may go while the download waits
    if (!silent) QApplication::setOverrideCursor(Qt::WaitCursor);
    const QByteArray body = check.download();
    if (!silent) QApplication::restoreOverrideCursor();

    CUpdateCheck::Release release;
    switch (CUpdateCheck::parse(body, &release)) {
    case CUpdateCheck::Outcome::NoAnswer:
        if (!silent) showBox(QMessageBox::Warning, kTextErrorTitle, langText(kTextUpdateNoAnswer));
        return;
    case CUpdateCheck::Outcome::UpToDate:
        if (!silent)
            showBox(QMessageBox::Information, kTextUpToDateTitle,
                    langText(kTextUpToDate, {QString::fromLatin1(kr::versionText())}));
        return;
    case CUpdateCheck::Outcome::Newer:
        break;
    }
    const QStringList values = {QString::number(release.major), QString::number(release.minor),
                                QString::number(release.build), CUpdateCheck::dateText(release.date)};
    showBox(QMessageBox::Information, kTextUpdateTitle,
            langText(release.force ? kTextUpdateForced : kTextUpdateAvailable, values));
    if (!release.force) return;
    shell().openUrl(check.downloadPage());
    if (!release.url.isEmpty()) {
        // The file comes from the network: only a page on the update server itself is opened.
        const QUrl url(release.url, QUrl::StrictMode);
        if (check.mayOpen(url))
            shell().openUrl(url);
        else
            kr::writeLog(QStringLiteral("Update check: the release file's URL (%1) is not https on the update host; not "
                                 "opened.").arg(release.url));
    }
    if (self) self->close();
}

void CKRGUI::onActHelp() {
    const CUpdateCheck check = CUpdateCheck::configured();
    if (check.hasHost()) shell().openUrl(check.forumPage());
}

void CKRGUI::onActAbout() {
    const QString product = QString::fromLatin1(kProductName);
    const QString localName = langText(kTextAppName);
    const QString shown = localName == product ? product : QStringLiteral("%1 (%2)").arg(product, localName);
    // Without an update server there is no site to link to.
    const CUpdateCheck check = CUpdateCheck::configured();
    QString siteLink, forumTag;
    if (check.hasHost()) {
        const QString site = check.site().toString(QUrl::FullyEncoded).toHtmlEscaped();
        siteLink = QStringLiteral("<a href=\"%1\">%1</a>").arg(site);
        forumTag = QStringLiteral("<a href=\"%1\">").arg(check.forumPage().toString(QUrl::FullyEncoded).toHtmlEscaped());
    }
    QMessageBox box(QMessageBox::NoIcon, langText(kTextAbout), QString(), QMessageBox::NoButton, nullptr);
    box.setTextFormat(Qt::RichText);
    const QStringList values = {shown.toHtmlEscaped(), QString::fromLatin1(kr::versionText()),
                                langText(kTextEdition).toHtmlEscaped(), QString::fromLatin1(kNotice)};
    box.setText(check.hasHost() ? langText(kTextAboutText, values + QStringList{siteLink, forumTag})
                                : langText(kTextAboutTextNoSite, values));
    box.addButton(langText(kTextOk), QMessageBox::AcceptRole);
    box.setFixedWidth(scaled(640));
    uiSeam().execBox(box);
}
