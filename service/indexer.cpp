#include "service/indexer.h"

#include "common/configdb.h"
#include "common/crc64.h"
#include "common/dbctrler.h"
#include "common/docfile.h"
#include "common/indexrule.h"
#include "common/indexschema.h"
#include "common/logsink.h"
#include "common/memeryshare.h"
#include "common/outsidein.h"
#include "common/sysutils.h"
#include "platform/drivetable.h"
#include "platform/paths.h"
#include "platform/volumeapi.h"
#include "service/ntfsmft.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <array>
#include <vector>

namespace {

const QString kStatusBlock = QStringLiteral("Global\\KR_SMT_INDEX");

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

CIndexer::CIndexer(QObject* parent)
    : QObject(parent),
      m_statusBlockName(kStatusBlock),
      m_volumeApi(platform::CVolumeApi::system()),
      m_helperImages{QStringLiteral("KRDHelper.exe"), QStringLiteral("KREHelper.exe"), QStringLiteral("KRDHelper2.exe")} {
    m_helperQueue.setTeamSize(helperTeamSize());
}

int CIndexer::helperTeamSize() {
    const unsigned processors = std::thread::hardware_concurrency();
    return std::max(1, int(processors / 2));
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

qint64 CIndexer::storedTime(kr::DocId crc) const {
    std::lock_guard lk(m_mutex);
    auto it = m_mtimes.constFind(crc);
    return it == m_mtimes.cend() ? -1 : it->mtime;
}

int CIndexer::knownDocuments() const {
    std::lock_guard lk(m_mutex);
    return int(m_mtimes.size());
}

bool CIndexer::initDrives() {
    {
        std::lock_guard lk(m_mutex);
        m_mtimes.clear();
    }
    m_dbs.clear();
    prepareOutsideIn();

    QString indexPath;
    if (!kr::getSetting(QString::fromLatin1(kr::kSettingIndexPath), indexPath) || indexPath.isEmpty())
        indexPath = platform::appDataDir();
    QDir().mkpath(kr::indexdb::nativeIndexFolder(indexPath));

    std::vector<std::shared_ptr<CDBCtrler>> created;
    for (const platform::DriveInfo& drive : platform::CDriveTable::instance().drives()) {
        // A network drive is indexed by KRIHelper in the user's session: the service opens no database for it, so
        // that no index database ever has two writers.
        if (!drive.readable || drive.type == platform::DriveType::Remote) continue;
        const QString letter = drive.letter;
        const QString root = letter + QStringLiteral(":\\");
        const QString dbPath = kr::indexdb::indexFileName(indexPath, drive.letter);
        created.push_back(m_dbFactory ? m_dbFactory(root, dbPath) : std::make_shared<CDBCtrler>(nullptr, root, dbPath));
    }
    for (const auto& db : created) {
        if (!db->init()) continue;
        QHash<kr::DocId, qint64> times;
        if (!db->loadMTimes(times)) {
            times.clear();
            db->createDatabase();
            db->openDatabase();
        }
        const QChar letter = db->driveRoot().at(0);
        {
            std::lock_guard lk(m_mutex);
            for (auto it = times.cbegin(); it != times.cend(); ++it) m_mtimes.insert(it.key(), {it.value(), letter});
        }
        m_dbs[letter] = db;
    }
    return !m_dbs.empty();
}

// ---- producers ----

bool CIndexer::decideLocked(const std::shared_ptr<CDocFile>& doc, IndexTask& task) {
    const kr::DocId crc = doc->crc();
    const QChar drive = driveOf(doc->path());
    auto it = m_mtimes.find(crc);
    if (it == m_mtimes.end()) {
        task = IndexTask{drive, kOpInsert, kTaskWeight, doc, 0, {}, {}};
        m_mtimes.insert(crc, {doc->modTime(), drive});
        ++m_found;
        return true;
    }
    if (it->mtime >= doc->modTime()) {
        ++m_done;
        return false;
    }
    task = IndexTask{drive, kOpUpdate, kTaskWeight, doc, 0, {}, {}};
    kr::writeLog(QStringLiteral("UPDATE: File (%1), old time (%2) --> new time (%3).")
                     .arg(doc->path())
                     .arg(it->mtime)
                     .arg(doc->modTime()));
    it->mtime = doc->modTime();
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
    if (!doc || doc->modTime() > futureLimit()) return true;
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
            m_mtimes.insert(kr::documentId(newPath), {mtime, driveOf(newPath)});
            kr::writeLog(QStringLiteral("RENAME: File (%1) to (%2).").arg(oldPath, newPath));
        }
    }
    if (queue) queueExtraction(extraction);
    return true;
}

