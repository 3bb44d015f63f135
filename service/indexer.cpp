#include "service/indexer.h"

#include "common/db/crc64.h"
#include "common/db/dbctrler.h"
#include "common/db/indexschema.h"
#include "common/documents/docfile.h"
#include "common/documents/memeryshare.h"
#include "common/documents/outsidein.h"
#include "common/logsink.h"
#include "common/settings/configdb.h"
#include "common/settings/configlock.h"
#include "common/settings/indexrule.h"
#include "common/sysutils.h"
#include "platform/drivetable.h"
#include "platform/fileinfo.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/volumeapi.h"
#include "service/ntfsmft.h"
#include "service/teamloop.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSet>

#include <algorithm>
#include <array>
#include <vector>

namespace {

const QString kStatusBlock = QStringLiteral("Global\\KR_SMT_INDEX");

// Off unless turned on (QT_LOGGING_RULES="kr.netdrive.writer.debug=true").
Q_LOGGING_CATEGORY(lcNetDriveWriter, "kr.netdrive.writer", QtInfoMsg)

QChar driveOf(const QString& path) { return path.isEmpty() ? QChar() : path.at(0); }

// Unix seconds of the moment five years after the first call in the process, as an unsigned 32-bit value.
qint64 futureLimit() {
    static const quint32 limit = quint32(QDateTime::currentDateTime().addYears(5).toSecsSinceEpoch());
    return qint64(limit);
}

// The extension of a Windows path as the system's path functions find it: from the last dot of the last
// component, dot included, lower case; empty when there is none or a blank follows the dot.
QString pathExtension(const QString& path) {
    qsizetype dot = -1;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const QChar c = path.at(i);
        if (c == QLatin1Char('\\') || c == QLatin1Char(' '))
            dot = -1;
        else if (c == QLatin1Char('.'))
            dot = i;
    }
    return dot < 0 ? QString() : path.mid(dot).toLower();
}

}  // namespace

CIndexer::CIndexer(QObject* parent) : CIndexer(Variant::Service, parent) {}

CIndexer::CIndexer(Variant variant, QObject* parent)
    : QObject(parent),
      m_variant(variant),
      m_statusBlockName(kStatusBlock),
      m_volumeApi(platform::CVolumeApi::system()),
      m_helperImages{QStringLiteral("KRDHelper.exe"), QStringLiteral("KREHelper.exe"), QStringLiteral("KRDHelper2.exe")} {
    if (m_variant == Variant::NetDrive) {
        // Helper programs are run by a team of the process's size, as the in-process reading is.
        m_helperQueue.setLimit(kNetDriveQueueLimit);
        m_localQueue.setLimit(kNetDriveQueueLimit);
    } else {
        m_helperQueue.setTeamSize(helperTeamSize());
    }
}

int CIndexer::helperTeamSize() {
    const unsigned processors = std::thread::hardware_concurrency();
    return std::max(1, int(processors));
}

CIndexer::~CIndexer() {
    stop();
    std::lock_guard lk(m_mutex);
    m_mtimes.clear();
}

std::shared_ptr<CDBCtrler> CIndexer::database(QChar letter) const {
    auto it = m_dbs.find(letter);
    return it == m_dbs.end() ? nullptr : it->second;
}

qint64 CIndexer::storedTime(kr::DocId crc) {
    std::lock_guard lk(m_mutex);
    forgetLostLocked();
    const std::optional<CTimeTable::Value> known = m_mtimes.find(crc);
    return known ? known->mtime : -1;
}

int CIndexer::knownDocuments() {
    std::lock_guard lk(m_mutex);
    forgetLostLocked();
    return int(m_mtimes.size());
}

bool CIndexer::initDrives() { return openDrives(false); }

bool CIndexer::initNetDrives() { return openDrives(true); }

