#include "common/db/dbctrler.h"

#include "common/buildinfo.h"
#include "common/db/crc64.h"
#include "common/db/dbkey.h"
#include "common/db/indexschema.h"
#include "common/db/krtmodule.h"
#include "common/db/lz4sqlfunctions.h"
#include "common/documents/docfile.h"
#include "common/ganalytics.h"
#include "common/log.h"
#include "common/settings/configdb.h"
#include "platform/paths.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <optional>

namespace idx = kr::indexdb;

namespace {

constexpr int kProbeExtraSteps = 500;

// Seams to the log, the settings database and the usage analytics of the process.
void logLine(const QString& line) { krLog(line); }
// The damage flag: "1" damaged, "0" healthy; a missing key counts as healthy, as does text that is no number.
bool readDamageFlag(const QString& key) {
    QString value = QStringLiteral("0");
    kr::getSetting(key, value);
    return value.toShort() != 0;
}
void storeDamageFlag(const QString& key, bool damaged) {
    if (!kr::setSetting(key, QString::number(damaged ? 1 : 0)))
        logLine(QStringLiteral("Index database (%1): the damage flag cannot be stored.").arg(key));
}
// One "Notice"/"Index" usage event per database at start. The client is kept until its hit has left (or for at
// most 10 s), without holding up the start; with no collector host configured nothing is sent.
void sendIndexNotice(const char* label) {
    QObject* app = QCoreApplication::instance();
    QObject* parent = app && app->thread() == QThread::currentThread() ? app : nullptr;
    auto* client = new GAnalytics(parent, QLatin1String(kr::kAnalyticsTrackingId));
    // Made in the indexer's thread the client cannot have the application as parent; it still names the product.
    client->setApplication(QCoreApplication::applicationName(), QCoreApplication::applicationVersion());
    client->sendEvent(QStringLiteral("Notice"), QStringLiteral("Index"), QLatin1String(label));
    auto* poll = new QTimer(client);
    QObject::connect(poll, &QTimer::timeout, client, [client, deadline = QDeadlineTimer(10000)] {
        if (client->isIdle() || deadline.hasExpired()) client->deleteLater();
    });
    poll->start(100);
}

int primaryCode(int code) { return code == CppSQLite3Exception::kLayerError ? code : (code & 0xFF); }

// Errors that mean the file itself is unusable and must be built anew, as opposed to one that is only busy,
// locked or unreadable for the moment: corruption, not a database (a wrong key included), and SQL errors,
// which on these fixed statements mean a missing or broken schema.
bool isDamageCode(int code) {
    const int primary = primaryCode(code);
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_ERROR;
}

void openIndexConnection(CppSQLite3DB& db, const QString& file) {
    db.open(file.toUtf8(), false, kr::indexDatabaseKey());
    db.setJournalMode(CppSQLite3DB::kPresetIndex);
}

}  // namespace

CDBCtrler::CDBCtrler(QObject* parent, const QString& driveRoot, const QString& dbPath)
    : QObject(parent), m_driveRoot(driveRoot), m_dbPath(dbPath) {
    m_commitTimer = new QTimer(this);
    connect(this, &CDBCtrler::msgCommit, this, &CDBCtrler::onCommit, Qt::QueuedConnection);
    connect(m_commitTimer, &QTimer::timeout, this, &CDBCtrler::onCommit);
    // Controllers of different drives get different periods so that their commits spread out.
    m_commitTimer->start((5 + QRandomGenerator::global()->bounded(5)) * 1000);
}

CDBCtrler::~CDBCtrler() {
    std::lock_guard lock(m_dbMutex);
    if (!m_db.isOpen()) return;
    commit();
    if (sqlite3* handle = m_db.handle()) sqlite3_db_release_memory(handle);
    closeLocked();
}

// ---------------------------------------------------------------------------------------------------------------
// Start-up, health and re-creation

