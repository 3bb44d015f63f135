// The change pipeline of the indexing service. For each document an enumerator (or the directory watcher)
// reports, the indexer decides from an in-memory table of identifier -> modification time whether it is new,
// changed or unchanged, and moves it through two extraction queues (helper programs, one process per document on
// a team as large as the processors; plain text read in-process by a team of threads) and one writer queue
// into its drive's index database. It also
// turns deletions, renames and the decisions of the consistency pass into writer tasks, publishes its state in
// the status block every two seconds and commits and trims memory when it falls idle.
//
// Life: constructed -> initDrives() (opens one database per readable drive) -> start() (status thread, three
// workers, one consistency pass) -> reset() any number of times -> stop() -> destroyed. A stopped indexer is not
// started again.
//
// The network-drive helper (KRIHelper) builds the same pipeline in its own variant, chosen at construction
// (Variant::NetDrive): initNetDrives() opens the databases of the network drives only; both extraction queues run
// on teams with the bound kNetDriveQueueLimit; a trimmer thread (trimLoop) takes the status thread's place and
// nothing is published; the writer's callback is writeDbLogged; there is no consistency pass and no future-time
// guard; the only producer is onFileChanged. Its run ends with stopThreads(), which drains the queues.
//
// Threads that call in: enumerator threads (onFileChanged), the watcher (deleteFile, renameFile, onFileChanged),
// the index manager thread (initDrives, start, reset, stop; the consistency pass and its team), the queue workers
// (the three callbacks) and the status thread. The controllers are created in the thread that calls initDrives(),
// whose event loop runs their commit timers.
//
// Locks: m_mutex guards m_mtimes. Lock order: m_mutex, then a queue's lock; a queue lock is never held while
// taking m_mutex. The callbacks never take m_mutex. m_dbs is filled by initDrives() before the workers start and
// only read afterwards. m_lostLock guards the writes the databases report lost; it is taken last and alone.
// m_upkeepLock keeps the status thread's check and upkeep of the databases apart from their re-creation; it is
// taken after m_mutex, and a database's own lock after it.
//
// A write the database reports lost (common/db/dbctrler.h) is forgotten before the next decision: an insert's time is
// dropped, an update's set just below its time, so the next report of the document writes it again.
//
// A document that could not be read at its turn (CDocFile::wasUnreadable: moved, locked, its helper crashed or was
// killed) is stored with a read mark in place of its time (unreadMark), in the database and in the time table, so
// that the next enumeration, in this process or the next, reads it again; the text stored for it stays. The mark
// counts the failed readings: after kMaxReadAttempts of them the file's own time is stored, and the document is
// read again only once it changes (a document that always crashes its helper is not read at every pass).
//
// Log lines (plain text, to the program's log): "UPDATE: File (%1), old time (%2) --> new time (%3).",
// "DELETE: File (%1).", "REMOVE: File (%1).", "RETURN: File (%1).", "RENAME: File (%1) to (%2).",
// "SKIP: File(%1) too short text(%2)." (helper extraction), "SKIP: File (%1) texts length (%2)." (in-process),
// and the consistency pass's "updateStat2 begin at %1.", "updateStat2 load rule.", "updateStat2 update rule stat",
// "updateStat2 wait for empty", "updateStat2 end.".
#pragma once

#include "common/db/dbctrler.h"
#include "service/indextask.h"
#include "service/parallelworkqueue.h"
#include "service/timetable.h"
#include "service/workqueue.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

class CDocFile;
class CNtfsMft;

namespace platform {
class CVolumeApi;
}

class CIndexer : public QObject {
    Q_OBJECT

public:
    // Weight of a task waiting for extraction, and of the writer tasks that carry no text.
    static constexpr std::uint32_t kTaskWeight = 40;
    // Pause of the status thread between turns, in milliseconds.
    static constexpr int kStatusIntervalMs = 2000;
    // How long stop() lets the writer write what is queued once the extraction workers have left.
    static constexpr int kStopGraceMs = 500;
    // Working-set marks of the status thread: commit and trim when idle above the first, always above the second.
    static constexpr std::uint64_t kIdleTrimBytes = 0x10000000;   // 256 MiB
    static constexpr std::uint64_t kAlwaysTrimBytes = 0x32000000; // 800 MiB
    // While idle, the status thread also trims when the allocator holds this much more free memory than the least
    // it held since the last trim: what a rescan, the idle upkeep or a check freed after the pipeline fell idle.
    static constexpr std::uint64_t kIdleFreeTrimBytes = 16u << 20;