bool CIndexer::openDrives(bool network) {
    {
        std::lock_guard lk(m_mutex);
        m_mtimes.clear();
    }
    m_dbs.clear();
    prepareOutsideIn();

    QString indexPath;
    if (!kr::getSetting(QString::fromLatin1(kr::kSettingIndexPath), indexPath) || indexPath.isEmpty())
        indexPath = platform::appDataDir();
    // The index holds the text of the user's documents: a folder made for it is the user's alone.
    platform::makePrivateDirs(kr::indexdb::nativeIndexFolder(indexPath));
    CDocFile::removeStaleBlocks();

    std::vector<std::shared_ptr<CDBCtrler>> created;
    for (const platform::DriveInfo& drive : platform::CDriveTable::instance().drives()) {
        // A network drive is indexed by KRIHelper in the user's session: the service opens no database for it, and
        // KRIHelper none for a local drive, so that no index database ever has two writers.
        if (!drive.readable || (drive.type == platform::DriveType::Remote) != network) continue;
        const QString letter = drive.letter;
        const QString root = letter + QStringLiteral(":\\");
        const QString dbPath = kr::indexdb::indexFileName(indexPath, drive.letter);
        created.push_back(m_dbFactory ? m_dbFactory(root, dbPath) : std::make_shared<CDBCtrler>(nullptr, root, dbPath));
    }
    for (const auto& db : created) {
        db->setLostWritesSink([this](const QList<CDBCtrler::LostWrite>& lost) { onLostWrites(lost); });
        if (!db->init()) continue;
        QHash<kr::DocId, qint64> times;
        if (!db->loadMTimes(times)) {
            times.clear();
            // Only a damaged file is built anew; one that cannot be read for the moment is left alone, and its
            // drive waits for the next start.
            if (!db->isDamaged()) {
                kr::writeLog(QStringLiteral("Index database (%1) cannot be read now; its drive is not indexed until "
                                            "the next start.")
                                 .arg(db->dbPath()));
                continue;
            }
            db->createDatabase();
            db->openDatabase();
        }
        const QChar letter = db->driveRoot().at(0);
        {
            std::lock_guard lk(m_mutex);
            for (auto it = times.cbegin(); it != times.cend(); ++it) m_mtimes.insert(it.key(), it.value(), letter);
        }
        m_dbs[letter] = db;
    }
    return !m_dbs.empty();
}

// ---- producers ----

void CIndexer::onLostWrites(const QList<CDBCtrler::LostWrite>& lost) {
    std::lock_guard lk(m_lostLock);
    m_lost += lost;
}

void CIndexer::forgetLostLocked() {
    QList<CDBCtrler::LostWrite> lost;
    QList<UnreadMark> unread;
    {
        std::lock_guard lk(m_lostLock);
        lost.swap(m_lost);
        unread.swap(m_unread);
    }
    // First the marks: a lost write of a marked document carries its mark.
    for (const UnreadMark& u : unread) {
        const std::optional<CTimeTable::Value> known = m_mtimes.find(u.id);
        if (known && known->mtime == u.mtime) m_mtimes.setTime(u.id, u.mark);
    }
    for (const CDBCtrler::LostWrite& w : lost) {
        const std::optional<CTimeTable::Value> known = m_mtimes.find(w.id);
        // A newer report decided since then has its own write on the way.
        if (!known || known->mtime != w.mtime) continue;
        if (w.update)
            m_mtimes.setTime(w.id, w.mtime - 1);  // its row holds older text or none: the next report is an update
        else
            m_mtimes.remove(w.id);  // never written: the next report is an insert again
    }
}

bool CIndexer::decideLocked(const std::shared_ptr<CDocFile>& doc, IndexTask& task) {
    forgetLostLocked();
    const kr::DocId crc = doc->crc();
    const QChar drive = driveOf(doc->path());
    const std::optional<CTimeTable::Value> known = m_mtimes.find(crc);
    if (!known) {
        task = IndexTask{drive, kOpInsert, kTaskWeight, doc, 0, {}, {}};
        m_mtimes.insert(crc, doc->modTime(), drive);
        ++m_found;
        return true;
    }
    if (known->mtime >= doc->modTime()) {
        ++m_done;
        return false;
    }
    task = IndexTask{drive, kOpUpdate, kTaskWeight, doc, 0, {}, {}};
    const int attempts = unreadAttempts(known->mtime);
    doc->setReadAttempts(attempts);
    if (attempts > 0)
        kr::writeLog(
            QStringLiteral("READ AGAIN: File (%1), attempt %2.").arg(doc->path(), QString::number(attempts + 1)));
    else
        kr::writeLog(QStringLiteral("UPDATE: File (%1), old time (%2) --> new time (%3).")
                         .arg(doc->path(), QString::number(known->mtime), QString::number(doc->modTime())));
    m_mtimes.setTime(crc, doc->modTime());
    return true;
}

void CIndexer::queueExtraction(const IndexTask& task) {
    // Deciding the queue may read the file's first bytes; it runs outside m_mutex so that other producers go on.
    if (task.doc->needsHelper())
        m_helperQueue.push(task, true);
    else
        m_localQueue.push(task, true);
}

bool CIndexer::onFileChanged(const std::shared_ptr<CDocFile>& doc) {
    if (!doc || (m_variant == Variant::Service && doc->modTime() > futureLimit())) return true;
    IndexTask task;
    bool queue = false;
    {
        std::lock_guard lk(m_mutex);
        queue = decideLocked(doc, task);
    }
    if (queue) queueExtraction(task);
    return true;
}