bool CDBCtrler::init() {
    const Health health = probeHealth();
    // A file that cannot be read now is left as it is: it is not known to be damaged.
    m_damaged = health != Health::Good && health != Health::Unavailable;
    bool opened = false;
    {
        std::lock_guard lock(m_dbMutex);
        Outcome open = Outcome::Damaged;
        if (health == Health::Good) open = openDatabaseLocked();
        if (health == Health::Unavailable) {
            logLine(QStringLiteral("Index database (%1) cannot be read now; it is left as it is.").arg(m_dbPath));
        } else if (open == Outcome::Damaged) {
            if (health == Health::Damaged || health == Health::Good)
                logLine(QStringLiteral("Index database (%1) is damaged; it is created anew.").arg(m_dbPath));
            if (createDatabaseLocked() == Outcome::Done) open = openDatabaseLocked();
        }
        opened = open == Outcome::Done;
    }
    m_opened = opened;

    QCoreApplication::setOrganizationName(QStringLiteral("TALVEN"));
    QCoreApplication::setApplicationName(QStringLiteral("Koriva Searcher"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kr::versionText()));
    sendNotice();
    return opened;
}

bool CDBCtrler::checkHealth() { return probeHealth() == Health::Good; }

CDBCtrler::Health CDBCtrler::probeHealth() {
    const QString file = nativeFile();
    if (!QFileInfo::exists(file)) return Health::Missing;
    if (readDamageFlag(m_dbPath)) return Health::Damaged;
    try {
        CppSQLite3DB probe;
        openIndexConnection(probe, file);
        CppSQLite3Query q = probe.execQuery(idx::sqlText(idx::kSqlHealthProbe).constData());
        for (int step = 0; step < kProbeExtraSteps && !q.atEnd(); ++step) q.advance();
        q.finalize();
        probe.close();
        return Health::Good;
    } catch (const CppSQLite3Exception& e) {
        logLine(QStringLiteral("Index database (%1) check failed: %2").arg(m_dbPath, QString::fromUtf8(e.message())));
        return isDamageCode(e.code()) ? Health::Damaged : Health::Unavailable;
    }
}

bool CDBCtrler::createDatabase() {
    std::lock_guard lock(m_dbMutex);
    return createDatabaseLocked() == Outcome::Done;
}

CDBCtrler::Outcome CDBCtrler::createDatabaseLocked() {
    closeLocked();
    // A -wal or -shm file left from the old database would be replayed into the new one.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const QString file = nativeFile(suffix);
        if (QFileInfo::exists(file) && !QFile::remove(file)) {
            logLine(QStringLiteral("Index database (%1) cannot be deleted: %2").arg(m_dbPath, file));
            return Outcome::Failed;
        }
    }
    try {
        CppSQLite3DB db;
        openIndexConnection(db, nativeFile());
        db.execDML(idx::kSqlAutoVacuum);
        idx::createSchema(db);
        db.close();
        return Outcome::Done;
    } catch (const CppSQLite3Exception& e) {
        return noteError(e, "create") ? Outcome::Damaged : Outcome::Failed;
    }
}

bool CDBCtrler::openDatabase() {
    std::lock_guard lock(m_dbMutex);
    return openDatabaseLocked() == Outcome::Done;
}

