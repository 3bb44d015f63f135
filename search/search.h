// One drive's index as the window searches it: the drive's read-only connection, its whole identifier-to-path
// table in memory, its running search thread and the cancelled threads not yet purged.
//
// Threads: made and loaded (loadIndex) by the manager's loading thread, then moved to the thread the manager
// lives in (the GUI thread), whose event loop runs the purge timer; every other call comes from that thread,
// except lookupPath, which pathOfDocId calls from one worker per drive.
// Ownership: the drive is the only owner of its search threads; it deletes a thread only after its run() has
// returned, and its destructor waits for threads still running.
#pragma once

#include "common/db/cppsqlite3db.h"
#include "common/db/crc64.h"
#include "search/pathtable.h"
#include "search/searchconnections.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVector>
#include <atomic>
#include <functional>

class CMsgLoop;
class CSearchThread;
class QTimer;

class CSearch : public QObject {
    Q_OBJECT
public:
    static constexpr int kPurgeIntervalMs = 2000;
    // Marks the snippet puts around each matched term; the snippet text itself is HTML-escaped.
    static constexpr char kMarkOpen[] = "<b><font color=\"#0000FF\">";
    static constexpr char kMarkClose[] = "</font></b>";

    // indexPath: the folder of the drive databases (Windows form "D:\idx" or native "/var/idx"). The purge
    // timer starts at once; there is no database yet.
    CSearch(const QString& indexPath, CMsgLoop* msgLoop);
    // Stops the timer, cancels the running search, waits for every thread of this drive, closes the database.
    ~CSearch() override;

    // Called once when a read of this drive's database meets a damaged page (code 11), with the database's name
    // (the key of its damage flag); the failure is logged too. Set before loadIndex(); thread-safe afterwards.
    void setDamageReporter(std::function<void(const QString& dbKey)> reporter) { m_damageReporter = std::move(reporter); }
    // A read of this drive's database failed with `code`: reports a damaged page (see setDamageReporter). Any
    // thread.
    void noteFailure(int code, const char* what);

    // The drive's root in Windows form, "C:/"; its first character is the drive letter.
    void setDriveRoot(const QString& root) { m_driveRoot = root; }
    const QString& driveRoot() const { return m_driveRoot; }
    QChar letter() const { return m_driveRoot.isEmpty() ? QChar() : m_driveRoot.at(0).toUpper(); }

    // The database file of the drive as the file system names it ("<index folder>/<letter>.db").
    QString dbPath() const;

    // Opens the drive's database read-only with the index key and loads every (identifier, path) pair.
    // False when the file does not exist (no status text) or cannot be opened or read (nothing reported).
    // Shows status texts 1107 before and 1106 after through the relay's callback.
    bool loadIndex();

    // Cancels the running search, then starts search `searchId` for the expression and the type filter in a new
    // thread, on one of the drive's kept search connections (see searchConnections()). The thread, not the
    // caller, waits (bounded) for the cancelled search's connection. When no connection can be opened the
    // thread reports a failed search.
    void search(const QString& query, const QString& ext, quint64 searchId);
    // Cancels the running search (its running statement is interrupted, or it stops at its next row) and parks it
    // until it has finished; no wait.
    void cancel();

    // The excerpt of a document's text around the matches of `query`, HTML-escaped, with the matched terms
    // between kMarkOpen and kMarkClose; "..." marks cut ends. False (out empty) when there is none.
    bool snippet(QString& out, kr::DocId docid, const QString& query);

    // The path of a document from the loaded table (and earlier look-ups); false when it is not there.
    // Thread-safe.
    bool cachedPath(kr::DocId docid, QString& path) const;
    // The path of a document: from the loaded table, else from the database (then cached). False when this
    // drive does not know the identifier or its database fails. Thread-safe.
    bool lookupPath(kr::DocId docid, QString& path);

    // Closes the main connection and the kept search connections; false when the close of the main connection
    // failed (it then stays open).
    bool closeDb();

    // The read connections of this drive's searches and excerpts, copies of the main connection kept between
    // uses so that their page caches stay warm.
    CSearchConnections& searchConnections() { return m_connections; }

    // Threads parked and not yet purged (tests and diagnostics).
    int parkedCount() const;
    // The running search thread, or null (tests).
    CSearchThread* currentThread() const { return m_current.data(); }

public slots:
    // Deletes every parked thread that has finished; threads still running stay parked.
    void OnRemoveInvalidSearch();

private:
    // The path from the loaded table or an earlier look-up. REQUIRES: m_dbMutex held.
    bool cachedPathLocked(kr::DocId docid, QString& path) const;

    mutable QMutex m_mutex;  // guards m_parked and the hand-over of m_current into it
    QTimer* m_purgeTimer;
    QString m_driveRoot;
    QString m_indexPath;
    CMsgLoop* m_msgLoop;
    mutable QMutex m_dbMutex;  // guards m_db, m_paths and m_lookedUp
    CppSQLite3DB m_db;
    CSearchConnections m_connections;  // its opener copies m_db under m_dbMutex
    QSharedPointer<CSearchThread> m_current;
    CPathTable m_paths;                         // the table loaded by loadIndex()
    QHash<kr::DocId, QString> m_lookedUp;       // documents indexed after that, found by lookupPath()
    QVector<QSharedPointer<CSearchThread>> m_parked;
    std::function<void(const QString&)> m_damageReporter;
    std::atomic<bool> m_damageReported{false};
};
