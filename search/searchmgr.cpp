#include "search/searchmgr.h"

#include "common/documents/memeryshare.h"
#include "common/langtext.h"
#include "platform/paths.h"
#include "search/msgloop.h"
#include "search/search.h"
#include "search/searchcallback.h"
#include "search/searchenv.h"

#include <QFileInfo>
#include <algorithm>
#include <atomic>

namespace {

constexpr int kManyMatches = 10000;    // above this the count summary says "more than"
constexpr qint64 kHalveAfterMs = 4000;  // counting times above this are shown halved

// The OpenMP runtime is not built for ThreadSanitizer, which cannot see its barriers; under that sanitizer the
// look-up runs the same loop on the calling thread.
#if defined(__SANITIZE_THREAD__)
constexpr bool kParallelLookup = false;
#else
constexpr bool kParallelLookup = true;
#endif

template <typename T>
T loadShared(T& field) {
    // The status block is written by another process without a lock; read each field once, whole.
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

}  // namespace

CSearchMgr::CSearchMgr(CMsgLoop* msgLoop, ISearchEnv* env, const QString& statusBlockName)
    : m_msgLoop(msgLoop),
      m_callback(msgLoop->callback()),
      m_env(env),
      m_indexPath(env->indexPath()),
      m_status(statusBlockName.isEmpty() ? std::make_unique<CMemeryShare>(CMemeryShare::StatusBlock)
                                         : std::make_unique<CMemeryShare>(CMemeryShare::StatusBlock,
                                                                          statusBlockName)) {
    connect(m_msgLoop, &CMsgLoop::msgASearchFinish, this, &CSearchMgr::onASearchFinish, Qt::DirectConnection);
    connect(m_msgLoop, &CMsgLoop::msgRowCount, this, &CSearchMgr::onAddRow, Qt::DirectConnection);
    connect(m_msgLoop, &CMsgLoop::msgResults, this, &CSearchMgr::onResults, Qt::DirectConnection);
}

CSearchMgr::~CSearchMgr() {
    {
        std::lock_guard lock(m_stopLock);
        m_stop = true;
    }
    m_stopWake.notify_all();
    wait();
    (void)m_ended.load(std::memory_order_acquire);  // everything run() wrote is visible from here
    stopAll();
    closeAll();
    QMap<ushort, CSearch*> drives;
    {
        QMutexLocker lock(&m_drivesLock);
        drives.swap(m_searches);
    }
    qDeleteAll(drives);  // each waits for its threads
    disconnect(m_msgLoop, nullptr, this, nullptr);
    m_status.reset();
}

// ---- status block and waits -------------------------------------------------------------------------------

quint8 CSearchMgr::indexState() const {
    SmtIndexBlock* block = m_status->status();
    return block ? loadShared(block->indexState) : quint8(CMemeryShare::StateIdle);
}

quint8 CSearchMgr::checkState() const {
    SmtIndexBlock* block = m_status->status();
    return block ? loadShared(block->checkState) : quint8(CMemeryShare::StateIdle);
}

quint32 CSearchMgr::docsDone() const {
    // Without a status block there is nothing to wait for.
    SmtIndexBlock* block = m_status->status();
    return block ? loadShared(block->docsDone) : 1;
}

bool CSearchMgr::stopping() const {
    std::lock_guard lock(m_stopLock);
    return m_stop;
}

bool CSearchMgr::pause(int ms) {
    std::unique_lock lock(m_stopLock);
    m_stopWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop; });
    return !m_stop;
}

void CSearchMgr::status(int id, const QStringList& args) {
    if (m_callback) m_callback->setStatusbar(kr::gui::langText(id, args));
}

// ---- loading ----------------------------------------------------------------------------------------------

int CSearchMgr::loadDrives() {
    int loaded = 0;
    for (char16_t c = u'A'; c <= u'Z' && !stopping(); ++c) {
        const QChar letter(c);
        const QString native = platform::toNativePath(QString(letter) + QStringLiteral(":\\"));
        if (native.isEmpty()) continue;
        const QFileInfo root(native);
        if (!root.isDir() || !root.isReadable()) continue;
        auto* drive = new CSearch(m_indexPath, m_msgLoop);
        drive->setDriveRoot(QString(letter) + QStringLiteral(":/"));
        drive->setDamageReporter([env = m_env](const QString& dbKey) { env->markIndexDamaged(dbKey); });
        if (!drive->loadIndex()) {
            delete drive;
            continue;
        }
        // The drive serves the GUI thread from now on; its purge timer runs in that thread's event loop.
        drive->moveToThread(thread());
        QMutexLocker lock(&m_drivesLock);
        delete m_searches.value(letter.unicode());  // a drive is loaded once; keep the newer object
        m_searches.insert(letter.unicode(), drive);
        ++loaded;
    }
    return loaded;
}