CDBCtrler::Outcome CDBCtrler::openDatabaseLocked() {
    closeLocked();
    try {
        openIndexConnection(m_db, nativeFile());
        m_db.execDML(idx::kSqlReadUncommitted);
        m_db.execDML(idx::kSqlWriterCache);
        m_db.execDML(idx::kSqlWriterSecureDelete);
        // The abort point of writes (abortWrites): SQLite asks every thousand steps whether to go on.
        sqlite3_progress_handler(
            m_db.handle(), 1000,
            [](void* self) {
                auto* c = static_cast<CDBCtrler*>(self);
                return c->m_inWrite.load() && c->m_abortWrites.load() ? 1 : 0;
            },
            this);
        auto prepare = [this](const char* encoded) { return m_db.compileStatement(idx::sqlText(encoded).constData()); };
        m_updateText = prepare(idx::kSqlUpdateText);
        m_insertText = prepare(idx::kSqlInsertText);
        m_deleteFile = prepare(idx::kSqlDeleteFile);
        m_markRemoved = prepare(idx::kSqlMarkRemoved);
        m_markPresent = prepare(idx::kSqlMarkPresent);
        m_updateMtime = prepare(idx::kSqlUpdateMtime);
        m_insertFile = prepare(idx::kSqlInsertFile);
        m_deleteText = m_db.compileStatement(idx::kSqlDeleteText);
        m_savepoint = m_db.compileStatement(idx::kSqlDocSavepoint);
        m_release = m_db.compileStatement(idx::kSqlDocRelease);
        m_rollback = m_db.compileStatement(idx::kSqlDocRollback);
        m_db.execDML(idx::kSqlBegin);
        m_pendingWrites = 0;
    } catch (const CppSQLite3Exception& e) {
        const bool corrupt = noteError(e, "open");
        closeLocked();
        // A file that opened but is not a database, or lacks its schema, is as damaged as a corrupt one.
        return corrupt || isDamageCode(e.code()) ? Outcome::Damaged : Outcome::Failed;
    }
    m_damaged = false;
    saveDamageFlag();
    return Outcome::Done;
}

void CDBCtrler::closeLocked() {
    // The database is given up: the batch is not written any more, and its documents are lost like the
    // transaction's.
    for (const BatchedDoc& b : m_batch) m_uncommitted.append({b.doc->crc(), b.doc->modTime(), b.update});
    m_batch.clear();
    m_batchBytes = 0;
    for (CppSQLite3Statement* st : {&m_insertText, &m_updateText, &m_insertFile, &m_updateMtime, &m_markRemoved,
                                    &m_markPresent, &m_deleteFile, &m_deleteText, &m_savepoint, &m_release,
                                    &m_rollback}) {
        try {
            st->finalize();
        } catch (const CppSQLite3Exception&) {
        }
        *st = CppSQLite3Statement();
    }
    try {
        m_db.close();
    } catch (const CppSQLite3Exception& e) {
        noteError(e, "close");
    }
    m_pendingWrites = 0;
    // Closing ends the open transaction: what it held is gone.
    reportLost(m_uncommitted);
    m_uncommitted.clear();
}

// ---------------------------------------------------------------------------------------------------------------
// Writers

bool CDBCtrler::insertDoc(const CDocFile& doc) { return writeDoc(doc, false); }

bool CDBCtrler::updateDoc(const CDocFile& doc) { return writeDoc(doc, true); }

bool CDBCtrler::insertDoc(const std::shared_ptr<const CDocFile>& doc) { return batchDoc(doc, false); }

bool CDBCtrler::updateDoc(const std::shared_ptr<const CDocFile>& doc) { return batchDoc(doc, true); }

bool CDBCtrler::writeDoc(const CDocFile& doc, bool update) {
    if (m_damaged) return true;
    if (!m_dbMutex.try_lock()) return false;
    const LostWrite self{doc.crc(), doc.modTime(), update};
    QList<LostWrite> lost;
    bool askCommit = false;
    if (!m_db.isOpen()) {
        lost.append(self);
    } else {
        flushBatchLocked(lost);
        if (writeSavepointLocked(doc, update, lost)) {
            askCommit = m_pendingWrites >= kCommitBatch;
            ++m_pendingWrites;
        }
    }
    reportLost(lost);
    m_dbMutex.unlock();
    if (askCommit) emitCommit();
    return true;
}

bool CDBCtrler::batchDoc(const std::shared_ptr<const CDocFile>& doc, bool update) {
    if (m_damaged) return true;
    if (!m_dbMutex.try_lock()) return false;
    bool askCommit = false;
    QList<LostWrite> lost;
    if (!m_db.isOpen()) {
        lost.append({doc->crc(), doc->modTime(), update});
    } else {
        m_batch.push_back({doc, update});
        m_batchBytes += doc->hasIndexText() ? std::size_t(doc->indexUtf8().size()) : std::size_t(doc->textLength()) * 2;
        if (m_batch.size() >= kBatchDocs || m_batchBytes >= kBatchBytes) flushBatchLocked(lost);
        askCommit = m_pendingWrites >= kCommitBatch;
        ++m_pendingWrites;
    }
    reportLost(lost);
    m_dbMutex.unlock();
    if (askCommit) emitCommit();
    return true;
}

