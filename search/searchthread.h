// One search on one drive's index: reads the identifiers of the matching present documents, hands them over in
// batches of kBatchSize as they are read, then reports their number.
//
// Reports go out on the relay (CMsgLoop), tagged with the search's number: the batches (msgResults), then
// msgRowCount exactly once (the number of identifiers handed over; 0 when the search failed before its first
// batch), then msgASearchFinish. Once cancel() has been called the thread reports nothing more; it stops at its
// next row.
#pragma once

#include "common/db/crc64.h"

#include <QList>
#include <QString>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class CMsgLoop;
class CppSQLite3DB;
class CppSQLite3Statement;
class CSearchConnections;

class CSearchThread : public QThread {
    Q_OBJECT
public:
    static constexpr int kBatchSize = 1001;

    // `db` is the thread's own connection (a copy of the drive's); the thread owns it and closes it when the
    // search ends. A null `db` gives a failed search (a count of 0, then the finish report). ext "*" or "*.*"
    // searches every type, anything else the documents of that extension (without dot). The thread object has
    // no parent: its drive owns it and deletes it only after run() has returned.
    // `onFailure`, when given, receives the database layer's code of an error that ended the search (from this
    // thread).
    CSearchThread(CMsgLoop* msgLoop, std::unique_ptr<CppSQLite3DB> db, const QString& ext, const QString& query,
                  quint64 searchId, std::function<void(int code)> onFailure = {});
    // The same on a connection of the drive's kept ones (`connections` must outlive the thread): run() takes one
    // first, waiting up to kConnectionWaitMs for the connection of the drive's cancelled search to come back, and
    // gives it back at its end. When none can be opened the search fails as with a null `db`.
    CSearchThread(CMsgLoop* msgLoop, CSearchConnections* connections, const QString& ext, const QString& query,
                  quint64 searchId, std::function<void(int code)> onFailure = {});
    ~CSearchThread() override;

    // How long a new search waits for the connection of the drive's cancelled search before it opens one.
    static constexpr int kConnectionWaitMs = 100;

    // Clears the running flag and interrupts the statement running on the thread's connection; any thread may
    // call it. The thread checks the flag before every report and between rows; a report already on its way when
    // the flag is cleared is dropped by the manager, which compares the search number.
    void cancel();
    bool isCancelled() const { return !m_running.load(); }
    quint64 searchId() const { return m_searchId; }
    // The number of identifiers handed over. Read after the thread has finished.
    int rowCount() const { return m_rowCount; }

    // Waits until run() has returned and makes everything it wrote visible to the caller. Use it, not wait(),
    // before reading results or deleting the object.
    void join();

    // Splits identifiers into the batches the thread hands over: every full batch of kBatchSize as it fills,
    // the remainder at the end (2500 -> 1001, 1001, 498). Used by run() and by tests of the batch rule.
    static QList<QList<kr::DocId>> batches(const QList<kr::DocId>& ids);

protected:
    void run() override;

private:
    // Reads the identifiers, handing over each full batch and the remainder at the end and adding each handed-over
    // batch to m_rowCount; a cancel or an error drops what was collected since the last batch.
    void readIds(bool allTypes);
    // The identifier statement (stored encoded) on the thread's connection, bound to the expression and, for one
    // type, the extension.
    CppSQLite3Statement prepare(const char* encodedSql, bool allTypes);
    void report(const QList<kr::DocId>& batch);
    // Reads and hands over the identifiers, then reports their number; an error of the access layer ends the
    // reading (the count is what was handed over). False when cancelled: then neither the count nor the finish
    // report follows.
    bool searchAndReport();

    std::atomic<bool> m_running{true};
    int m_rowCount = 0;
    CMsgLoop* m_msgLoop;
    QString m_ext;
    QString m_query;
    CSearchConnections* m_connections = nullptr;
    std::mutex m_dbLock;  // guards m_db's pointer: run() sets and clears it while cancel() may interrupt it
    std::unique_ptr<CppSQLite3DB> m_db;
    const quint64 m_searchId;
    std::function<void(int)> m_onFailure;
    // Set last thing in run(). QThread::wait() synchronises inside the Qt library, where a race detector cannot
    // see it; this flag makes the hand-over explicit.
    std::atomic<bool> m_ended{false};
};