    // Bound of both extraction queues in the network-drive variant (104,857,600).
    static constexpr std::uint32_t kNetDriveQueueLimit = 0x6400000;

    // Readings of one document (for one modification time) that may fail before it is left until it changes.
    static constexpr int kMaxReadAttempts = 3;
    // The time stored for a document whose reading failed `attempts` times (1 to kMaxReadAttempts - 1): far below
    // any time a file has (1901), so any report of the document is newer; it fits 32 bits.
    static constexpr qint64 unreadMark(int attempts) { return qint64(std::numeric_limits<qint32>::min()) + attempts; }
    // The failed readings a stored time stands for: 0 for a file's time.
    static int unreadAttempts(qint64 stored) {
        const qint64 n = stored - unreadMark(0);
        return n > 0 && n < kMaxReadAttempts ? int(n) : 0;
    }

    enum class Variant {
        Service,   // KRService's pipeline
        NetDrive,  // KRIHelper's (see the top of this file)
    };

    explicit CIndexer(QObject* parent = nullptr);
    explicit CIndexer(Variant variant, QObject* parent = nullptr);
    // stop(), then the databases are committed and closed by their controllers.
    ~CIndexer() override;

    Variant variant() const { return m_variant; }

    // Makes the controller of one drive (drive root "C:\", database path). Tests put a controller of their own in.
    using DatabaseFactory = std::function<std::shared_ptr<CDBCtrler>(const QString& root, const QString& dbPath)>;
    void setDatabaseFactory(DatabaseFactory factory) { m_dbFactory = std::move(factory); }

    // Image names of the helper programs stop() ends ("KRDHelper.exe", "KREHelper.exe", "KRDHelper2.exe" unless
    // set). Tests that run side by side set their own so that one test's stop never hits another's helpers.
    void setHelperImages(const QStringList& images) { m_helperImages = images; }
    // How long stop() lets the writer write what is queued (kStopGraceMs unless set). Tests of what reaches the
    // writer during a stop set a long one: at idle priority on a loaded machine the writer may get no time at all
    // within the default moment.
    void setStopGraceMs(int ms) { m_stopGraceMs = ms; }

    // The volume calls of the consistency pass (its existence snapshot and file checks); default
    // platform::CVolumeApi::system(). Not owned. Before start().
    void setVolumeApi(platform::CVolumeApi* api) { m_volumeApi = api; }

    // The consistency pass reads a drive's whole file table into its existence snapshot only when the drive's index
    // holds at least this many documents; below it each document is looked up on its own. Reading the table walks
    // every file of the volume (minutes for a whole system disk on first use), while a look-up costs a few
    // microseconds: for a small index, and above all an empty one on first start, the snapshot never pays off.
    // Read at the start of each pass.
    void setSnapshotMinDocs(qint64 docs) { m_snapshotMinDocs = docs; }
    static constexpr qint64 kSnapshotMinDocs = 50000;
    // Documents of one database that one thread of the pass checks at a time.
    static constexpr qsizetype kPassSliceDocs = 256;

    // Called in the status thread when a database is found damaged, by the idle check or by a writer, once per
    // damage: its owner answers with reset(), which builds every damaged database anew, forgets the times of its
    // drive, and then enumerates again so that the drive's documents are indexed anew. Without it a damaged
    // database stays in use until the next start. Before start().
    void setDamageHandler(std::function<void()> handler) { m_damageHandler = std::move(handler); }

    // The existence snapshot of the pass that ended last, with each volume it read still open, handed over once
    // (null afterwards, and while or before a pass runs): the enumeration that follows the pass takes the drives'
    // tables from it rather than reading every table a second time. Any thread.
    std::shared_ptr<CNtfsMft> takeVolumeScans();

    // The status block's name; "Global\KR_SMT_INDEX" unless set (tests run side by side). Before start().
    void setStatusBlockName(const QString& name) { m_statusBlockName = name; }
    const QString& statusBlockName() const { return m_statusBlockName; }