void CDBCtrler::emitCommit() {
    std::lock_guard signalLock(m_signalMutex);
    emit msgCommit();
}

void CDBCtrler::flushBatchLocked() {
    QList<LostWrite> lost;
    flushBatchLocked(lost);
    reportLost(lost);
}

void CDBCtrler::flushBatchLocked(QList<LostWrite>& lost) {
    if (m_batch.empty()) return;
    std::vector<BatchedDoc> batch;
    batch.swap(m_batch);
    m_batchBytes = 0;
    // FTS keeps the words of a transaction in memory as long as the identifiers come in ascending order and writes
    // them out as a new segment whenever one comes lower: sorted, a batch makes one segment instead of one every
    // few documents. Writes of one document keep their order.
    std::stable_sort(batch.begin(), batch.end(),
                     [](const BatchedDoc& a, const BatchedDoc& b) { return a.doc->crc() < b.doc->crc(); });
    if (m_db.isOpen()) {
        // The whole batch in one savepoint: FTS writes out its words held in memory at every savepoint, so a
        // savepoint per document would make a segment per document again.
        ensureTransactionLocked();
        try {
            inSavepointLocked([&] {
                for (const BatchedDoc& b : batch) writeRowsLocked(*b.doc, b.update);
            });
            for (const BatchedDoc& b : batch) m_uncommitted.append({b.doc->crc(), b.doc->modTime(), b.update});
            return;
        } catch (const CppSQLite3Exception&) {
            // Nothing of the batch stays: its documents are written one by one below, so that only what fails is
            // lost. When SQLite has ended the transaction, the writes before the batch are lost as well.
            takeLostTransactionLocked(lost);
        }
    }
    for (const BatchedDoc& b : batch) {
        if (!m_db.isOpen()) {
            lost.append({b.doc->crc(), b.doc->modTime(), b.update});
            continue;
        }
        (void)writeSavepointLocked(*b.doc, b.update, lost);
    }
}

void CDBCtrler::inSavepointLocked(const std::function<void()>& writes) {
    m_savepoint.execDML();
    try {
        // The abort points of abortWrites: between SQLite's steps, and between the tokens of the text.
        m_inWrite = true;
        kr::setTokenizerAbortFlag(&m_abortWrites);
        writes();
        kr::setTokenizerAbortFlag(nullptr);
        m_inWrite = false;
        m_release.execDML();
    } catch (const CppSQLite3Exception&) {
        kr::setTokenizerAbortFlag(nullptr);
        m_inWrite = false;
        // Nothing of it stays; a transaction SQLite has already ended has no savepoint left.
        try {
            m_rollback.execDML();
            m_release.execDML();
        } catch (const CppSQLite3Exception&) {
        }
        throw;
    }
}

bool CDBCtrler::writeSavepointLocked(const CDocFile& doc, bool update, QList<LostWrite>& lost) {
    const LostWrite self{doc.crc(), doc.modTime(), update};
    ensureTransactionLocked();
    try {
        inSavepointLocked([&] { writeRowsLocked(doc, update); });
        m_uncommitted.append(self);
        return true;
    } catch (const CppSQLite3Exception& e) {
        noteError(e, update ? "update" : "insert");
        lost.append(self);
        takeLostTransactionLocked(lost);
        return false;
    }
}

