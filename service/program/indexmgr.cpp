#include "service/program/indexmgr.h"

#include "common/documents/memeryshare.h"
#include "common/logsink.h"
#include "common/settings/configdb.h"
#include "common/sysutils.h"
#include "service/enumer.h"
#include "service/indexer.h"
#include "service/program/watcher.h"
#include "service/teamloop.h"

#include <QTimer>

#include <omp.h>

CIndexMgr::CIndexMgr(QObject* parent) : QThread(parent) {
    // A privilege the process does not hold is skipped: the service runs without it.
    for (const char* privilege : {"SeDebugPrivilege", "SeBackupPrivilege", "SeRestorePrivilege", "SeTcbPrivilege"})
        kr::enablePrivilege(QString::fromLatin1(privilege));
    applyTeamSize(omp_get_num_procs());
    m_updateTimer = new QTimer(this);
    connect(m_updateTimer, &QTimer::timeout, this, &CIndexMgr::updateIndex);
}

CIndexMgr::~CIndexMgr() { joinReloadThreads(true); }

int CIndexMgr::teamSizeFor(int processors) { return processTeamSizeFor(processors); }

void CIndexMgr::applyTeamSize(int processors) { applyProcessTeamSize(processors); }

bool CIndexMgr::updateTimerActive() const { return m_updateTimer->isActive(); }
int CIndexMgr::updateIntervalMs() const { return m_updateTimer->interval(); }

CIndexer* CIndexMgr::indexer() const {
    std::lock_guard lk(m_partsLock);
    return m_indexer;
}

CEnumer* CIndexMgr::enumer() const {
    std::lock_guard lk(m_partsLock);
    return m_enumer;
}

CWatcher* CIndexMgr::watcher() const {
    std::lock_guard lk(m_partsLock);
    return m_watcher;
}

void CIndexMgr::run() {
    std::lock_guard runLock(m_runLock);
    CIndexer* indexer = nullptr;
    CEnumer* enumer = nullptr;
    {
        std::lock_guard lk(m_partsLock);
        // Made in this thread, so that the indexer's objects and their timers live here.
        m_indexer = new CIndexer;
        if (m_indexerSetup) m_indexerSetup(*m_indexer);
        // A database found damaged while the service runs is built anew by a reload, which also enumerates again.
        m_indexer->setDamageHandler([this] { reloadAsync(); });
        m_enumer = new CEnumer(m_indexer);
        if (m_enumerSetup) m_enumerSetup(*m_enumer);
        m_watcher = new CWatcher(m_indexer);
        if (m_stopping) {
            m_enumer->requestStop();
            m_indexer->requestStop();
        }
        indexer = m_indexer;
        enumer = m_enumer;
    }
    indexer->initDrives();
    indexer->start();
    {
        // Under the lock, so that a stop either comes before (and no enumeration starts) or asks it to stop.
        std::lock_guard lk(m_partsLock);
        if (!m_stopping) enumer->start();
        m_ready = true;
    }
    m_partsCond.notify_all();
    // The watcher's thread is never started and no folder is watched.
    exec();
    {
        std::lock_guard lk(m_partsLock);
        m_runEnded = true;
    }
    m_partsCond.notify_all();
}

void CIndexMgr::stop() {
    if (m_stopped) return;
    m_stopped = true;
    {
        std::lock_guard lk(m_partsLock);
        m_stopping = true;
        if (m_enumer) m_enumer->requestStop();
        if (m_indexer) m_indexer->requestStop();
    }
    m_partsCond.notify_all();
    // Ends the event loop, also one that has not started yet.
    exit(0);
    wait();
    std::lock_guard runLock(m_runLock);
    joinReloadThreads(true);
    CIndexer* indexer;
    CEnumer* enumer;
    CWatcher* watcher;
    {
        std::lock_guard lk(m_partsLock);
        indexer = m_indexer;
        enumer = m_enumer;
        watcher = m_watcher;
    }
    if (enumer) enumer->stop();
    if (watcher) {
        watcher->setStop();
        watcher->wait();
    }
    if (indexer) indexer->stop();
}

