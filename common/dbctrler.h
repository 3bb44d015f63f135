// The index database of one drive as the indexer uses it: health check and re-creation at start, one read-write
// connection with its prepared statements and an always-open transaction, non-blocking writers, batched commits,
// the damage flag in config.db and bulk readers of what is stored.
#pragma once

#include "common/cppsqlite3db.h"
#include "common/crc64.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <atomic>
#include <memory>
#include <vector>
#include <mutex>

class CDocFile;
class CppSQLite3Exception;
class QTimer;

// One controller per drive database. Created by the indexer in its manager thread, which runs an event loop: the
// commit timer (every 5 to 9 s, chosen once per controller) and the queued msgCommit deliver onCommit there.
//
// Locking: m_dbMutex (non-recursive) guards the connection, the statements and the pending-write count. Every
// operation that touches the connection takes it: the writers insertDoc, updateDoc, deleteDoc, setRemoved and
// setPresent only try it and return false at once when it is held; onCommit tries it too and skips the tick;
// everything else (renamePath, removeExtension, trimMemory, flush, the readers, createDatabase, openDatabase, the
// destructor) waits for it. Any thread may therefore call any operation; the controller must be destroyed in the
// thread it lives in (its timer is a child).
//
// Errors: SQLite errors never leave the controller. Code 11 (SQLITE_CORRUPT) marks the controller damaged: writes are
// skipped from then on and "1" is stored in config.db's Setting table under the database path (the damage flag), so
// the next start re-creates the file. Other errors lose only the one write, rename or commit concerned and are
// written to the log.
//
// Writer results: false only when the database was busy (the mutex was held) and nothing was done; the caller tries
// again later. True when the task is finished: written, skipped because the controller is damaged or has no open
// connection, or failed with an error that was logged and dropped.
class CDBCtrler : public QObject {
    Q_OBJECT

public:
    // Writes since the last commit at which an insert or update asks for a commit (msgCommit).
    static constexpr quint32 kCommitBatch = 300;
    // Texts of this many UTF-16 units or fewer get no full-text row.
    static constexpr int kMaxUnindexedTextLength = 2;

    // `driveRoot` as the system lists the drive ("C:\"); `dbPath` the database file "<IndexPath>\<letter>.db",
    // which is also the key of the damage flag. Nothing is opened here: the controller starts damaged and not
    // opened until init(). Starts the commit timer in the calling thread.
    CDBCtrler(QObject* parent, const QString& driveRoot, const QString& dbPath);
    // Commits what is pending (waiting for the mutex), finalizes the statements, releases SQLite's cache memory and
    // closes the connection.
    ~CDBCtrler() override;

    CDBCtrler(const CDBCtrler&) = delete;
    CDBCtrler& operator=(const CDBCtrler&) = delete;

    const QString& driveRoot() const { return m_driveRoot; }
    const QString& dbPath() const { return m_dbPath; }

    // Once after construction: checks the file and opens it, re-creating it first when it is missing or really
    // damaged (corrupt, not a database, without its schema, or flagged "1" in config.db). A file that is busy or
    // cannot be read is left in place and not opened, so that a later start can try again. Sets the application
    // identity and sends the "Notice"/"Index" usage event ("Damaged" or "Good"). True when the database is open.
    bool init();

    // True when the file exists, its damage flag is not set and a second connection can run the full-text probe on
    // it. Uses its own temporary connection; takes no lock.
    bool checkHealth();

    // Gives up the current connection (statements finalized), deletes the database with its -wal and -shm files
    // and creates the schema anew through a temporary connection; the database is left closed (call openDatabase).
    // False on failure; a corruption then marks the controller damaged. Waits for the mutex.
    bool createDatabase();

    // (Re)opens the writer connection: preset 4, uncommitted reads, the prepared statements, then begins the
    // transaction that stays open from then on. On success the controller is no longer damaged and the damage flag
    // is stored as "0". On failure the connection is closed again; a corruption marks the controller damaged.
    // Waits for the mutex.
    bool openDatabase();

    // Writers (non-blocking; results as described above). insertDoc stores the files row and, for a text longer
    // than kMaxUnindexedTextLength, the full-text row. updateDoc stores the new time and makes the full-text row
    // follow the text: replaced, added when the document had none, removed when the text became too short.
    // Either of them emits msgCommit when kCommitBatch or more writes were pending before it.
    bool insertDoc(const CDocFile& doc);
    bool updateDoc(const CDocFile& doc);
    // The same for a document the caller shares (the writer queue's case): the controller keeps it in a batch and
    // writes the batch in the order of the identifiers, since FTS builds its index in memory only while they
    // ascend and otherwise writes a new segment for every few documents. A batch is written before anything else
    // touches the database (any other write, a read, a commit, an upkeep step) and once it holds kBatchDocs
    // documents or kBatchBytes of text; its documents count as written at once (results, pendingWrites and
    // msgCommit as above), and writes of one document keep their order.
    bool insertDoc(const std::shared_ptr<const CDocFile>& doc);
    bool updateDoc(const std::shared_ptr<const CDocFile>& doc);
    static constexpr std::size_t kBatchDocs = kCommitBatch;
    static constexpr std::size_t kBatchBytes = 8 * 1024 * 1024;
    // Delete the document's rows, or hide it from searches / show it again. They never emit msgCommit; the timer
    // commits them.
    bool deleteDoc(kr::DocId id);
    bool setRemoved(kr::DocId id);
    bool setPresent(kr::DocId id);

    // Hides every document whose indexed extension is `extension` (without its dot). Commits before and after.
    // Waits for the mutex; always true.
    bool removeExtension(const QString& extension);