bool CIndexer::deleteFile(const QString& path) {
    std::lock_guard lk(m_mutex);
    ++m_removed;
    const kr::DocId crc = kr::documentId(path);
    if (m_mtimes.contains(crc)) {
        m_writeQueue.push(IndexTask{driveOf(path), kOpDelete, kTaskWeight, nullptr, crc, {}, {}}, true);
        m_mtimes.remove(crc);
        kr::writeLog(QStringLiteral("DELETE: File (%1).").arg(path));
    }
    return true;
}

bool CIndexer::removeFile(const QString& path) {
    ++m_removed;
    const kr::DocId crc = kr::documentId(path);
    if (m_mtimes.contains(crc)) {
        m_writeQueue.push(IndexTask{driveOf(path), kOpRemove, kTaskWeight, nullptr, crc, {}, {}}, true);
        kr::writeLog(QStringLiteral("REMOVE: File (%1).").arg(path));
    }
    return true;
}

bool CIndexer::returnFile(const QString& path) {
    const kr::DocId crc = kr::documentId(path);
    if (m_mtimes.contains(crc)) {
        m_writeQueue.push(IndexTask{driveOf(path), kOpReturn, kTaskWeight, nullptr, crc, {}, {}}, true);
        kr::writeLog(QStringLiteral("RETURN: File (%1).").arg(path));
    }
    return true;
}

bool CIndexer::removeFileLocked(bool lock, const QString& path) {
    if (!lock) return removeFile(path);
    std::lock_guard lk(m_mutex);
    return removeFile(path);
}

bool CIndexer::returnFileLocked(bool lock, const QString& path) {
    if (!lock) return returnFile(path);
    std::lock_guard lk(m_mutex);
    return returnFile(path);
}

bool CIndexer::removeExtension(const QString& extension) {
    for (const auto& [letter, db] : m_dbs)
        m_writeQueue.push(IndexTask{letter, kOpRemoveExtension, kTaskWeight, nullptr, 0, extension, {}}, true);
    return true;
}

// A file that appears under a new name and was not known under the old one is a new document (decided exactly as
// onFileChanged does) and the old path is marked absent. Anything else (a folder, a vanished path, a known file)
// is a move of the path prefix in the database; only the two paths' own times are updated here.
bool CIndexer::renameFile(const QString& oldPath, const QString& newPath) {
    const QString nativeNew = platform::toNativePath(newPath);
    const QFileInfo info(nativeNew);
    IndexTask extraction;
    bool queue = false;
    {
        std::lock_guard lk(m_mutex);
        const kr::DocId oldCrc = kr::documentId(oldPath);
        if (!nativeNew.isEmpty() && info.isFile() && !m_mtimes.contains(oldCrc)) {
            auto doc = std::make_shared<CDocFile>(info.lastModified().toSecsSinceEpoch(), newPath,
                                                  info.suffix().toLower(), false);
            if (doc->modTime() <= futureLimit()) queue = decideLocked(doc, extraction);
            removeFile(oldPath);
        } else {
            ++m_renamed;
            m_writeQueue.push(IndexTask{driveOf(oldPath), kOpRename, kTaskWeight, nullptr, 0, oldPath, newPath}, true);
            m_mtimes.remove(oldCrc);
            const qint64 mtime = info.exists() ? info.lastModified().toSecsSinceEpoch() : 0;
            m_mtimes.insert(kr::documentId(newPath), mtime, driveOf(newPath));
            kr::writeLog(QStringLiteral("RENAME: File (%1) to (%2).").arg(oldPath, newPath));
        }
    }
    if (queue) queueExtraction(extraction);
    return true;
}

// ---- queue callbacks ----

bool CIndexer::extract(IndexTask& task, bool byHelper) {
    if (m_stopping) return true;  // taken just as the stop began: left for the next start
    task.doc->setCancelFlag(&m_stopping);
    task.doc->extractText();
    // Cut short by the stop: its text is incomplete and is not written (the document's row, if any, stays as it
    // was; the next start reads the document again).
    if (task.doc->wasCancelled()) return true;
    if (task.doc->wasUnreadable()) noteUnread(*task.doc);
    // Split the words here, on the extraction team, rather than on the one writer thread.
    task.doc->prepareIndexText(CDBCtrler::kMaxUnindexedTextLength + 1);
    const qsizetype length = task.doc->textLength();
    task.weight = std::uint32_t(1.5 * double(length));
    // During a stop the writer's bound is not waited for: the extraction worker must be able to leave.
    m_writeQueue.push(task, !m_stopping);
    ++m_extracted;
    if (task.weight < 2) {
        kr::writeLog((byHelper ? QStringLiteral("SKIP: File(%1) too short text(%2).")
                               : QStringLiteral("SKIP: File (%1) texts length (%2)."))
                         .arg(task.doc->path(), QString::number(length)));
    }
    return true;
}