    // Opens the databases: prepares the document text helpers' environment, creates the index folder (setting
    // IndexPath) when missing, and for each readable drive of the drive table that is not a network drive (those
    // are KRIHelper's, which writes their databases from the user's session) creates a controller for
    // "<IndexPath>\<letter>.db" and initialises it. A drive whose database cannot be opened gets none; one whose
    // stored times cannot be read is re-created empty (its documents are indexed again). The identifier -> time
    // table is filled from every database. True when at least one drive has a database. Before start().
    bool initDrives();
    // The network-drive variant's initDrives(): the same for each readable drive of the drive table that is a
    // network drive, and for no other. Before start().
    bool initNetDrives();

    // Starts the status thread and the three workers (writer, in-process, helper; idle priority), then runs the
    // consistency pass in the calling thread and returns when it has ended. The network-drive variant starts the
    // trimmer thread in place of the status thread, and runs no pass.
    void start();

    // Stops everything: sets every stop flag (no queue takes a new task, no new pass step starts), stops the
    // extraction workers first (an extraction in progress gives up; the helper programs this process started are
    // ended by name, its own children only, until both workers have left, so that no new helper outlives the stop),
    // gives the writer up to its grace time to write what they finished, then abandons the write in progress and
    // joins it, ends the status thread and commits every database. It never waits for a whole document to be read
    // or written by a worker at idle priority. Queued and abandoned tasks are dropped; their documents are found
    // again after the next start. Idempotent.
    void stop();

    // The first half of stop(), which returns at once: the consistency pass and its waits end at their next turn,
    // producers waiting for room in a queue are let through, no extraction worker takes a new task (the writer
    // goes on until stop() gives up on it), and a later start() does nothing. stop() must still follow. Any
    // thread; idempotent.
    void requestStop();

    // The reload: under m_mutex, empties the three queues (forgetting the times of the documents whose insert or
    // update was dropped, so the next enumeration takes them up again) and runs the consistency pass, which first
    // builds every damaged database anew.
    void reset();

    // Per-document decision; always true. Takes m_mutex. A document dated more than five years ahead (from the
    // first call in the process) is ignored, except in the network-drive variant. Unknown: queued for extraction
    // (helper queue when it needs the helpers, else the in-process queue) as an insert, counted as found. Stored
    // time >= its time: counted done. Newer: queued as an update, logged. May block while the extraction queue is
    // full.
    bool onFileChanged(const std::shared_ptr<CDocFile>& doc);

    // The file is gone: counts the request and, when the document is known, queues its deletion and forgets it.
    bool deleteFile(const QString& path);
    // A rename seen by the watcher (file or folder). See the .cpp for the two cases. Takes m_mutex.
    bool renameFile(const QString& oldPath, const QString& newPath);

    // Mark a known document absent (counted as a removal request) or present again. No lock of their own; the
    // ...Locked forms take m_mutex when `lock` is true.
    bool removeFile(const QString& path);
    bool returnFile(const QString& path);
    bool removeFileLocked(bool lock, const QString& path);
    bool returnFileLocked(bool lock, const QString& path);
    // Marks every document of `extension` (without its dot) absent in every database; one task per database in
    // letter order. No lock of its own.
    bool removeExtension(const QString& extension);

    // Team size of the helper-extraction queue: as many as the processors (at least one). Each member waits for
    // one helper process at a time, so this many documents are converted at once; the helpers run at idle
    // priority, so they only take processor time nothing else wants.
    static int helperTeamSize();

    // True until the status thread, while the indexer was idle, has run every database's upkeep to its end
    // (CDBCtrler::compactStep: segments merged, free pages given back); true again with the next write.
    bool upkeepPending() const { return m_writes.load() != m_upkeptAt.load(); }

    // Commits and trims every database in letter order. Takes no indexer lock.
    void commitAll();

    // True when no queue holds a task and no worker is processing one (checked extraction queues first, so that a
    // task moving on to the writer is not missed). A document reported meanwhile makes it false again.
    bool idle() const;
    // True while a consistency pass runs (what the status block's check state publishes). Any thread.
    bool passRunning() const { return m_passRunning; }

