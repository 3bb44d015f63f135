// The relay between the search threads, the search manager and the window.
//
// The search threads emit their per-drive reports on this object; the manager connects them to its slots with
// direct connections, so those slots run in the emitting search thread. Every report carries the number of the
// search it belongs to, so the manager can drop the reports of a search that a newer one has replaced.
// msgShowMsgBox is connected by the window with a queued connection, so its box shows on the GUI thread.
#pragma once

#include <QList>
#include <QObject>

class ISearchCallBack;

class CMsgLoop : public QObject {
    Q_OBJECT
public:
    // Stores both pointers; nothing else. `window` becomes the parent (may be null in tests); `callback` must
    // outlive every search that reports through this relay.
    CMsgLoop(QObject* window, ISearchCallBack* callback);

    QObject* window() const { return m_window; }
    ISearchCallBack* callback() const { return m_callback; }

signals:
    // A search thread of search `searchId` ended without being cancelled.
    void msgASearchFinish(quint64 searchId);
    // A search thread of search `searchId` handed over `rows` identifiers in all (0 when it failed before its first
    // batch); once per drive and search, after its last batch.
    void msgRowCount(qint32 rows, quint64 searchId);
    // A batch of identifiers of search `searchId` (at most 1001 of them).
    void msgResults(const QList<qint64>& ids, quint64 searchId);
    // The manager asks the window to show the message box with this text id.
    void msgShowMsgBox(qint32 textId);

private:
    QObject* m_window;
    ISearchCallBack* m_callback;
};