// ---- queue callbacks ----

bool CIndexer::extract(IndexTask& task, bool byHelper) {
    task.doc->extractText();
    // Split the words here, on the extraction team, rather than on the one writer thread.
    task.doc->prepareIndexText(CDBCtrler::kMaxUnindexedTextLength + 1);
    const qsizetype length = task.doc->textLength();
    task.weight = std::uint32_t(1.5 * double(length));
    m_writeQueue.push(task, true);
    ++m_extracted;
    if (task.weight < 2) {
        kr::writeLog(byHelper ? QStringLiteral("SKIP: File(%1) too short text(%2).").arg(task.doc->path()).arg(length)
                              : QStringLiteral("SKIP: File (%1) texts length (%2).").arg(task.doc->path()).arg(length));
    }
    return true;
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

// ---- life cycle ----

void CIndexer::start() {
    if (m_started || m_stopping) return;
    m_started = true;
    m_statusStop = false;
    m_statusThread = std::thread([this] { statusLoop(); });
    m_writeQueue.start(&CIndexer::writeDb, this);
    m_localQueue.start(&CIndexer::extractInProcess, this);
    m_helperQueue.start(&CIndexer::extractByHelper, this);
    updateStat2(true);
}

void CIndexer::requestStop() {
    m_stopping = true;
    {
        std::lock_guard lk(m_sleepLock);
        m_statusStop = true;
    }
    m_sleepCond.notify_all();
    m_localQueue.requestStop();
    m_helperQueue.requestStop();
    m_writeQueue.requestStop();
}

void CIndexer::stop() {
    if (m_stopped) return;
    m_stopped = true;
    // Every flag first: no worker takes a new task, no pass or wait goes on, no producer waits for room.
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
    m_writeQueue.waitStopped(-1);
    if (m_statusThread.joinable()) m_statusThread.join();
    for (const auto& [letter, db] : m_dbs) db->flush();
}

void CIndexer::reset() {
    std::lock_guard lk(m_mutex);
    forgetDropped(m_helperQueue.clear());
    forgetDropped(m_localQueue.clear());
    forgetDropped(m_writeQueue.clear());
    updateStat2(false);
}

void CIndexer::forgetDropped(const std::deque<IndexTask>& dropped) {
    for (const IndexTask& task : dropped) {
        if ((task.op != kOpInsert && task.op != kOpUpdate) || !task.doc) continue;
        auto it = m_mtimes.find(task.doc->crc());
        if (it == m_mtimes.end()) continue;
        if (task.op == kOpInsert)
            m_mtimes.erase(it);  // never written: the next report is an insert again
        else
            it->mtime = task.doc->modTime() - 1;  // its row holds the older text: the next report is an update
    }
}

void CIndexer::forgetDrive(QChar letter) {
    for (auto it = m_mtimes.begin(); it != m_mtimes.end();) {
        if (it->drive == letter)
            it = m_mtimes.erase(it);
        else
            ++it;
    }
}

void CIndexer::commitAll() {
    for (const auto& [letter, db] : m_dbs) db->trimMemory();
}

bool CIndexer::queuesEmpty() const {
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
            if (queuesEmpty() && !m_passRunning) {
                if (s) s->indexState = CMemeryShare::StateIdle;
                if (wasBusy || kr::workingSetSize() >= kIdleTrimBytes) {
                    commitAll();
                    kr::emptyWorkingSet();
                }
                wasBusy = false;
                idleNow = true;
            } else {
                if (s) s->indexState = CMemeryShare::StateBusy;
                wasBusy = true;
            }
            if (kr::workingSetSize() >= kAlwaysTrimBytes) {
                commitAll();
                if (kr::workingSetSize() >= kAlwaysTrimBytes) kr::emptyWorkingSet();
            }
        }
        if (idleNow && upkeepPending()) upkeepWhileIdle();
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
            if (m_statusStop || !queuesEmpty() || m_passRunning) return;
        }
    }
    m_upkeptAt = writes;
}

// ---- consistency pass ----

