// The index database of one drive as the indexer uses it: health check and re-creation at start, one read-write
// connection with its prepared statements and an always-open transaction, non-blocking writers, batched commits,
// the damage flag in config.db and bulk readers of what is stored.
#pragma once

#include "common/db/cppsqlite3db.h"
#include "common/db/crc64.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <atomic>
#include <memory>
#include <vector>
#include <functional>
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
// Errors: SQLite errors never leave the controller. Code 11 (SQLITE_CORRUPT) or 26 (SQLITE_NOTADB) marks the
// controller damaged: writes are skipped from then on and "1" is stored in config.db's Setting table under the
// database path (the damage flag), so the next start re-creates the file. Other errors (busy, locked, I/O) lose only
// the one write, rename, read or commit concerned and are written to the log. Readers that fail leave isDamaged()
// telling whether the file must be built anew or only could not be read for the moment.
//
// Writer results: false only when the database was busy (the mutex was held) and nothing was done; the caller tries
// again later. True when the task is finished: written, skipped because the controller is damaged or has no open
// connection, or failed with an error that was logged and dropped.
//
// Each insert or update runs in a savepoint of the open transaction and is rolled back whole when any of its
// statements fails, so a document never keeps a text row without its files row. Such a write, and every insert or
// update of a transaction that SQLite rolls back (a failed commit, an error that ends the transaction), is handed
// to the lost-writes sink: the writer queue took it as done, so its owner must forget what it believed written.
class CDBCtrler : public QObject {
    Q_OBJECT

public:
    // An insert or update that did not reach the database: the document, and the modification time it carried.
    struct LostWrite {
        kr::DocId id = 0;
        qint64 mtime = 0;
        bool update = false;
        bool operator==(const LostWrite&) const = default;
    };
    using LostWritesSink = std::function<void(const QList<LostWrite>&)>;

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

    // Where lost writes are reported; set before the first write. Called from the thread that met the failure (the
    // writer's, or the one that committed) while the controller's mutex is held: it must not block and must not
    // call the controller.
    void setLostWritesSink(LostWritesSink sink);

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

    // (Re)opens the writer connection: preset 4, uncommitted reads, the writer's page cache and secure-delete mode
    // (indexschema.h), the prepared statements, then begins the
    // transaction that stays open from then on. On success the controller is no longer damaged and the damage flag
    // is stored as "0". On failure the connection is closed again; a corruption marks the controller damaged.
    // Waits for the mutex.
    bool openDatabase();

    // Writers (non-blocking; results as described above). Both store the files row (insertDoc adds it, updateDoc sets
    // its time; either turns to the other when the row is there already or missing) and make the full-text row follow
    // the text: written for a text longer than kMaxUnindexedTextLength (replacing one left from before), removed
    // for a shorter one, left as it is for a document that could not be read (CDocFile::wasUnreadable). Either of them emits msgCommit when kCommitBatch or more writes were pending before it.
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
    // Waits for the mutex; with `wait` false it does nothing when the mutex is held (the status thread never waits
    // behind a writer that runs at idle priority). True when it ran.
    bool trimMemory(bool wait = true);

    // While set, an insert or update in progress is abandoned at once (its savepoint rolled back, reported lost),
    // and so is every one begun: the stop of the indexer does not wait for a write that, at idle priority on a busy
    // machine, could take minutes. Thread-safe.
    void abortWrites(bool abort);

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
    // One step of the check of the whole file that the idle service runs: the start-up check reads only what one
    // query needs, so a damaged page elsewhere (a segment of the full-text index) would otherwise stay unseen and
    // make words unfindable for good. Step n checks the n-th table of the file with its indexes (PRAGMA
    // quick_check) on a read-only connection of its own: every page read is authenticated. It never takes the
    // controller's mutex, so the writer goes on meanwhile; `cancel`, when given and set, ends a step early.
    // More: call again with step + 1. Done: every table was checked. Damaged: the file is damaged; the controller
    // takes no writes from now on and the damage flag is stored, so the next start builds the file anew. Failed:
    // the file could not be read now (busy, I/O, cancelled); a later check tries again.
    enum class VerifyResult { More, Done, Damaged, Failed };
    VerifyResult verifyStep(int step, const std::atomic<bool>* cancel = nullptr);

    // Bulk readers: true when every row was read; false after an error, with what was read before it left in the
    // container (callers discard it and re-create the database). Rows are added to what the container holds.
    // Wait for the mutex, so they may run while the writer queue uses the controller.
    bool loadMTimes(QHash<kr::DocId, qint64>& mtimes);
    bool loadPaths(QHash<kr::DocId, QString>& paths);
    bool loadRemoved(QSet<kr::DocId>& removed);
    bool loadIds(QList<kr::DocId>& ids);
    // The number of documents (rows of files, present or not); false after an error.
    bool countDocs(qint64& count);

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
    // Writes the batch, sorted by identifier, in one savepoint; when that fails, each document in a savepoint of its
    // own. Documents that could not be written go to `lost` (the first form reports them itself). REQUIRES:
    // m_dbMutex held.
    void flushBatchLocked();
    void flushBatchLocked(QList<LostWrite>& lost);
    // Writes one document in a savepoint of its own: all of it or nothing. False when it failed: it is added to
    // `lost`, with the transaction's writes when SQLite ended the transaction. REQUIRES: m_dbMutex held.
    bool writeSavepointLocked(const CDocFile& doc, bool update, QList<LostWrite>& lost);
    // Runs `writes` in a savepoint, with the abort points of abortWrites: all of it stays, or nothing and the error
    // is thrown on. REQUIRES: m_dbMutex held, a transaction open.
    void inSavepointLocked(const std::function<void()>& writes);
    void emitCommit();
    // The statements of one insert or update. REQUIRES: m_dbMutex held, inside the document's savepoint.
    void writeRowsLocked(const CDocFile& doc, bool update);
    // After an error: when SQLite has ended the transaction, every write since the last commit is lost; they are
    // moved to `lost` and the next transaction begins. REQUIRES: m_dbMutex held.
    void takeLostTransactionLocked(QList<LostWrite>& lost);
    // Hands `lost` to the sink. REQUIRES: m_dbMutex held.
    void reportLost(const QList<LostWrite>& lost);
    bool writeId(CppSQLite3Statement& statement, kr::DocId id, const char* what);
    template <typename Fill>
    bool readRows(const char* sql, const char* what, Fill fill);
    // Logs the error of `what` and, for a corruption, marks the controller damaged and stores the flag.
    // Returns true when the error marks damage (11, a corrupt page; 26, not a database).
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
    CppSQLite3Statement m_savepoint;        // the savepoint of one insert or update, and its end
    CppSQLite3Statement m_release;
    CppSQLite3Statement m_rollback;
    QList<LostWrite> m_uncommitted;         // inserts and updates since the last commit; guarded by m_dbMutex
    std::atomic<bool> m_abortWrites{false};
    std::atomic<bool> m_inWrite{false};     // the statements of an insert or update run (the abort point)
    std::mutex m_sinkMutex;
    LostWritesSink m_lostSink;              // guarded by m_sinkMutex
};