void CIndexMgr::reloadAsync() {
    joinReloadThreads(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lk(m_threadsLock);
    // The stop joins the reload threads under this lock once m_stopping is set: none may be added after it.
    if (m_stopping) return;
    ++m_pendingReloads;
    m_reloadThreads.push_back(ReloadThread{std::thread([this, done] {
                                               reload();
                                               --m_pendingReloads;
                                               *done = true;
                                           }),
                                           done});
}

void CIndexMgr::joinReloadThreads(bool all) {
    std::list<ReloadThread> finished;
    {
        std::lock_guard lk(m_threadsLock);
        for (auto it = m_reloadThreads.begin(); it != m_reloadThreads.end();) {
            if (all || it->done->load()) {
                auto next = std::next(it);
                finished.splice(finished.end(), m_reloadThreads, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    for (ReloadThread& t : finished) t.thread.join();
}

void CIndexMgr::reload() {
    std::lock_guard reloadLock(m_reloadLock);
    if (CConfigDB* db = kr::configDb()) db->reload();
    CIndexer* indexer = nullptr;
    CEnumer* enumer = nullptr;
    CWatcher* watcher = nullptr;
    {
        // A reload that comes while run is still starting the working parts waits for it.
        std::unique_lock lk(m_partsLock);
        m_partsCond.wait(lk, [&] { return m_ready || m_stopping || m_runEnded || !isRunning(); });
        if (!m_ready || m_stopping) return;
        indexer = m_indexer;
        enumer = m_enumer;
        watcher = m_watcher;
    }
    // The enumeration is asked to stop first: the pass then never waits for a network-drive helper of ours, and
    // an enumeration blocked on a full queue is let go by the reset that empties it.
    enumer->requestStop();
    indexer->reset();
    enumer->stop();
    {
        std::lock_guard lk(m_partsLock);
        if (m_stopping) return;
        enumer->loadConfig();
        enumer->start();
    }
    watcher->reloadRules();
}

void CIndexMgr::setUpdateTime() {
    m_updateTimer->stop();
    if (CConfigDB* db = kr::configDb()) db->reload();
    QString value;
    if (!kr::getSetting(QString::fromLatin1(kr::kSettingIndexUpdateSchedule), value)) return;
    bool ok = false;
    const float hours = value.toFloat(&ok);
    if (!ok || !(hours > 0)) return;
    // The timer holds at most 2^31 - 1 ms; a longer schedule is cut to that (about 596.5 hours). A schedule below
    // a minute rescans every minute.
    const double ms = double(hours) * 3600.0 * 1000.0;
    const bool floored = ms < double(kMinUpdateIntervalMs);
    const int interval = ms >= double(kMaxUpdateIntervalMs) ? kMaxUpdateIntervalMs
                                                            : std::max(kMinUpdateIntervalMs, int(ms));
    m_updateTimer->start(interval);
    kr::writeLog(QStringLiteral("Set auto update scan and index time: %1 hour(s).")
                     .arg(QString::number(double(hours), 'g', 6)));
    if (floored) kr::writeLog(QStringLiteral("The rescan schedule is below one minute: rescanning every minute."));
}

void CIndexMgr::updateIndex() {
    // A rescan still waiting for its turn, or running, already covers this tick.
    if (m_pendingReloads.load() > 0) return;
    // While a consistency pass runs, this tick does nothing; the next chance comes one interval later. The pass is
    // known in this process; the status block only publishes it, so a block that cannot be opened (another user
    // made its name first) never stops the rescans.
    // While the parts are being made (their lock held), no pass can be running yet.
    const CIndexer* own = nullptr;
    if (std::unique_lock lk(m_partsLock, std::try_to_lock); lk.owns_lock()) own = m_indexer;
    if (own && own->passRunning()) return;
    CMemeryShare block(CMemeryShare::StatusBlock);
    const SmtIndexBlock* status = block.status();
    if (status && status->checkState != CMemeryShare::StateIdle) return;
    kr::setSetting(QString::fromLatin1(kr::kSettingExtChanged), QStringLiteral("1"));
    // On a thread of its own: no control waits in the main thread for a rescan.
    reloadAsync();
}