void CDBCtrler::writeRowsLocked(const CDocFile& doc, bool update) {
    const kr::DocId id = doc.crc();
    auto insertFile = [&] {
        m_insertFile.bindInt64(1, id);
        m_insertFile.bindInt64(2, doc.modTime());
        m_insertFile.bindText(3, doc.path());
        m_insertFile.execDML();
    };
    // The files row: an insert finding the row there (a folder moved under the document, or a write the indexer
    // forgot) sets its time; an update finding none adds it.
    bool haveRow = false;
    if (!update) {
        try {
            insertFile();
            haveRow = true;
        } catch (const CppSQLite3Exception& e) {
            if (primaryCode(e.code()) != SQLITE_CONSTRAINT) throw;
        }
    }
    if (!haveRow) {
        m_updateMtime.bindInt64(1, doc.modTime());
        m_updateMtime.bindInt64(2, id);
        if (m_updateMtime.execDML() == 0) insertFile();
    }
    // The full-text row follows the text: a document first stored without text gets one, and one whose text became
    // too short loses it, so that searches find what the file now holds. A text row left without its files row by
    // an earlier build is taken over. A document that could not be read keeps the text stored for it.
    if (doc.wasUnreadable()) return;
    if (doc.textLength() > kMaxUnindexedTextLength) {
        // A text the extraction team has prepared comes with its tokens and its compressed value: krt replays the
        // tokens and lz4c hands out the value instead of splitting and compressing the text on this (the only
        // writing) thread.
        const bool prepared = doc.hasIndexText();
        const QByteArray text = prepared ? doc.indexUtf8() : doc.text().toUtf8();
        std::optional<kr::CKrtReplayScope> replay;
        std::optional<kr::CLz4PreparedScope> packed;
        if (prepared) replay.emplace(text, doc.indexTokens());
        // lz4c receives the bound bytes, which bindTextNoCopy ends with the text's NUL.
        if (prepared && !doc.indexContent().isNull()) packed.emplace(text.constData(), text.size() + 1, doc.indexContent());
        m_updateText.bindTextNoCopy(1, text);
        m_updateText.bindInt64(2, id);
        if (m_updateText.execDML() == 0) {
            m_insertText.bindInt64(1, id);
            m_insertText.bindText(2, doc.extension());
            m_insertText.bindTextNoCopy(3, text);
            m_insertText.execDML();
        }
    } else {
        m_deleteText.bindInt64(1, id);
        m_deleteText.execDML();
    }
}

void CDBCtrler::takeLostTransactionLocked(QList<LostWrite>& lost) {
    if (!m_db.isOpen() || sqlite3_get_autocommit(m_db.handle()) == 0) return;
    if (m_pendingWrites != 0)
        logLine(QStringLiteral("Index database (%1): %2 writes were rolled back and are lost.")
                    .arg(m_dbPath, QString::number(m_pendingWrites)));
    lost += m_uncommitted;
    m_uncommitted.clear();
    m_pendingWrites = 0;
    ensureTransactionLocked();
}

void CDBCtrler::setLostWritesSink(LostWritesSink sink) {
    std::lock_guard lock(m_sinkMutex);
    m_lostSink = std::move(sink);
}

void CDBCtrler::reportLost(const QList<LostWrite>& lost) {
    if (lost.isEmpty()) return;
    LostWritesSink sink;
    {
        std::lock_guard lock(m_sinkMutex);
        sink = m_lostSink;
    }
    if (sink) sink(lost);
}

bool CDBCtrler::deleteDoc(kr::DocId id) { return writeId(m_deleteFile, id, "delete"); }

bool CDBCtrler::setRemoved(kr::DocId id) { return writeId(m_markRemoved, id, "mark removed"); }

bool CDBCtrler::setPresent(kr::DocId id) { return writeId(m_markPresent, id, "mark present"); }

bool CDBCtrler::writeId(CppSQLite3Statement& statement, kr::DocId id, const char* what) {
    if (m_damaged) return true;
    if (!m_dbMutex.try_lock()) return false;
    if (m_db.isOpen()) {
        flushBatchLocked();
        ensureTransactionLocked();
        try {
            statement.bindInt64(1, id);
            statement.execDML();
            ++m_pendingWrites;
        } catch (const CppSQLite3Exception& e) {
            noteError(e, what);
            QList<LostWrite> lost;
            takeLostTransactionLocked(lost);
            reportLost(lost);
        }
    }
    m_dbMutex.unlock();
    return true;
}

