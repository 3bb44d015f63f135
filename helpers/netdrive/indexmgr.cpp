#include "helpers/netdrive/indexmgr.h"

#include "common/logsink.h"
#include "common/sysutils.h"
#include "helpers/netdrive/netdriveenumer.h"
#include "service/indexer.h"
#include "service/teamloop.h"

#include <memory>

#include <omp.h>

CIndexMgr::CIndexMgr(QObject* parent) : QThread(parent) {
    // A privilege the process does not hold is skipped: the helper runs without it.
    for (const char* privilege : {"SeDebugPrivilege", "SeBackupPrivilege", "SeRestorePrivilege"})
        kr::enablePrivilege(QString::fromLatin1(privilege));
    applyProcessTeamSize(omp_get_num_procs());
}

CIndexMgr::~CIndexMgr() { finishRun(); }


bool CIndexMgr::launch() {
    start(QThread::IdlePriority);
    // A thread that could not be made is neither running nor finished.
    return isRunning() || isFinished();
}

bool CIndexMgr::isReady() const {
    std::lock_guard lk(m_partsLock);
    return m_ready;
}

void CIndexMgr::run() {
    std::lock_guard runLock(m_runLock);
    // Made in this thread, so that the databases' controllers and their commit timers live here.
    auto indexer = std::make_unique<CIndexer>(CIndexer::Variant::NetDrive);
    if (m_indexerSetup) m_indexerSetup(*indexer);
    auto enumer = std::make_unique<CNetDriveEnumer>(indexer.get());
    if (m_enumerSetup) m_enumerSetup(*enumer);
    enumer->setFinishedCallback([this] { emit msgEnumFinished(); });
    indexer->initNetDrives();
    indexer->start();
    const bool walking = enumer->start();
    {
        std::lock_guard lk(m_partsLock);
        m_indexer = indexer.get();
        m_enumer = enumer.get();
        m_ready = true;
    }
    m_partsCond.notify_all();
    if (!walking) emit msgEnumFinished();  // nothing to wait for: main ends the run

    exec();

    // finishRun drains the queues and joins the pipeline's threads in the main thread, then quits this loop; what
    // it leaves (joined threads, stopped flags) is read and destroyed here. That hand-over goes through the lock, not
    // only through quit(), which synchronises inside Qt where the race checker cannot follow it.
    bool drained = false;
    {
        std::lock_guard lk(m_partsLock);
        drained = m_drained;
        m_indexer = nullptr;
        m_enumer = nullptr;
        m_runEnded = true;
    }
    if (!drained) {  // the loop ended without finishRun: end the run soundly here
        enumer->wait();
        indexer->stopThreads();
    }
    m_partsCond.notify_all();
    enumer.reset();
    indexer.reset();
    // The last release of this thread: whoever waited for it takes the lock after wait() and so is ordered after
    // everything this thread did, Qt's own data of the thread included.
    std::lock_guard lk(m_partsLock);
}

void CIndexMgr::finishRun() {
    if (m_finished) return;
    m_finished = true;
    if (!isRunning()) {
        wait();
        std::lock_guard lk(m_partsLock);  // see the end of run
        return;
    }
    CIndexer* indexer = nullptr;
    CNetDriveEnumer* enumer = nullptr;
    {
        std::unique_lock lk(m_partsLock);
        m_partsCond.wait(lk, [&] { return m_ready || m_runEnded; });
        indexer = m_indexer;
        enumer = m_enumer;
    }
    // Both live until run's event loop has been quit, which happens only below.
    if (enumer) enumer->wait();
    if (indexer) indexer->stopThreads();
    {
        std::lock_guard lk(m_partsLock);
        m_drained = true;
    }
    quit();
    wait();
    // QThread::wait() synchronises through Qt's own futex-based primitives, which the race checker cannot see; the
    // lock run releases last makes the order visible to it.
    std::lock_guard lk(m_partsLock);
}
