// The search core of the window program.
//
// Loading (run(), in the manager's own thread, started once by the window): waits while the indexing service
// checks its index or has not indexed anything yet, then opens the database of every readable drive and loads
// its identifier-to-path table. Every wait backs off between tries (reloading the settings each time) and gives
// up after a bounded time, so the window never hangs on a service that does not come. The wait for the first
// indexed documents is skipped when the service does not run after the attempt to start it.
//
// Searching (GUI thread): search() fans a search out to the drives, one thread per drive; the threads report
// through the relay to onAddRow / onResults / onASearchFinish, which run in the reporting thread under the
// counter lock. Every search has a number; a new search (or stopAll) cancels every drive's thread and makes
// every later report of the earlier search be dropped, so no row, count or "finished" text of an old search
// reaches the window after that call has returned. The batches are handed to ISearchCallBack::addResults under
// the counter lock: the window must not call search() or stopAll() while it holds the lock its addResults takes.
//
// Status texts go to the callback by id (common/langtext.h): 1106-1111 while loading, 1112 at a search's start,
// 1113 for a drive scope without index (a search over every drive with none loaded ends at once with 1116 and
// 1114 for 0 documents), 1115/1116 when every searched drive has counted, 1114 when every one has
// finished; then setStatus(0), and message box 1138 when the service is still indexing.
#pragma once

#include "common/db/crc64.h"

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class CMemeryShare;
class CMsgLoop;
class CSearch;
class ISearchCallBack;
class ISearchEnv;

class CSearchMgr : public QThread {
    Q_OBJECT
public:
    // Bounds of the loading's waits.
    struct LoadTiming {
        int firstPauseMs = 1000;    // first pause between two looks
        int maxPauseMs = 8000;      // pauses double up to this
        int giveUpMs = 180000;      // after this the loading stops waiting (see run())
    };

    // msgLoop: the relay (must outlive the manager); env: the settings and the service (must outlive the
    // manager). Reads the index folder from env once and maps the status block, named statusBlockName when
    // given (tests), else "Global\KR_SMT_INDEX".
    CSearchMgr(CMsgLoop* msgLoop, ISearchEnv* env, const QString& statusBlockName = QString());
    // Stops the loading, stops every search and waits for the search threads, closes every database.
    ~CSearchMgr() override;

    // Before start() only.
    void setLoadTiming(const LoadTiming& timing) { m_timing = timing; }

    // GUI thread, after the loading has finished.
    // Starts a search: ftsQuery as built by the query building, scope "*" or a drive such as "C:", ext "*" or an
    // extension without dot.
    void search(const QString& ftsQuery, const QString& scope, const QString& ext);
    // Cancels every drive's search; nothing more of it reaches the window.
    void stopAll();
    // stopAll, purges every drive and closes its database; the drives stay known. False when a database could
    // not be closed (the others are closed all the same).
    bool closeAll();
    // Database files of the loaded drives in letter order; true when there is at least one.
    bool dbFiles(QStringList& out) const;
    // The full path of a document; true when a loaded drive knows it.
    bool pathOfDocId(kr::DocId docid, QString& path);
    // The HTML excerpt of a document for ftsQuery (see CSearch::snippet); false when there is none.
    bool snippet(kr::DocId docid, const QString& ftsQuery, QString& out);

    // Letters of the loaded drives in order (tests and diagnostics).
    QString loadedDrives() const;
    CSearch* drive(QChar letter) const;

    // The status-bar figure of the counting time: ms above 4000 are halved, then shown in seconds with up to
    // six significant digits (1500 -> "1.5", 4000 -> "4", 4001 -> "2").
    static QString elapsedText(qint64 ms);
    // Text id of the count summary: 1115 above 10000 matches, else 1116.
    static int countTextId(qint64 total);

public slots:
    void onAddRow(qint32 rows, quint64 searchId);
    void onASearchFinish(quint64 searchId);
    void onResults(const QList<qint64>& ids, quint64 searchId);

protected:
    void run() override;

private:
    void status(int id, const QStringList& args = {});
    quint8 indexState() const;
    quint8 checkState() const;
    quint32 docsDone() const;
    // Sleeps up to ms; false when the manager is being destroyed.
    bool pause(int ms);
    bool stopping() const;
    int loadDrives();  // loading step: returns the number of drives loaded

    CMsgLoop* m_msgLoop;
    ISearchCallBack* m_callback;
    ISearchEnv* m_env;
    QString m_indexPath;
    std::unique_ptr<CMemeryShare> m_status;
    LoadTiming m_timing;

    // Set last thing in run(). QThread::wait() synchronises inside the Qt library, where a race detector cannot
    // see it; this flag makes the hand-over to the destructor explicit.
    std::atomic<bool> m_ended{false};
    mutable std::mutex m_stopLock;  // guards m_stop; m_stopWake wakes the loading's pauses
    std::condition_variable m_stopWake;
    bool m_stop = false;

    QMutex m_counterLock;  // guards the members of the current search below
    quint64 m_searchId = 0;
    int m_expected = 0;     // drives searched by the current search
    qint64 m_total = 0;
    int m_reported = 0;
    int m_finished = 0;
    qint64 m_elapsedMs = 0;
    QElapsedTimer m_start;
    QString m_query;
    QString m_scope;
    QString m_ext;

    mutable QMutex m_drivesLock;     // guards m_searches (written by the loading, read by the GUI thread)
    QMap<ushort, CSearch*> m_searches;  // owned
};
