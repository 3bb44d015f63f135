// The index manager of KRIHelper: the thread that owns the helper's working parts - the network-drive indexer
// (CIndexer, network-drive variant) and the enumerator (CNetDriveEnumer) - creates them in its own thread, opens
// the network drives' databases, starts the pipeline and the walk, and runs its event loop, in which the databases'
// commit timers and queued commits run. Unlike the service's manager it has no rescan timer and no reload.
//
// Life: constructed in the main thread (privileges, team size) -> launch() at idle priority (run: indexer,
// enumerator, initNetDrives, the indexer's start, the enumerator's start, ready, event loop) -> msgEnumFinished
// -> finishRun() (the queues drained, every database committed, the trimmer ended, the loop quit, the thread
// waited for; the working parts are destroyed in the manager's thread as its run ends) -> destroyed.
//
// Threads: the main thread (constructor, launch, finishRun), the manager's own thread (run), the enumeration
// thread (which emits msgEnumFinished). Locks: m_partsLock guards the two pointers and the ready, drained and
// run-ended flags, and hands the drained pipeline from finishRun to the end of run; m_runLock is held by run for its
// whole life.
#pragma once

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

class CIndexer;
class CNetDriveEnumer;

class CIndexMgr : public QThread {
    Q_OBJECT
public:
    // Enables the debug, backup and restore privileges (each one the process cannot have is skipped) and sets the
    // process's team size for the processor count (applyProcessTeamSize, service/teamloop.h). Main thread.
    explicit CIndexMgr(QObject* parent = nullptr);
    // REQUIRES: finishRun() has returned, or the thread never started.
    ~CIndexMgr() override;

    // Starts the manager's thread at idle priority; false when the thread cannot be made (nothing runs then).
    virtual bool launch();

    // The end of a run, once msgEnumFinished has come (the walk hands nothing on any more): the indexer's
    // stopThreads (helper, in-process and writer queue drained in that order, every database committed, the
    // trimmer ended), then the event loop quit and the thread waited for. Main thread; idempotent.
    void finishRun();

    // Whether run has started the working parts. Any thread.
    bool isReady() const;

    // For tests: called in the manager's thread on the indexer right after it is made, before anything else (a
    // database factory, helper image names, trimmer hooks); and on the enumerator (its counts block's name).
    // Before launch().
    void setIndexerSetup(std::function<void(CIndexer&)> setup) { m_indexerSetup = std::move(setup); }
    void setEnumerSetup(std::function<void(CNetDriveEnumer&)> setup) { m_enumerSetup = std::move(setup); }

signals:
    // The enumeration has ended and its counts are published; emitted from the enumeration thread (or from run when
    // the enumerator could not start), once per run.
    void msgEnumFinished();

protected:
    void run() override;

private:
    mutable std::mutex m_partsLock;
    std::condition_variable m_partsCond;  // ready or run ended
    CIndexer* m_indexer = nullptr;        // guarded by m_partsLock; made and destroyed by run
    CNetDriveEnumer* m_enumer = nullptr;  // guarded by m_partsLock; made and destroyed by run
    bool m_ready = false;                 // guarded by m_partsLock
    bool m_runEnded = false;              // guarded by m_partsLock
    bool m_drained = false;               // guarded by m_partsLock; finishRun has drained the pipeline
    bool m_finished = false;              // main thread only
    std::mutex m_runLock;

    std::function<void(CIndexer&)> m_indexerSetup;
    std::function<void(CNetDriveEnumer&)> m_enumerSetup;
};