struct CIndexer::PassState {
    bool lock = false;
    QHash<QString, std::shared_ptr<const CIndexRule>> rules;
    QHash<QString, int> states;
    std::array<bool, 26> excluded{};
    std::unique_ptr<CNtfsMft> snapshot;  // which indexed files still exist, read from the volumes' file tables
    std::vector<std::shared_ptr<CDBCtrler>> dbs;
    std::mutex recreatedLock;
    std::vector<QChar> recreated;  // guarded by recreatedLock
};

// Checks every indexed document against the current rules and the file system and queues the state changes:
// documents of disabled extensions, documents no longer matching their rule and documents no longer present are
// marked absent; absent documents that match and exist again are marked present. Does its full work only when
// the setting ExtChanged is "1", which it resets at once, so that a change made while it runs asks for the next
// pass. Byte 12 of the status block is 2 while it runs and 4 afterwards.
void CIndexer::updateStat2(bool lock) {
    kr::writeLog(QStringLiteral("updateStat2 begin at %1.").arg(QDateTime::currentDateTime().toString()));
    m_passRunning = true;
    CMemeryShare block(CMemeryShare::StatusBlock, m_statusBlockName);
    if (SmtIndexBlock* s = block.status()) s->checkState = CMemeryShare::StateBusy;
    auto finish = [&] {
        {
            CMemeryShare last(CMemeryShare::StatusBlock, m_statusBlockName);
            if (SmtIndexBlock* s = last.status()) s->checkState = CMemeryShare::StateIdle;
        }
        kr::writeLog(QStringLiteral("updateStat2 end."));
        m_passRunning = false;
    };

    const QString extChangedKey = QString::fromLatin1(kr::kSettingExtChanged);
    QString extChanged;
    if (!kr::getSetting(extChangedKey, extChanged) || extChanged.toInt() != 1) {
        finish();
        return;
    }
    kr::setSetting(extChangedKey, QStringLiteral("0"));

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
    state.snapshot = std::make_unique<CNtfsMft>(m_volumeApi);
    state.snapshot->build([this] { return m_statusStop.load(); });
    kr::writeLog(QStringLiteral("updateStat2 update rule stat"));
    for (const auto& [letter, db] : m_dbs) state.dbs.push_back(db);

    // The databases are shared out in contiguous runs over a team of threads, one database per thread at a time.
    const int count = int(state.dbs.size());
    const int team = std::max(1, std::min(CParallelWorkQueue::defaultTeamSize(), count));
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
    while (!m_statusStop) {
        if (queuesEmpty() && !kr::isProcessRunning(QStringLiteral("KRIHelper.exe"))) break;
        sleepUnlessStopped(1000);
    }
    // A pass cut short by a stop has not applied everything: the next one must run in full.
    if (m_statusStop) kr::setSetting(extChangedKey, QStringLiteral("1"));
    finish();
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
        bool recreated = false;
        auto recreate = [&] {
            db.createDatabase();
            db.openDatabase();
            recreated = true;
        };
        if (!db.loadIds(ids)) {
            ids.clear();
            recreate();
        }
        if (!db.loadRemoved(removedIds)) {
            removedIds.clear();
            recreate();
        }
        if (!db.loadPaths(paths)) {
            paths.clear();
            recreate();
        }
        if (recreated) {
            std::lock_guard lk(state.recreatedLock);
            state.recreated.push_back(db.driveRoot().at(0));
        }
        for (kr::DocId id : ids) {
            if (m_statusStop) break;
            auto p = paths.constFind(id);
            if (p == paths.cend() || p->isEmpty()) continue;
            const QString& path = *p;
            const QChar letter = path.at(0);
            if (letter < QLatin1Char('A') || letter > QLatin1Char('Z') || state.excluded[letter.unicode() - u'A'])
                continue;
            const QString ext = pathExtension(path);
            if (state.states.value(ext, 0) == kr::ExtDisabled) continue;
            auto rule = state.rules.constFind(ext);
            if (rule == state.rules.cend()) continue;
            const bool wanted = (*rule)->match(path) && fileExists(*state.snapshot, path);
            const bool absent = removedIds.contains(id);
            if (wanted && absent)
                returnFileLocked(state.lock, path);
            else if (!wanted && !absent)
                removeFileLocked(state.lock, path);
        }
        db.flush();
    }
}
