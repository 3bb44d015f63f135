// The diagnostic log of a program: one row per message in the table `Logs` of a small plain SQLite database
// ("KRSLog.db" for the service and the network-drive helper, which share the file; "KRGLog.db" for the window).
//
// Rows are kept in memory and written in batches, each batch in one short transaction: when 3000 rows are
// pending, at each tick of the commit timer (every 60 s) when any are, and when the log is destroyed. No
// transaction stays open between batches, so another program writing the same file never waits on this one for
// longer than one batch. Rows become visible to other connections at those moments. When the table grows past
// 200000 rows it is emptied, in the same transaction that writes the row that went over. A row's `time` is the
// local time at which it was logged.
//
// Nothing is ever reported to the caller: a log whose file cannot be created or opened accepts every call
// without effect, and a batch that cannot be written is dropped.
#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QList>
#include <utility>

#include "common/db/cppsqlite3db.h"

class CLog : public QObject {
    Q_OBJECT
public:
    static constexpr quint32 kBatchRows = 3000;
    static constexpr quint32 kMaxRows = 200000;
    static constexpr int kCommitIntervalMs = 60000;

    // Opens (and when missing creates) the log database at `path` (native path). The commit timer runs in the
    // calling thread's event loop every `commitIntervalMs`. Never throws.
    explicit CLog(const QString& path, int commitIntervalMs = kCommitIntervalMs, QObject* parent = nullptr);
    // Writes the pending rows and closes the file. Never throws.
    ~CLog() override;

    // Appends one row (UTF-8); any thread. Never throws.
    void log(const QString& message);

    // Writes the pending rows now. Any thread.
    void flush();

    // True when the file could be opened.
    bool isOpen() const;
    // Rows counted in the table (as counted at open, plus rows logged since, 0 after emptying).
    quint32 rows() const;
    // Rows logged since the last write.
    quint32 pending() const;

    // The process-wide log: made once on `path` (later calls keep the first), never destroyed. From then on the
    // encryption shim's log lines (common/db/cryptvfs.h) go to it too.
    static CLog* openProcessLog(const QString& path);
    // The process-wide log, null before openProcessLog.
    static CLog* instance();

protected slots:
    // Writes the pending rows (commit timer).
    void onCommit();

private:
    // Writes the pending rows in one transaction. REQUIRES: logMutex held.
    void commitPending();

    mutable QMutex logMutex;
    quint32 rowCount = 0;        // guarded by logMutex
    quint32 pendingInserts = 0;  // guarded by logMutex
    CppSQLite3DB db;             // guarded by logMutex
    CppSQLite3Statement insertLog;  // guarded by logMutex
    QList<std::pair<QString, QString>> m_pendingRows;  // (time, content) not yet written; guarded by logMutex
    bool m_emptyTable = false;   // the next write empties the table first; guarded by logMutex
};

// Writes one message to the process-wide log when one is open; does nothing otherwise. Any thread. A message
// produced while the same thread is inside the log (a database call of the log itself) is dropped.
void krLog(const QString& message);

namespace kr {

// Makes the process-wide log on the file `fileName` ("KRSLog.db", "KRGLog.db") in the application folder
// (platform/paths.h appDataDir()), unless the process has one already. Called by each program's entry.
void initLog(const QString& fileName);

// Writes the pending rows of the process-wide log, when there is one. Every program calls it before its entry
// returns, so that the last lines are never lost with the process.
void flushProcessLog();

}  // namespace kr
