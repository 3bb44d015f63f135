// A bound on a network reply: made as the reply's child, it closes the reply when the reply is still running after
// the given time. Closing ends the reply and makes it emit finished(), so whoever waits for finished() (an event
// loop quit by it) goes on with what arrived so far. The object dies with its reply.
//
// GUI thread (the reply's thread); the timer fires through that thread's event loop.
#pragma once

#include <QBasicTimer>
#include <QObject>

class QNetworkReply;

class CReplyTimeout : public QObject {
    Q_OBJECT
public:
    // Parent := reply. When the reply is still running, the timer starts with timeoutMs; a finished reply gets
    // no timer.
    CReplyTimeout(QNetworkReply* reply, int timeoutMs);
    // Stops the timer when it is active.
    ~CReplyTimeout() override;

protected:
    // Only this object's own timer counts: a reply still running is closed; the timer stops in any case.
    void timerEvent(QTimerEvent* event) override;

private:
    QBasicTimer m_timer;
};