void CIndexer::noteUnread(CDocFile& doc) {
    const int attempts = doc.readAttempts() + 1;
    if (attempts >= kMaxReadAttempts) {
        kr::writeLog(QStringLiteral("UNREAD: File (%1) could not be read %2 times; it is read again once it changes.")
                         .arg(doc.path(), QString::number(attempts)));
        return;
    }
    const UnreadMark mark{doc.crc(), doc.modTime(), unreadMark(attempts)};
    doc.setModTime(mark.mark);
    {
        std::lock_guard lk(m_lostLock);
        m_unread.append(mark);
    }
    kr::writeLog(QStringLiteral("UNREAD: File (%1) could not be read; it is read again at the next enumeration.")
                     .arg(doc.path()));
}

bool CIndexer::extractByHelper(void* userData, IndexTask& task) {
    return static_cast<CIndexer*>(userData)->extract(task, true);
}

bool CIndexer::extractInProcess(void* userData, IndexTask& task) {
    return static_cast<CIndexer*>(userData)->extract(task, false);
}

bool CIndexer::writeDb(void* userData, IndexTask& task) {
    auto* self = static_cast<CIndexer*>(userData);
    auto it = self->m_dbs.find(task.drive);
    if (it == self->m_dbs.end()) return true;
    self->m_writes.fetch_add(1, std::memory_order_relaxed);
    CDBCtrler& db = *it->second;
    switch (task.op) {
    case kOpInsert:
        if (!db.insertDoc(std::shared_ptr<const CDocFile>(task.doc))) return false;
        ++self->m_done;
        return true;
    case kOpUpdate:
        return db.updateDoc(std::shared_ptr<const CDocFile>(task.doc));
    case kOpDelete:
        return db.deleteDoc(task.crc);
    case kOpRename:
        return db.renamePath(task.path, task.newPath);
    case kOpRemove:
        return db.setRemoved(task.crc);
    case kOpRemoveExtension:
        return db.removeExtension(task.path);
    case kOpReturn:
        return db.setPresent(task.crc);
    }
    return true;
}

bool CIndexer::writeDbLogged(void* userData, IndexTask& task) {
    if (task.doc) qCDebug(lcNetDriveWriter).noquote().nospace() << " Processing: " << task.doc->path();
    return writeDb(userData, task);
}

// ---- life cycle ----

void CIndexer::start() {
    if (m_started || m_stopping) return;
    m_started = true;
    m_statusStop = false;
    const bool netDrive = m_variant == Variant::NetDrive;
    m_statusThread = std::thread([this, netDrive] { netDrive ? trimLoop() : statusLoop(); });
    m_writeQueue.start(netDrive ? &CIndexer::writeDbLogged : &CIndexer::writeDb, this);
    m_localQueue.start(&CIndexer::extractInProcess, this);
    m_helperQueue.start(&CIndexer::extractByHelper, this);
    if (!netDrive) updateStat2(true);
}

// The helper queue first: what it extracts goes to the writer, which is still working; then the in-process queue;
// the writer last, when nothing can reach it any more.
void CIndexer::stopThreads() {
    if (m_stopped) return;
    for (CWorkQueue* queue : {static_cast<CWorkQueue*>(&m_helperQueue), static_cast<CWorkQueue*>(&m_localQueue),
                              &m_writeQueue}) {
        queue->setFinish();
        queue->waitStopped(-1);
    }
    for (const auto& [letter, db] : m_dbs) db->flush();
    {
        std::lock_guard lk(m_sleepLock);
        m_statusStop = true;
    }
    m_sleepCond.notify_all();
    if (m_statusThread.joinable()) m_statusThread.join();
    m_stopped = true;
}

void CIndexer::requestStop() {
    m_stopping = true;
    {
        std::lock_guard lk(m_sleepLock);
        m_statusStop = true;
    }
    m_sleepCond.notify_all();
    // The extraction workers stop first. An extraction in progress gives up at its next block or helper (its
    // document is read again at the next start); one waiting for a helper program is released by ending the
    // helpers, again until both workers have left, as it would start the next helper of its chain.
    m_localQueue.requestStop();
    m_helperQueue.requestStop();
    m_writeQueue.stopWaitingForRoom();  // an extraction waiting to hand its text to a full writer queue goes on
}

