// The index manager of KRService: the thread that owns the service's working parts - the indexer (CIndexer), the
// full enumerator (CEnumer) and the directory watcher (CWatcher, never started) - creates them in its own thread,
// starts them in a fixed order, runs its event loop (where the databases' commit timers run), stops them in a
// fixed order, and rebuilds the configuration on request: user command 1 (reloadAsync), user command 2
// (setUpdateTime: the rescan schedule only) and the rescan timer (updateIndex).
//
// Life: constructed in the main thread (privileges, OpenMP team size, rescan timer) -> start() at idle priority
// (run: indexer, enumerator, watcher; initDrives; the indexer's start with its first consistency pass; the
// enumerator's start; event loop) -> any number of reloads -> stop() -> destroyed (the working parts are not: they
// live until the process ends).
//
// Stop is bounded: a stopping flag (reloads from then on only re-read config.db; run starts no enumerator), a stop
// request to the enumerator and the indexer (the pass ends, producers waiting for room go on), the event loop told
// to end; then, once run has ended and every reload thread has been joined, the enumerator's stop, the watcher's
// stop flag and the indexer's stop.
//
// Threads: the main thread (constructor, setUpdateTime, updateIndex, stop, reloadAsync), the manager's own thread
// (run), one reload thread per reload (reload). Locks: m_runLock is held by run for its whole life; m_reloadLock
// serialises reloads; m_partsLock guards the three pointers and the ready flag.
//
// Log lines: "Set auto update scan and index time: %1 hour(s)." (the schedule as set, up to six significant
// digits); "The rescan schedule is below one minute: rescanning every minute." after it when the floor applies.
#pragma once

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class CEnumer;
class CIndexer;
class CWatcher;
class QTimer;

class CIndexMgr : public QThread {
    Q_OBJECT
public:
    // The longest interval the rescan timer can hold (2^31 - 1 ms, about 596.5 hours); longer schedules are cut
    // to it.
    static constexpr int kMaxUpdateIntervalMs = 2147483647;
    // The shortest interval: a rescan reads every drive, so a tiny schedule (a typing slip, 1e-9 hours) would
    // keep the service rescanning without rest.
    static constexpr int kMinUpdateIntervalMs = 60000;

    // Enables the debug, backup, restore and act-as-user privileges (each one the process cannot have is
    // skipped), sets the OpenMP team size for the processor count (applyTeamSize), creates the rescan timer (not
    // started) in the calling thread, which must be the main thread.
    explicit CIndexMgr(QObject* parent = nullptr);
    // Releases the locks and the thread object; does not touch the working parts. REQUIRES: stop() has returned
    // or the thread never started.
    ~CIndexMgr() override;

    // OpenMP team size for `processors`: processors / 2 + 1 when there are more than two, else 0 (the runtime's
    // default stays).
    static int teamSizeFor(int processors);
    // Applies teamSizeFor(processors) to OpenMP (dynamic teams on, team size) and to the indexer's thread teams.
    // With two processors or fewer nothing changes.
    static void applyTeamSize(int processors);

    // Stops the working parts (see above); returns once run has ended, every reload thread has been joined and
    // the indexer has committed every database. Main thread; idempotent.
    void stop();

    // Starts a reload thread and returns at once (user command 1; the rescan timer; the indexer's status thread
    // when it finds a database damaged). Any thread; nothing once the stop has begun.
    void reloadAsync();
    // The reload, in the calling thread: under m_reloadLock, config.db re-read; then, once run has started the
    // working parts and unless the manager stops: the enumerator asked to stop, the indexer's reset (queues
    // emptied, consistency pass), the enumerator stopped, its configuration loaded and started again, the
    // watcher's rules reloaded. Before the thread runs (or once it stops) only config.db is re-read.
    void reload();

    // Re-reads IndexUpdateSchedule (hours) and arms the rescan timer: hours * 3,600,000 ms (at least
    // kMinUpdateIntervalMs, at most kMaxUpdateIntervalMs), repeating, with the log line; a missing, empty,
    // non-numeric, zero or negative schedule stops the timer without a line. Main thread.
    void setUpdateTime();

    // For tests: the timer's state and the working parts (null before run created them).
    bool updateTimerActive() const;
    int updateIntervalMs() const;
    // Reloads started and not yet ended (waiting for their turn or running). Any thread.
    int pendingReloads() const { return m_pendingReloads.load(); }
    CIndexer* indexer() const;
    CEnumer* enumer() const;
    CWatcher* watcher() const;
    // For tests: called in the manager's thread on the indexer right after it is created, before anything else
    // (a database factory, helper image names). Before start().
    void setIndexerSetup(std::function<void(CIndexer&)> setup) { m_indexerSetup = std::move(setup); }
    // For tests: the same for the enumerator, right after it is created (its volume calls). Before start().
    void setEnumerSetup(std::function<void(CEnumer&)> setup) { m_enumerSetup = std::move(setup); }

public slots:
    // The rescan timer's tick (main thread): when no reload is pending and no consistency pass runs (status block
    // byte 12 is 4), sets ExtChanged to "1" and reloads on a reload thread; otherwise, or without a status block,
    // nothing.
    void updateIndex();

protected:
    void run() override;

private:
    struct ReloadThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Joins the reload threads that have ended (`all`: every one, waiting). REQUIRES: not m_threadsLock.
    void joinReloadThreads(bool all);

    mutable std::mutex m_partsLock;
    std::condition_variable m_partsCond;     // ready or stopping changed, or run ended
    CIndexer* m_indexer = nullptr;           // guarded by m_partsLock; set once, never destroyed
    CEnumer* m_enumer = nullptr;             // guarded by m_partsLock; set once, never destroyed
    CWatcher* m_watcher = nullptr;           // guarded by m_partsLock; set once, never destroyed
    bool m_ready = false;                    // guarded by m_partsLock: run has started the working parts
    bool m_runEnded = false;                 // guarded by m_partsLock
    std::atomic<bool> m_stopping{false};
    bool m_stopped = false;                  // main thread only

    QTimer* m_updateTimer;                   // main thread's
    std::mutex m_runLock;
    std::mutex m_reloadLock;

    std::mutex m_threadsLock;
    std::list<ReloadThread> m_reloadThreads;  // guarded by m_threadsLock
    std::atomic<int> m_pendingReloads{0};

    std::function<void(CIndexer&)> m_indexerSetup;
    std::function<void(CEnumer&)> m_enumerSetup;
};