void CSearchMgr::run() {
    struct EndMark {
        std::atomic<bool>& ended;
        ~EndMark() { ended.store(true, std::memory_order_release); }
    } endMark{m_ended};
    QElapsedTimer clock;
    clock.start();
    int pauseMs = m_timing.firstPauseMs;
    const auto backOff = [&] {
        const bool go = pause(pauseMs);
        pauseMs = std::min(pauseMs * 2, m_timing.maxPauseMs);
        return go;
    };
    const auto timeUp = [&] { return clock.elapsed() >= m_timing.giveUpMs; };

    if (!m_env->isServiceRunning() && m_env->totalCount() == 0) m_env->startService();
    // A service that does not run after that attempt indexes nothing: waiting for its first documents would only
    // delay the indexes that exist.
    const bool serviceRunning = m_env->isServiceRunning();

    for (;;) {
        // While the service checks its index, the databases change under us; wait for the end of the check,
        // but not forever: after the time limit the indexes are loaded as they stand.
        while (checkState() == CMemeryShare::StateBusy && !timeUp()) {
            status(kr::gui::kTextWaitConsistency);
            if (!backOff()) return;
        }
        // Nothing indexed yet: wait for the first documents (or totals written meanwhile).
        while (serviceRunning && docsDone() == 0 && !timeUp()) {
            if (m_env->totalCount() != 0) break;
            status(kr::gui::kTextWaitFirstIndex);
            if (!backOff()) return;
        }
        if (stopping()) return;
        if (loadDrives() > 0) break;
        if (stopping()) return;
        if (timeUp()) {
            status(kr::gui::kTextWaitFirstIndex);  // give up: no index to search yet
            return;
        }
        m_env->startService();
        if (!backOff()) return;
    }

    if (!(m_env->isServiceInstalled() && m_env->isServiceRunning())) m_env->askForStartService();
    status(indexState() == CMemeryShare::StateBusy ? kr::gui::kTextLoadedBusy : kr::gui::kTextLoadedIdle);
}

// ---- searching --------------------------------------------------------------------------------------------

QString CSearchMgr::elapsedText(qint64 ms) {
    if (ms > kHalveAfterMs) ms /= 2;
    return QString::number(double(ms) / 1000.0, 'g', 6);
}

int CSearchMgr::countTextId(qint64 total) {
    return total > kManyMatches ? kr::gui::kTextCountMany : kr::gui::kTextCount;
}

void CSearchMgr::search(const QString& ftsQuery, const QString& scope, const QString& ext) {
    QList<CSearch*> targets;
    QList<CSearch*> others;
    {
        QMutexLocker lock(&m_drivesLock);
        others = m_searches.values();
        if (scope == QLatin1String("*")) {
            targets = m_searches.values();
        } else if (!scope.isEmpty() && m_searches.contains(scope.at(0).unicode())) {
            targets.append(m_searches.value(scope.at(0).unicode()));
        }
    }
    quint64 id;
    {
        QMutexLocker lock(&m_counterLock);
        id = ++m_searchId;
        m_total = 0;
        m_reported = 0;
        m_finished = 0;
        m_elapsedMs = 0;
        m_expected = int(targets.size());
        m_query = ftsQuery;
        m_scope = scope;
        m_ext = ext;
        m_start.start();
    }
    // The drives outside the new scope stop their earlier search too (the searched ones do so in search()).
    for (CSearch* drive : std::as_const(others))
        if (!targets.contains(drive)) drive->cancel();
    status(kr::gui::kTextSearching);
    if (targets.isEmpty() && scope == QLatin1String("*")) {
        // No drive is loaded at all: the search over every drive ends at once, with nothing found.
        status(countTextId(0), {QStringLiteral("0"), elapsedText(0)});
        status(kr::gui::kTextSearchDone, {QStringLiteral("0"), elapsedText(0)});
        if (m_callback) m_callback->setStatus(0);
        return;
    }
    if (targets.isEmpty()) {
        status(kr::gui::kTextScopeNotLoaded, {scope});
        return;
    }
    for (CSearch* drive : targets) drive->search(ftsQuery, ext, id);
}