    // Queue callbacks (user data: the indexer). The extraction callbacks never re-queue; the writer returns false
    // only when the database was busy (the writer queue then puts the task at its tail).
    static bool extractByHelper(void* userData, IndexTask& task);
    static bool extractInProcess(void* userData, IndexTask& task);
    static bool writeDb(void* userData, IndexTask& task);
    // The network-drive variant's writer callback: writes " Processing: <path>" to the debug output (Qt category
    // "kr.netdrive.writer", whose debug lines are off unless the logging rules turn them on, as a Windows debug
    // string is seen only by a debugger; never to the log database), then does what writeDb does.
    static bool writeDbLogged(void* userData, IndexTask& task);

    // ---- network-drive variant ----

    // The end of a KRIHelper run, once the enumeration has ended (REQUIRES: no producer calls in any more): lets
    // the helper queue, then the in-process queue, then the writer queue work through what they hold and waits for
    // each worker to leave, so that every document found is written; then commits every database and ends and
    // joins the trimmer thread. A later stop() does nothing. Idempotent.
    void stopThreads();

    // The trimmer's and the status thread's view of the process. Each hook left empty keeps its default: the
    // process working set (kr::workingSetSize), its trim (kr::emptyWorkingSet), the pause between the trimmer's
    // turns, an interruptible sleep of `ms` that returns false once the indexer stops (a sleep hook that returns
    // false ends the trimmer too; the status thread always sleeps its own way), and the bytes the allocator holds
    // free (platform::heapFreeBytes). Tests put their own in. Before start().
    struct TrimHooks {
        std::function<std::uint64_t()> workingSetSize;
        std::function<void()> emptyWorkingSet;
        std::function<bool(int ms)> sleep;
        std::function<std::uint64_t()> heapFreeBytes = {};
    };
    void setTrimHooks(TrimHooks hooks) { m_trimHooks = std::move(hooks); }

    // The consistency pass (see the .cpp). With `lock` true every task producer it calls takes m_mutex itself;
    // with false the caller holds m_mutex for the whole pass.
    void updateStat2(bool lock);

    // Counters (also read by the status thread without a lock).
    std::uint32_t found() const { return m_found.load(); }
    std::uint32_t removed() const { return m_removed.load(); }
    std::uint32_t extracted() const { return m_extracted.load(); }
    std::uint32_t done() const { return m_done.load(); }
    std::uint32_t renamed() const { return m_renamed.load(); }

    // For tests and the status thread: the queues and the databases.
    CWorkQueue& writeQueue() { return m_writeQueue; }
    CParallelWorkQueue& helperQueue() { return m_helperQueue; }
    CParallelWorkQueue& localQueue() { return m_localQueue; }
    std::shared_ptr<CDBCtrler> database(QChar letter) const;
    // The stored time of a document, or -1 when the identifier is unknown. Takes m_mutex.
    qint64 storedTime(kr::DocId crc);
    // Number of documents in the time table. Takes m_mutex.
    int knownDocuments();

private:
    // The body of onFileChanged under m_mutex: decides and returns true with `task` filled when the document must be
    // extracted. REQUIRES: m_mutex held.
    bool decideLocked(const std::shared_ptr<CDocFile>& doc, IndexTask& task);
    // Pushes an extraction task into the queue its document needs. No lock needed.
    void queueExtraction(const IndexTask& task);
    bool extract(IndexTask& task, bool byHelper);
    // Forgets the times of the inserts and updates among `dropped`. REQUIRES: m_mutex held.
    void forgetDropped(const std::deque<IndexTask>& dropped);
    // Forgets what the databases reported lost since the last call, after putting in the read marks of the
    // documents that could not be read. REQUIRES: m_mutex held.
    void forgetLostLocked();
    // A document whose reading failed gets its read mark (or, at the last attempt, keeps its time); called by the
    // extraction before it hands the document to the writer.
    void noteUnread(CDocFile& doc);
    // The lost-writes sink given to every database.
    void onLostWrites(const QList<CDBCtrler::LostWrite>& lost);
    // Forgets every time of the drive `letter`. REQUIRES: m_mutex held.
    void forgetDrive(QChar letter);
    // Builds each database marked damaged anew (empty) and forgets its drive's times, so that the next
    // enumeration indexes its documents again. Takes m_mutex when `lock` is true (else the caller holds it), then
    // m_upkeepLock.
    void rebuildDamaged(bool lock);
    // In the status thread: hands a damage not yet reported to the damage handler.
    void reportDamage();