bool CDBCtrler::removeExtension(const QString& extension) {
    if (m_damaged) return true;
    if (extension.contains(QLatin1Char('"')) || extension.contains(QLatin1Char('*')) ||
        extension.contains(QLatin1Char('^'))) {
        // It would change the phrase ("zz\" OR \"txt" hides every .txt document): no document has such an
        // extension in the index anyway.
        logLine(QStringLiteral("Index database (%1): the extension (%2) is not removed: it holds full-text syntax.")
                    .arg(m_dbPath, extension));
        return true;
    }
    std::lock_guard lock(m_dbMutex);
    if (!m_db.isOpen()) return true;
    commit();
    try {
        CppSQLite3Statement remove = m_db.compileStatement(idx::sqlText(idx::kSqlRemoveExtension).constData());
        remove.bindText(1, QLatin1Char('"') + extension + QLatin1Char('"'));
        remove.execDML();
        ++m_pendingWrites;
    } catch (const CppSQLite3Exception& e) {
        noteError(e, "remove extension");
        QList<LostWrite> lost;
        takeLostTransactionLocked(lost);
        reportLost(lost);
    }
    commit();
    return true;
}

bool CDBCtrler::renamePath(const QString& oldPath, const QString& newPath) {
    if (m_damaged) return true;
    std::lock_guard lock(m_dbMutex);
    if (!m_db.isOpen()) return true;
    commit();
    // A folder may be named with or without its trailing separator, on either side.
    auto withoutSeparator = [](QString path) {
        while (path.size() > 3 && path.endsWith(QLatin1Char('\\'))) path.chop(1);
        return path;
    };
    const QString from = withoutSeparator(oldPath), to = withoutSeparator(newPath);
    if (from.isEmpty() || from == to) return true;
    // The LIKE query finds a superset (its pattern is case-insensitive and the path may hold _ or %); only the item
    // itself and what lies below it are taken.
    const QString below = from.endsWith(QLatin1Char('\\')) ? from : from + QLatin1Char('\\');
    const QString belowTarget = to.endsWith(QLatin1Char('\\')) ? to : to + QLatin1Char('\\');
    try {
        QList<QPair<qint64, QString>> moves;
        {
            CppSQLite3Query q =
                m_db.execQuery(QString::fromLatin1(idx::kSqlRenameCandidates).arg(idx::sqlQuoted(from)));
            for (; !q.atEnd(); q.advance()) {
                const QString path = q.stringValue(1);
                if (path == from)
                    moves.append({q.int64Value(0), to});
                else if (path.startsWith(below))
                    moves.append({q.int64Value(0), belowTarget + path.mid(below.size())});
            }
        }
        const QString renameFile = idx::sqlString(idx::kSqlRenameFile);
        const QString renameIds[] = {idx::sqlString(idx::kSqlRenameText), idx::sqlString(idx::kSqlRenameContent),
                                     idx::sqlString(idx::kSqlRenameDocsize)};
        for (const auto& [oldId, path] : moves) {
            const qint64 newId = kr::documentId(path);
            if (newId == oldId) continue;
            const QString oldText = QString::number(oldId), newText = QString::number(newId);
            // A document already stored under the new path is replaced by the moved one.
            m_deleteFile.bindInt64(1, newId);
            m_deleteFile.execDML();
            m_deleteText.bindInt64(1, newId);
            m_deleteText.execDML();
            m_db.execDML(renameFile.arg(newText, idx::sqlQuoted(path), oldText));
            for (const QString& sql : renameIds) m_db.execDML(sql.arg(newText, oldText));
        }
        ++m_pendingWrites;
    } catch (const CppSQLite3Exception& e) {
        noteError(e, "rename");
        QList<LostWrite> lost;
        takeLostTransactionLocked(lost);
        reportLost(lost);
    }
    commit();
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Commits

void CDBCtrler::commit() {
    flushBatchLocked();
    if (m_pendingWrites == 0 || !m_db.isOpen()) return;
    m_compaction = Compaction::Merge;  // the writes may leave segments to merge and pages to give back
    try {
        m_db.execDML(idx::kSqlCommit);
        m_pendingWrites = 0;
        m_uncommitted.clear();
    } catch (const CppSQLite3Exception& e) {
        noteError(e, "commit");
        // Rolled back: the writes are lost and the next transaction begins; still open: the next commit tries again.
        QList<LostWrite> lost;
        takeLostTransactionLocked(lost);
        reportLost(lost);
        return;
    }
    ensureTransactionLocked();
}

void CDBCtrler::ensureTransactionLocked() {
    if (!m_db.isOpen() || sqlite3_get_autocommit(m_db.handle()) == 0) return;
    try {
        m_db.execDML(idx::kSqlBegin);
    } catch (const CppSQLite3Exception& e) {
        noteError(e, "begin");
    }
}

void CDBCtrler::onCommit() {
    // Qt hands the queued call over through locks of its own that a thread sanitizer cannot see; waiting here for
    // the emitting thread to leave the emit makes the hand-over visible (it is never held for longer).
    { std::lock_guard signalLock(m_signalMutex); }
    if (!m_dbMutex.try_lock()) return;
    commit();
    m_dbMutex.unlock();
}

CDBCtrler::CompactResult CDBCtrler::compactStep() {
    if (m_damaged) return CompactResult::Failed;
    std::lock_guard lock(m_dbMutex);
    if (!m_db.isOpen()) return CompactResult::Failed;
    commit();  // the step's own commit must carry nothing but the step
    if (m_compaction == Compaction::Done) return CompactResult::Done;
    try {
        if (m_compaction == Compaction::Merge) {
            // FTS tells that work is left by changing rows: fewer than two changes mean nothing was left to merge.
            const int before = sqlite3_total_changes(m_db.handle());
            m_db.execDML(QStringLiteral("INSERT INTO files_dic(files_dic) VALUES('merge=%1,2');").arg(kMergeBlocks));
            if (sqlite3_total_changes(m_db.handle()) - before < 2) m_compaction = Compaction::Vacuum;
        } else {
            // A database made before auto-vacuum (mode 0) keeps its free pages for later writes.
            if (m_db.execQuery("PRAGMA auto_vacuum;").int64Value(0) == 0 ||
                m_db.execQuery("PRAGMA freelist_count;").int64Value(0) == 0) {
                m_compaction = Compaction::Done;
            } else {
                m_db.execDML(QStringLiteral("PRAGMA incremental_vacuum(%1);").arg(kVacuumPages));
            }
        }
        m_db.execDML(idx::kSqlCommit);
    } catch (const CppSQLite3Exception& e) {
        noteError(e, "compact");
        ensureTransactionLocked();
        return CompactResult::Failed;
    }
    ensureTransactionLocked();
    return m_compaction == Compaction::Done ? CompactResult::Done : CompactResult::More;
}

CDBCtrler::VerifyResult CDBCtrler::verifyStep(int step, const std::atomic<bool>* cancel) {
    if (m_damaged) return VerifyResult::Damaged;
    try {
        CppSQLite3DB db;
        db.open(QFile::encodeName(nativeFile()), true, kr::indexDatabaseKey());
        db.setJournalMode(CppSQLite3DB::kPresetIndex);
        if (cancel) {
            sqlite3_progress_handler(
                db.handle(), 1000, [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; },
                const_cast<std::atomic<bool>*>(cancel));
        }
        QString table;
        {
            CppSQLite3Query q = db.execQuery("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;");
            for (int i = 0; !q.atEnd() && i < step; ++i) q.advance();
            if (q.atEnd()) return VerifyResult::Done;
            table = q.stringValue(0);
        }
        CppSQLite3Query check = db.execQuery(QStringLiteral("PRAGMA quick_check('%1');").arg(idx::sqlQuoted(table)));
        const QString verdict = check.atEnd() ? QString() : check.stringValue(0);
        check.finalize();
        if (verdict == QLatin1String("ok")) return VerifyResult::More;
        logLine(QStringLiteral("Index database (%1) is damaged in %2: %3; it is created anew at the next start.")
                    .arg(m_dbPath, table, verdict));
    } catch (const CppSQLite3Exception& e) {
        const int primary = primaryCode(e.code());
        if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB) {
            if (primary != SQLITE_INTERRUPT) logLine(QStringLiteral("Index database (%1) check could not run: %2")
                                                         .arg(m_dbPath, QString::fromUtf8(e.message())));
            return VerifyResult::Failed;
        }
        logLine(QStringLiteral("Index database (%1) is damaged: %2; it is created anew at the next start.")
                    .arg(m_dbPath, QString::fromUtf8(e.message())));
    }
    m_damaged = true;
    saveDamageFlag();
    return VerifyResult::Damaged;
}