void CSearchMgr::stopAll() {
    {
        QMutexLocker lock(&m_counterLock);
        ++m_searchId;  // every later report of the stopped search is dropped
        m_total = 0;
    }
    QMutexLocker lock(&m_drivesLock);
    for (CSearch* drive : std::as_const(m_searches)) drive->cancel();
}

bool CSearchMgr::closeAll() {
    stopAll();
    bool ok = true;
    QMutexLocker lock(&m_drivesLock);
    for (CSearch* drive : std::as_const(m_searches)) {
        drive->OnRemoveInvalidSearch();
        ok = drive->closeDb() && ok;
    }
    return ok;
}

void CSearchMgr::onAddRow(qint32 rows, quint64 searchId) {
    QMutexLocker lock(&m_counterLock);
    if (searchId != m_searchId) return;
    ++m_reported;
    m_total += rows;
    if (m_reported != m_expected) return;
    m_elapsedMs = m_start.elapsed();
    status(countTextId(m_total), {QString::number(m_total), elapsedText(m_elapsedMs)});
}

void CSearchMgr::onResults(const QList<qint64>& ids, quint64 searchId) {
    QMutexLocker lock(&m_counterLock);
    if (searchId != m_searchId || !m_callback) return;
    m_callback->addResults(ids);
}

void CSearchMgr::onASearchFinish(quint64 searchId) {
    QMutexLocker lock(&m_counterLock);
    if (searchId != m_searchId) return;
    if (++m_finished != m_expected) return;
    status(m_total == 1 ? kr::gui::kTextSearchDoneOne : kr::gui::kTextSearchDone,
           {QString::number(m_total), elapsedText(m_elapsedMs)});
    if (m_callback) m_callback->setStatus(0);
    if (indexState() == CMemeryShare::StateBusy) emit m_msgLoop->msgShowMsgBox(kr::gui::kTextIndexerBusy);
}

// ---- look-ups ---------------------------------------------------------------------------------------------

bool CSearchMgr::dbFiles(QStringList& out) const {
    out.clear();
    QMutexLocker lock(&m_drivesLock);
    for (CSearch* drive : m_searches) out.append(drive->dbPath());
    return !out.isEmpty();
}

bool CSearchMgr::pathOfDocId(kr::DocId docid, QString& path) {
    QList<CSearch*> drives;
    {
        QMutexLocker lock(&m_drivesLock);
        drives = m_searches.values();
    }
    // Nearly every identifier is in a loaded table; only documents indexed after loading need the databases.
    for (CSearch* drive : std::as_const(drives))
        if (drive->cachedPath(docid, path)) return true;

    // Identifiers are CRC-64 values of full paths, drive letter included: at most one drive knows one, so the
    // databases are asked in parallel and the other workers skip once it is found. A drive whose query fails
    // counts as not knowing the identifier.
    std::atomic<bool> found{false};
    QMutex resultLock;  // guards path
    const int n = int(drives.size());
#pragma omp parallel for schedule(static) if (kParallelLookup && n > 1)
    for (int i = 0; i < n; ++i) {
        if (found.load()) continue;
        QString p;
        if (!drives[i]->lookupPath(docid, p)) continue;
        QMutexLocker lock(&resultLock);
        if (!found.load()) {
            path = p;
            found.store(true);
        }
    }
    return found.load();
}

bool CSearchMgr::snippet(kr::DocId docid, const QString& ftsQuery, QString& out) {
    out.clear();
    QString path;
    if (!pathOfDocId(docid, path) || path.isEmpty()) return false;
    CSearch* target = drive(path.at(0));
    return target && target->snippet(out, docid, ftsQuery);
}

QString CSearchMgr::loadedDrives() const {
    QMutexLocker lock(&m_drivesLock);
    QString letters;
    for (auto it = m_searches.cbegin(); it != m_searches.cend(); ++it) letters += QChar(it.key());
    return letters;
}

CSearch* CSearchMgr::drive(QChar letter) const {
    QMutexLocker lock(&m_drivesLock);
    return m_searches.value(letter.unicode(), nullptr);
}