    // Opens the databases of the readable drives that are network drives (`network`) or that are not.
    bool openDrives(bool network);

    void statusLoop();
    // The network-drive variant's status thread: every kStatusIntervalMs, trims the working set when it
    // has reached kAlwaysTrimBytes (checked before the first pause). Commits nothing, publishes nothing.
    void trimLoop();
    void upkeepWhileIdle();
    // The check of the databases the status thread runs while the indexer is idle: one step per turn.
    struct VerifyRound {
        bool pending = false;   // a round runs
        std::size_t db = 0;     // the database being checked, in letter order
        int step = 0;           // its next step (CDBCtrler::verifyStep)
    };
    void verifyIdleStep(VerifyRound& round);
    // Sleeps up to `ms` or until stop; false when stop was asked.
    bool sleepUnlessStopped(int ms);
    // The process figures and the trim, through the hooks where set.
    std::uint64_t workingSet() const;
    std::uint64_t heapFree() const;
    void trimWorkingSet();
    // The pass's per-database work for the databases [first, last) of `dbs`.
    struct PassState;
    void updateStat2Body(PassState& state, int first, int last);
    // Takes up a pending change of ExtChanged for this pass (see the .cpp); false when none is pending.
    bool claimExtChange();
    // Whether an indexed document's file exists: the pass's snapshot first, then the file system.
    bool fileExists(const CNtfsMft& snapshot, const QString& path) const;

    std::atomic<std::uint32_t> m_found{0};
    std::atomic<std::uint32_t> m_removed{0};
    std::atomic<std::uint32_t> m_extracted{0};
    std::atomic<std::uint32_t> m_done{0};
    std::atomic<std::uint32_t> m_renamed{0};
    std::atomic<bool> m_statusStop{true};
    std::atomic<bool> m_stopping{false};     // stop() has begun: passes and waits end at their next turn
    std::atomic<bool> m_passRunning{false};  // a consistency pass runs (the status thread reports busy)
    std::atomic<std::uint64_t> m_writes{1};   // writer tasks so far (1: a new indexer has its upkeep to run)
    std::atomic<std::uint64_t> m_upkeptAt{0}; // m_writes when the last complete upkeep round began
    std::thread m_statusThread;
    // Held by the status thread around the idle check and upkeep of the databases, and by rebuildDamaged(): no
    // check reads a file while it is built anew.
    std::mutex m_upkeepLock;
    std::atomic<bool> m_damageReported{false};  // the handler was called for a damage not yet rebuilt
    std::function<void()> m_damageHandler;
    std::mutex m_sleepLock;                  // with m_sleepCond: the interruptible sleeps
    std::condition_variable m_sleepCond;

    mutable std::mutex m_mutex;
    CTimeTable m_mtimes;  // guarded by m_mutex
    std::mutex m_lostLock;
    QList<CDBCtrler::LostWrite> m_lost;  // guarded by m_lostLock
    struct UnreadMark {
        kr::DocId id = 0;
        qint64 mtime = 0;  // the file's time the decision stored
        qint64 mark = 0;   // what replaces it
    };
    QList<UnreadMark> m_unread;  // guarded by m_lostLock
    std::map<QChar, std::shared_ptr<CDBCtrler>> m_dbs;

    CWorkQueue m_writeQueue;
    CParallelWorkQueue m_helperQueue;  // the service: helperTeamSize(); the network-drive helper: its process's size
    CParallelWorkQueue m_localQueue;

    const Variant m_variant;
    TrimHooks m_trimHooks;

    QString m_statusBlockName;
    platform::CVolumeApi* m_volumeApi;
    QStringList m_helperImages;
    int m_stopGraceMs = kStopGraceMs;
    std::atomic<qint64> m_snapshotMinDocs{kSnapshotMinDocs};
    std::mutex m_scansLock;
    std::shared_ptr<CNtfsMft> m_volumeScans;  // guarded by m_scansLock; see takeVolumeScans()
    DatabaseFactory m_dbFactory;
    bool m_started = false;
    bool m_stopped = false;
};