void CIndexer::stop() {
    if (m_stopped) return;
    m_stopped = true;
    // Every flag first: no extraction worker takes a new task, no pass or wait goes on, no producer waits for room.
    // The writer still takes what the extractions hand it until its grace below has passed.
    requestStop();
    // An extraction in progress may be waiting for a helper program and would start the next helper of its
    // chain once that one ends: keep ending them until both extraction workers have left. Only the helpers this
    // process started are ended; the window's and the network-drive helper's run on.
    for (;;) {
        for (const QString& image : m_helperImages) kr::killChildProcessByName(image);
        const bool local = m_localQueue.waitStopped(0);
        const bool helper = m_helperQueue.waitStopped(200);
        if (local && helper) break;
    }
    // The writer is still running: extractions that finished meanwhile reach it, and it has a moment to write
    // them. Then a write in progress is abandoned rather than waited for: at idle priority on a busy machine it
    // could take minutes (its document is written again after the next start).
    for (QElapsedTimer grace; !grace.isValid() || grace.elapsed() < m_stopGraceMs;) {
        if (!grace.isValid()) grace.start();
        if (m_writeQueue.idle()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& [letter, db] : m_dbs) db->abortWrites(true);
    m_writeQueue.requestStop();
    m_writeQueue.waitStopped(-1);
    if (m_statusThread.joinable()) m_statusThread.join();
    for (const auto& [letter, db] : m_dbs) {
        db->abortWrites(false);
        db->flush();
    }
}

void CIndexer::reset() {
    std::lock_guard lk(m_mutex);
    forgetLostLocked();
    forgetDropped(m_helperQueue.clear());
    forgetDropped(m_localQueue.clear());
    forgetDropped(m_writeQueue.clear());
    updateStat2(false);
}

void CIndexer::forgetDropped(const std::deque<IndexTask>& dropped) {
    for (const IndexTask& task : dropped) {
        if ((task.op != kOpInsert && task.op != kOpUpdate) || !task.doc) continue;
        const kr::DocId id = task.doc->crc();
        if (task.op == kOpInsert)
            m_mtimes.remove(id);  // never written: the next report is an insert again
        else
            m_mtimes.setTime(id, task.doc->modTime() - 1);  // its row holds the older text: the next report is an update
    }
}

void CIndexer::forgetDrive(QChar letter) { m_mtimes.removeDrive(letter); }

void CIndexer::rebuildDamaged(bool lock) {
    std::unique_lock lk(m_mutex, std::defer_lock);
    if (lock) lk.lock();
    std::lock_guard upkeep(m_upkeepLock);
    // Cleared first: a damage met from here on is reported again.
    m_damageReported = false;
    bool failed = false;
    for (const auto& [letter, db] : m_dbs) {
        if (!db->isDamaged()) continue;
        kr::writeLog(QStringLiteral("Index database (%1) is damaged; it is built anew and its drive indexed again.")
                         .arg(db->dbPath()));
        // The controller takes no writes while damaged; re-creating it waits for a write in progress. The times
        // are forgotten afterwards, so that every document of the drive, also one whose write was skipped
        // meanwhile, is taken as new by the next enumeration.
        if (!db->createDatabase() || !db->openDatabase()) {
            kr::writeLog(QStringLiteral("Index database (%1) cannot be built anew now.").arg(db->dbPath()));
            failed = true;
        }
        forgetDrive(letter);
    }
    // A file that cannot be built anew now is tried again by the next reload (a rescan, or the next start), not
    // at once: reporting it again would reload without rest.
    if (failed) m_damageReported = true;
}

void CIndexer::reportDamage() {
    if (!m_damageHandler || m_damageReported) return;
    for (const auto& [letter, db] : m_dbs) {
        if (db->isDamaged() && !m_damageReported.exchange(true)) {
            m_damageHandler();
            return;
        }
    }
}

void CIndexer::commitAll() {
    // A database whose writer holds its lock is skipped: the writer runs at idle priority and could keep the status
    // thread (and a stop joining it) waiting for long on a busy machine; a later turn commits it.
    for (const auto& [letter, db] : m_dbs) db->trimMemory(false);
}

bool CIndexer::idle() const {
    // Checked in this order, so that a task moving from an extraction queue to the writer is not missed.
    return m_localQueue.idle() && m_helperQueue.idle() && m_writeQueue.idle();
}

bool CIndexer::sleepUnlessStopped(int ms) {
    std::unique_lock lk(m_sleepLock);
    return !m_sleepCond.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m_statusStop.load(); });
}

// ---- status thread ----