    // Moves the document or folder `oldPath` to `newPath` (Windows form): the row of oldPath itself and every row
    // below it (paths starting with oldPath + "\") get the new path and the identifier computed from it; the
    // full-text row follows the identifier. No other row changes, whatever characters the paths hold. A row already
    // stored under a target path is replaced. Commits before and after. Waits for the mutex; always true.
    bool renamePath(const QString& oldPath, const QString& newPath);

    // Commits what is pending and asks SQLite to release the connection's cache memory; the connection stays open.
    // Waits for the mutex.
    void trimMemory();

    // Commits what is pending, waiting for the mutex (the commit at stop; onCommit may skip a busy tick).
    void flush();

    // One step of the upkeep the indexer runs while it is idle, so that a full index leaves no free pages and
    // updates do not grow the file without bound. First the full-text index's segments are merged (FTS4 "merge",
    // kMergeBlocks blocks written per step, any level holding two or more segments, which also drops the entries
    // of deleted and replaced texts) until nothing is left to merge; then, in a database made with auto-vacuum
    // (indexschema.h), kVacuumPages free pages per step are given back to the file system until none is left.
    // Each step commits what it did and takes the mutex (waiting) only for itself, so writes go on between steps
    // and searches (read connections) are never held up. More: call again; Done: nothing to do until the next
    // write; Failed: the database is not open or damaged, or the step failed (logged; a corruption marks it
    // damaged).
    enum class CompactResult { More, Done, Failed };
    CompactResult compactStep();
    static constexpr int kMergeBlocks = 256;
    static constexpr int kVacuumPages = 1024;

    // Bulk readers: true when every row was read; false after an error, with what was read before it left in the
    // container (callers discard it and re-create the database). Rows are added to what the container holds.
    // Wait for the mutex, so they may run while the writer queue uses the controller.
    bool loadMTimes(QHash<kr::DocId, qint64>& mtimes);
    bool loadPaths(QHash<kr::DocId, QString>& paths);
    bool loadRemoved(QSet<kr::DocId>& removed);
    bool loadIds(QList<kr::DocId>& ids);

    // State, for the indexer and tests. pendingWrites() takes the mutex.
    bool isOpened() const { return m_opened.load(); }
    bool isDamaged() const { return m_damaged.load(); }
    quint32 pendingWrites() const;

public slots:
    // The timer's and msgCommit's commit: skipped when the mutex is held (the next tick or batch commits).
    void onCommit();

signals:
    // Asks the controller's own thread for a commit (queued to onCommit).
    void msgCommit();

protected:
    // The writer connection, for subclasses in tests that inject faults through SQLite's own hooks.
    // REQUIRES: no other thread uses the controller while the caller touches it.
    CppSQLite3DB& connection() { return m_db; }

    // Commits when writes are pending and begins the next transaction. When the commit fails and SQLite has rolled
    // the transaction back, the loss is logged, the count cleared and a new transaction begun at once; when the
    // transaction is still open the count is kept and the next commit tries again.
    // REQUIRES: m_dbMutex held.
    void commit();

    // Stores the damage flag ("1" when damaged, else "0") under the database path. Thread-safe.
    void saveDamageFlag();

private:
    enum class Health { Good, Missing, Damaged, Unavailable };
    enum class Outcome { Done, Damaged, Failed };

    Health probeHealth();
    Outcome createDatabaseLocked();
    Outcome openDatabaseLocked();
    void closeLocked();
    void ensureTransactionLocked();
    bool writeDoc(const CDocFile& doc, bool update);
    bool batchDoc(const std::shared_ptr<const CDocFile>& doc, bool update);
    // The statements of one insert or update. REQUIRES: m_dbMutex held.
    void writeRowsLocked(const CDocFile& doc, bool update);
    // Writes the batch, sorted by identifier. REQUIRES: m_dbMutex held.
    void flushBatchLocked();
    void emitCommit();
    bool writeId(CppSQLite3Statement& statement, kr::DocId id, const char* what);
    template <typename Fill>
    bool readRows(const char* sql, const char* what, Fill fill);
    // Logs the error of `what` and, for a corruption, marks the controller damaged and stores the flag.
    // Returns true when the error was a corruption.
    bool noteError(const CppSQLite3Exception& e, const char* what);
    void sendNotice();
    QString nativeFile(const char* suffix = "") const;

    QTimer* m_commitTimer = nullptr;
    const QString m_driveRoot;
    const QString m_dbPath;
    std::atomic<bool> m_opened{false};
    std::atomic<bool> m_damaged{true};

    mutable std::mutex m_dbMutex;
    std::mutex m_signalMutex;               // held around the emit of msgCommit only
    CppSQLite3DB m_db;                      // guarded by m_dbMutex
    quint32 m_pendingWrites = 0;            // guarded by m_dbMutex
    struct BatchedDoc {
        std::shared_ptr<const CDocFile> doc;
        bool update = false;
    };
    std::vector<BatchedDoc> m_batch;        // guarded by m_dbMutex
    std::size_t m_batchBytes = 0;           // guarded by m_dbMutex
    enum class Compaction { Merge, Vacuum, Done };
    Compaction m_compaction = Compaction::Merge;  // guarded by m_dbMutex; any write starts it over
    CppSQLite3Statement m_insertText;       // guarded by m_dbMutex (as are the statements below)
    CppSQLite3Statement m_updateText;
    CppSQLite3Statement m_insertFile;
    CppSQLite3Statement m_updateMtime;
    CppSQLite3Statement m_markRemoved;
    CppSQLite3Statement m_markPresent;
    CppSQLite3Statement m_deleteFile;
    CppSQLite3Statement m_deleteText;
};
