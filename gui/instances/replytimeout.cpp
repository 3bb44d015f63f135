/*
 * Starts a one-shot timer only for a running reply; when it fires, it closes the reply if it is
 * still running.
 */
#include "gui/instances/replytimeout.h"

#include <QNetworkReply>
#include <QTimerEvent>

CReplyTimeout::CReplyTimeout(QNetworkReply* reply, int timeoutMs) : QObject(reply) {
    if (reply && reply->isRunning()) m_timer.start(timeoutMs, this);
}

CReplyTimeout::~CReplyTimeout() {
    if (m_timer.isActive()) m_timer.stop();
}

void CReplyTimeout::timerEvent(QTimerEvent* event) {
    if (!m_timer.isActive() || event->timerId() != m_timer.timerId()) return;
    auto* reply = static_cast<QNetworkReply*>(parent());
    if (reply->isRunning()) reply->close();
    m_timer.stop();
}