void CIndexer::statusLoop() {
    {
        CMemeryShare block(CMemeryShare::StatusBlock, m_statusBlockName);
        if (SmtIndexBlock* s = block.status()) s->indexState = CMemeryShare::StateBusy;
    }
    bool wasBusy = true;
    std::uint64_t leastFree = 0;  // the least free memory the allocator held since the last trim
    VerifyRound verify;
    while (!m_statusStop) {
        if (!sleepUnlessStopped(kStatusIntervalMs)) return;
        bool idleNow = false;
        {
            CMemeryShare block(CMemeryShare::StatusBlock, m_statusBlockName);
            SmtIndexBlock* s = block.status();
            if (s) {
                s->docsFound = m_found.load();
                s->docsDone = m_done.load();
            }
            if (idle() && !m_passRunning) {
                if (s) s->indexState = CMemeryShare::StateIdle;
                const std::uint64_t freeNow = heapFree();
                leastFree = std::min(leastFree, freeNow);
                if (wasBusy || workingSet() >= kIdleTrimBytes || freeNow - leastFree >= kIdleFreeTrimBytes) {
                    commitAll();
                    trimWorkingSet();
                    leastFree = heapFree();
                }
                // Every time the indexer falls idle after work, its databases are checked once more, whole.
                if (wasBusy) verify = VerifyRound{true, 0, 0};
                wasBusy = false;
                idleNow = true;
            } else {
                if (s) s->indexState = CMemeryShare::StateBusy;
                wasBusy = true;
            }
            if (workingSet() >= kAlwaysTrimBytes) {
                commitAll();
                if (workingSet() >= kAlwaysTrimBytes) trimWorkingSet();
            }
        }
        if (idleNow) {
            bool ended = false;
            {
                std::lock_guard upkeep(m_upkeepLock);
                const bool pending = upkeepPending() || verify.pending;
                if (upkeepPending()) upkeepWhileIdle();
                verifyIdleStep(verify);
                ended = pending && !upkeepPending() && !verify.pending;
            }
            // The upkeep and the check went through whole databases: what their caches hold goes back once both
            // have ended.
            if (ended) {
                commitAll();
                trimWorkingSet();
                leastFree = heapFree();
            }
        }
        reportDamage();
    }
}

// The databases' upkeep (CDBCtrler::compactStep) step after step, one database after another, for as long as the
// indexer stays idle: each step is short and a new task ends the round within one step, so the pipeline and the
// status block wait for it no longer than that (the status is only published between rounds, and nothing changes
// it while the indexer is idle). Runs in the status thread.
void CIndexer::upkeepWhileIdle() {
    const std::uint64_t writes = m_writes.load();  // a write from now on asks for another round
    for (const auto& [letter, db] : m_dbs) {
        // A database whose step fails (damaged, closed) is tried again after the next write.
        while (db->compactStep() == CDBCtrler::CompactResult::More) {
            if (m_statusStop || !idle() || m_passRunning) return;
        }
    }
    m_upkeptAt = writes;
}

void CIndexer::verifyIdleStep(VerifyRound& round) {
    if (!round.pending) return;
    if (round.db >= m_dbs.size()) {
        round.pending = false;
        return;
    }
    CDBCtrler& db = *std::next(m_dbs.begin(), std::ptrdiff_t(round.db))->second;
    if (db.verifyStep(round.step, &m_statusStop) == CDBCtrler::VerifyResult::More) {
        ++round.step;
    } else {
        // Done, damaged (marked for the next start) or not readable now (checked again at the next round).
        ++round.db;
        round.step = 0;
    }
}

// ---- trimmer (network-drive variant) ----

std::uint64_t CIndexer::workingSet() const {
    return m_trimHooks.workingSetSize ? m_trimHooks.workingSetSize() : kr::workingSetSize();
}

std::uint64_t CIndexer::heapFree() const {
    return m_trimHooks.heapFreeBytes ? m_trimHooks.heapFreeBytes() : platform::heapFreeBytes();
}

void CIndexer::trimWorkingSet() {
    if (m_trimHooks.emptyWorkingSet)
        m_trimHooks.emptyWorkingSet();
    else
        kr::emptyWorkingSet();
}

void CIndexer::trimLoop() {
    for (;;) {
        if (workingSet() >= kAlwaysTrimBytes) trimWorkingSet();
        const bool goOn = m_trimHooks.sleep ? m_trimHooks.sleep(kStatusIntervalMs) && !m_statusStop
                                            : sleepUnlessStopped(kStatusIntervalMs);
        if (!goOn) return;
    }
}

// ---- consistency pass ----

struct CIndexer::PassState {
    bool lock = false;
    QHash<QString, std::shared_ptr<const CIndexRule>> rules;
    QHash<QString, int> states;
    std::array<bool, 26> excluded{};
    std::shared_ptr<CNtfsMft> snapshot;  // which indexed files still exist, read from the volumes' file tables
    std::vector<std::shared_ptr<CDBCtrler>> dbs;
    std::mutex recreatedLock;
    std::vector<QChar> recreated;  // guarded by recreatedLock
    std::atomic<bool> skipped{false};  // a database could not be read: the change is not applied everywhere
    int checkTeam = 1;                 // threads that check one database's documents
};