void CDBCtrler::flush() {
    std::lock_guard lock(m_dbMutex);
    commit();
}

bool CDBCtrler::trimMemory(bool wait) {
    std::unique_lock lock(m_dbMutex, std::defer_lock);
    if (wait) lock.lock();
    else if (!lock.try_lock()) return false;
    commit();
    if (sqlite3* handle = m_db.handle()) sqlite3_db_release_memory(handle);
    return true;
}

void CDBCtrler::abortWrites(bool abort) { m_abortWrites = abort; }

quint32 CDBCtrler::pendingWrites() const {
    std::lock_guard lock(m_dbMutex);
    return m_pendingWrites;
}

// ---------------------------------------------------------------------------------------------------------------
// Readers

template <typename Fill>
bool CDBCtrler::readRows(const char* sql, const char* what, Fill fill) {
    std::lock_guard lock(m_dbMutex);
    flushBatchLocked();
    try {
        for (CppSQLite3Query q = m_db.execQuery(sql); !q.atEnd(); q.advance()) fill(q);
        return true;
    } catch (const CppSQLite3Exception& e) {
        noteError(e, what);
        return false;
    }
}

bool CDBCtrler::loadMTimes(QHash<kr::DocId, qint64>& mtimes) {
    return readRows(idx::kSqlReadCrcMtime, "load times", [&](const CppSQLite3Query& q) {
        mtimes.insert(q.int64Value(0), q.int64Value(1));
    });
}