// Checks every indexed document against the current rules and the file system and queues the state changes:
// documents of disabled extensions, documents no longer matching their rule and documents no longer present are
// marked absent; absent documents that match and exist again are marked present. Byte 12 of the status block is 2
// while it runs and 4 afterwards.
//
// It does its full work only when the setting ExtChanged asks for it: "1" (a change to apply) or "2" (a pass took
// it up and never finished: it crashed or was stopped). It marks the change "2" when it begins and clears it to
// "0" only when it ends with the value still "2"; both steps compare and set in one statement under the config
// lock. So a crash or a stop mid-pass leads to a pass at the next start, and a "1" written while it runs leads
// to another pass.
void CIndexer::updateStat2(bool lock) {
    kr::writeLog(QStringLiteral("updateStat2 begin at %1.").arg(QDateTime::currentDateTime().toString()));
    m_passRunning = true;
    takeVolumeScans();  // an earlier pass's tables are no longer the drives' own
    CMemeryShare block(CMemeryShare::StatusBlock, m_statusBlockName);
    if (SmtIndexBlock* s = block.status()) s->checkState = CMemeryShare::StateBusy;
    // Before anything reads the databases; the status thread reports busy meanwhile, so no idle check runs.
    rebuildDamaged(lock);
    auto finish = [&] {
        {
            CMemeryShare last(CMemeryShare::StatusBlock, m_statusBlockName);
            if (SmtIndexBlock* s = last.status()) s->checkState = CMemeryShare::StateIdle;
        }
        kr::writeLog(QStringLiteral("updateStat2 end."));
        m_passRunning = false;
    };

    if (!claimExtChange()) {
        finish();
        return;
    }

    PassState state;
    state.lock = lock;
    QStringList extensions;
    try {
        kr::getExtList(extensions, true, true);
    } catch (...) {
        extensions.clear();
    }
    kr::writeLog(QStringLiteral("updateStat2 load rule."));
    for (const QString& ext : extensions) {
        CIndexRule rule;
        if (CIndexRule::fromXml(rule, kr::getExtRule(ext))) state.rules.insert(ext, std::make_shared<const CIndexRule>(rule));
        state.states.insert(ext, kr::getExtStat(ext));
    }
    for (const QString& ext : extensions) {
        if (m_statusStop) break;
        if (state.states.value(ext) != kr::ExtDisabled) continue;
        if (lock) {
            std::lock_guard lk(m_mutex);
            removeExtension(ext.mid(1));
        } else {
            removeExtension(ext.mid(1));
        }
    }
    const platform::CDriveTable& drives = platform::CDriveTable::instance();
    for (int i = 0; i < 26; ++i) {
        const auto drive = drives.drive(QChar(u'A' + i));
        state.excluded[i] = !drive || !drive->readable || drive->type == platform::DriveType::Remote;
    }
    // Only drives whose index is large enough get a snapshot (see setSnapshotMinDocs).
    std::array<bool, 26> snapshotWanted{};
    for (const auto& [letter, db] : m_dbs) {
        const int i = letter.unicode() - u'A';
        qint64 docs = 0;
        if (i >= 0 && i < 26 && !state.excluded[size_t(i)] && db->countDocs(docs)) snapshotWanted[size_t(i)] = docs >= m_snapshotMinDocs.load();
    }
    state.snapshot = std::make_shared<CNtfsMft>(m_volumeApi);
    state.snapshot->build([this] { return m_statusStop.load(); },
                          [&](QChar letter) { return snapshotWanted[size_t(letter.unicode() - u'A')]; }, true);
    kr::writeLog(QStringLiteral("updateStat2 update rule stat"));
    for (const auto& [letter, db] : m_dbs) state.dbs.push_back(db);

    // The databases are shared out in contiguous runs over a team of threads, one database per thread at a time.
    const int count = int(state.dbs.size());
    const int team = std::max(1, std::min(CParallelWorkQueue::defaultTeamSize(), count));
    state.checkTeam = std::max(1, CParallelWorkQueue::defaultTeamSize() / team);
    std::vector<std::thread> members;
    for (int t = 1; t < team; ++t)
        members.emplace_back([&, t] { updateStat2Body(state, t * count / team, (t + 1) * count / team); });
    updateStat2Body(state, 0, count / team);
    for (auto& m : members) m.join();
    if (!state.recreated.empty()) {
        std::unique_lock lk(m_mutex, std::defer_lock);
        if (lock) lk.lock();
        for (QChar letter : state.recreated) forgetDrive(letter);
    }

    kr::writeLog(QStringLiteral("updateStat2 wait for empty"));
    // Looked at again after 10 ms, then twice as long each time up to a second: a pipeline that empties at once
    // (a rescan that found nothing to do) is not held for a whole second.
    for (int pauseMs = 10; !m_statusStop; pauseMs = std::min(2 * pauseMs, 1000)) {
        if (idle() && !kr::isProcessRunning(QStringLiteral("KRIHelper.exe"))) break;
        sleepUnlessStopped(pauseMs);
    }
    // A pass cut short by a stop, or that could not read a database, has not applied everything: its mark stays for
    // the next one.
    if (!m_statusStop && !state.skipped) {
        kr::CConfigLockGuard configLock;
        kr::compareAndSetSetting(QString::fromLatin1(kr::kSettingExtChanged),
                                 QString::fromLatin1(kr::kExtChangedApplying), QString::fromLatin1(kr::kExtChangedNone));
    }
    if (!m_statusStop) {
        std::lock_guard lk(m_scansLock);
        m_volumeScans = std::move(state.snapshot);
    }
    finish();
}

std::shared_ptr<CNtfsMft> CIndexer::takeVolumeScans() {
    std::shared_ptr<CNtfsMft> scans;
    std::lock_guard lk(m_scansLock);
    scans.swap(m_volumeScans);
    return scans;
}

bool CIndexer::claimExtChange() {
    const QString key = QString::fromLatin1(kr::kSettingExtChanged);
    const QString applying = QString::fromLatin1(kr::kExtChangedApplying);
    kr::CConfigLockGuard configLock;
    for (;;) {
        QString value;
        if (!kr::getSetting(key, value)) return false;
        if (value != QLatin1String(kr::kExtChangedPending) && value != applying) return false;
        // Fails only when another program changed the value since it was read: look again.
        if (value == applying || kr::compareAndSetSetting(key, value, applying)) return true;
    }
}

// The snapshot's yes is final; a file it does not know (another drive type, made after the snapshot) is looked up.
bool CIndexer::fileExists(const CNtfsMft& snapshot, const QString& path) const {
    std::uint32_t attributes = 0;
    return snapshot.exists(path) || m_volumeApi->fileAttributes(path, &attributes);
}

void CIndexer::updateStat2Body(PassState& state, int first, int last) {
    for (int i = first; i < last && !m_statusStop; ++i) {
        CDBCtrler& db = *state.dbs[size_t(i)];
        QList<kr::DocId> ids;
        QSet<kr::DocId> removedIds;
        QHash<kr::DocId, QString> paths;
        if (!db.loadIds(ids) || !db.loadRemoved(removedIds) || !db.loadPaths(paths)) {
            // A damaged file is built anew (its documents are indexed again by the next enumeration); one that
            // cannot be read for the moment keeps its documents and is checked by a later pass.
            if (!db.isDamaged()) {
                kr::writeLog(QStringLiteral("Index database (%1) cannot be read now; it is checked by a later pass.")
                                 .arg(db.dbPath()));
                state.skipped = true;
                continue;
            }
            db.createDatabase();
            db.openDatabase();
            std::lock_guard lk(state.recreatedLock);
            state.recreated.push_back(db.driveRoot().at(0));
            continue;
        }
        // The documents are checked in slices on a team: each check only reads what was loaded, the snapshot and
        // the time table (which, without `state.lock`, the caller's m_mutex keeps still), and the queue takes
        // tasks from any thread.
        auto check = [&](kr::DocId id) {
            auto p = paths.constFind(id);
            if (p == paths.cend() || p->isEmpty()) return;
            const QString& path = *p;
            const QChar letter = path.at(0);
            if (letter < QLatin1Char('A') || letter > QLatin1Char('Z') || state.excluded[letter.unicode() - u'A'])
                return;
            const QString ext = pathExtension(path);
            if (state.states.value(ext, 0) == kr::ExtDisabled) return;
            auto rule = state.rules.constFind(ext);
            if (rule == state.rules.cend()) return;
            const bool wanted = (*rule)->match(path) && fileExists(*state.snapshot, path);
            const bool absent = removedIds.contains(id);
            if (wanted && absent)
                returnFileLocked(state.lock, path);
            else if (!wanted && !absent)
                removeFileLocked(state.lock, path);
        };
        const int slices = int((ids.size() + kPassSliceDocs - 1) / kPassSliceDocs);
        runStaticTeam(slices, state.checkTeam, [&](int slice) {
            const qsizetype end = std::min<qsizetype>(ids.size(), qsizetype(slice + 1) * kPassSliceDocs);
            for (qsizetype k = qsizetype(slice) * kPassSliceDocs; k < end && !m_statusStop; ++k) check(ids[k]);
        });
        db.flush();
    }
}