bool CDBCtrler::loadPaths(QHash<kr::DocId, QString>& paths) {
    return readRows(idx::kSqlReadCrcPath, "load paths", [&](const CppSQLite3Query& q) {
        paths.insert(q.int64Value(0), q.stringValue(1));
    });
}

bool CDBCtrler::loadRemoved(QSet<kr::DocId>& removed) {
    return readRows(idx::kSqlReadRemoved, "load removed",
                    [&](const CppSQLite3Query& q) { removed.insert(q.int64Value(0)); });
}

bool CDBCtrler::countDocs(qint64& count) {
    count = 0;
    return readRows(idx::kSqlCountFiles, "count documents", [&](const CppSQLite3Query& q) { count = q.int64Value(0); });
}

bool CDBCtrler::loadIds(QList<kr::DocId>& ids) {
    return readRows(idx::kSqlReadCrc, "load identifiers",
                    [&](const CppSQLite3Query& q) { ids.append(q.int64Value(0)); });
}

// ---------------------------------------------------------------------------------------------------------------
// Damage flag, log, notice

bool CDBCtrler::noteError(const CppSQLite3Exception& e, const char* what) {
    logLine(QStringLiteral("Index database (%1) %2 failed: %3")
                    .arg(m_dbPath, QLatin1String(what), QString::fromUtf8(e.message())));
    // Only a corrupt page or a file that is no database marks damage; busy, locked or I/O errors pass.
    const int primary = primaryCode(e.code());
    if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB) return false;
    m_damaged = true;
    saveDamageFlag();
    return true;
}

void CDBCtrler::saveDamageFlag() { storeDamageFlag(m_dbPath, m_damaged); }

void CDBCtrler::sendNotice() { sendIndexNotice(m_damaged ? "Damaged" : "Good"); }

QString CDBCtrler::nativeFile(const char* suffix) const {
    return idx::nativeIndexFile(m_dbPath + QLatin1String(suffix));
}
