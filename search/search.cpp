/*
 * Loads one drive's index database and serves searches, excerpts and path look-ups on it.
 * loadIndex opens the main connection under m_dbMutex, calls reopen on the kept search connections
 * and reads every identifier-path pair into the path table. search cancels and parks the running
 * thread, then starts a new one on the kept connections. The purge timer joins parked threads once
 * they have finished, and the destructor joins all that remain before closing the database. Read
 * failures from any thread go through noteFailure, which reports a damaged database at most once.
 */
#include "search/search.h"

#include "common/db/dbkey.h"
#include "common/db/indexschema.h"
#include "common/langtext.h"
#include "common/logsink.h"
#include "platform/paths.h"
#include "search/msgloop.h"
#include "search/searchcallback.h"
#include "search/searchthread.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <cstring>

namespace {

// Stand-ins for the marks while FTS builds the excerpt: private-use characters, so the escaping of the
// document's text cannot touch them and they are turned into mark-up afterwards.
constexpr char16_t kOpenStandIn = u'\uE000';
constexpr char16_t kCloseStandIn = u'\uE001';

// SQLite's code of a page that fails its check (a damaged file).
constexpr int SQLITE_CORRUPT_CODE = 11;

}  // namespace

// The opener takes m_dbMutex because it copies m_db, which loadIndex and lookupPath also use under
// that lock.
CSearch::CSearch(const QString& indexPath, CMsgLoop* msgLoop)
    : m_purgeTimer(new QTimer(this)),
      m_indexPath(indexPath),
      m_msgLoop(msgLoop),
      m_connections([this] {
          QMutexLocker lock(&m_dbMutex);
          return m_db.openCopy();
      }) {
    // The timer is a child of this object, so it is deleted with it and follows it when the object
    // is moved to another thread.
    m_purgeTimer->setInterval(kPurgeIntervalMs);
    connect(m_purgeTimer, &QTimer::timeout, this, &CSearch::OnRemoveInvalidSearch);
    m_purgeTimer->start();
}

CSearch::~CSearch() {
    // Stopping the timer first keeps it from firing once teardown has begun.
    m_purgeTimer->stop();
    // cancel moves the running thread into m_parked, so the swap below collects every thread of
    // this drive.
    cancel();
    QVector<QSharedPointer<CSearchThread>> threads;
    {
        QMutexLocker lock(&m_mutex);
        threads.swap(m_parked);
    }
    for (const auto& thread : threads) thread->join();
    threads.clear();
    // The database closes only after every thread is joined, since search threads hold a pointer
    // to m_connections.
    closeDb();
}

QString CSearch::dbPath() const {
    return kr::indexdb::nativeIndexFile(kr::indexdb::indexFileName(m_indexPath, letter()));
}

bool CSearch::loadIndex() {
    const QString path = dbPath();
    // A missing file returns before any status text is shown.
    if (!QFileInfo(path).isFile()) return false;
    ISearchCallBack* callback = m_msgLoop ? m_msgLoop->callback() : nullptr;
    if (callback) callback->setStatusbar(kr::gui::langText(kr::gui::kTextDriveLoading, {QString(letter())}));
    try {
        // Holding m_dbMutex for the whole load keeps lookupPath, cachedPath and the connection
        // opener from seeing a half-opened database or a half-filled table.
        QMutexLocker lock(&m_dbMutex);
        m_db.open(QFile::encodeName(path), true, kr::indexDatabaseKey());
        // This comes after m_db is open, because the connections' opener copies m_db.
        m_connections.reopen();
        m_db.setJournalMode(CppSQLite3DB::kPresetIndex);
        m_db.execDML(kr::indexdb::kSqlReadUncommitted);
        // Resetting the table lets a second load start empty instead of adding every identifier
        // again.
        m_paths = CPathTable();
        for (CppSQLite3Query rows = m_db.execQuery(kr::indexdb::kSqlReadCrcPath); !rows.atEnd(); rows.advance()) {
            const char* text = rows.textValue(1);
            m_paths.add(rows.int64Value(0), text, qsizetype(std::strlen(text)));
        }
        m_paths.finish();
    } catch (const CppSQLite3Exception& e) {
        noteFailure(e.code(), "load");
        return false;
    }
    if (callback) callback->setStatusbar(kr::gui::langText(kr::gui::kTextDriveLoaded, {QString(letter())}));
    return true;
}

void CSearch::search(const QString& query, const QString& ext, quint64 searchId) {
    // Cancelling first parks the old thread; replacing m_current without that would drop the only
    // reference to a thread that may still be running.
    cancel();
    // The failure callback captures this; the destructor's joins keep the drive alive until every
    // thread has returned.
    QSharedPointer<CSearchThread> thread(new CSearchThread(m_msgLoop, &m_connections, ext, query, searchId,
                                                           [this](int code) { noteFailure(code, "search"); }));
    {
        QMutexLocker lock(&m_mutex);
        m_current = thread;
    }
    // The thread starts only after m_current is set, so a cancel from this thread always finds it.
    thread->start(QThread::HighestPriority);
}

void CSearch::cancel() {
    QMutexLocker lock(&m_mutex);
    if (!m_current) return;
    m_current->cancel();
    m_parked.append(m_current);
    m_current.reset();
}

void CSearch::OnRemoveInvalidSearch() {
    QVector<QSharedPointer<CSearchThread>> done;
    {
        QMutexLocker lock(&m_mutex);
        // Walking backwards lets takeAt remove an entry without skipping the one after it.
        for (qsizetype i = m_parked.size() - 1; i >= 0; --i) {
            if (m_parked[i]->isFinished()) done.append(m_parked.takeAt(i));
        }
    }
    // The joins run outside m_mutex; the threads are deleted when done goes out of scope.
    for (const auto& thread : done) thread->join();  // returns at once: the thread has finished
}

int CSearch::parkedCount() const {
    QMutexLocker lock(&m_mutex);
    return int(m_parked.size());
}

bool CSearch::cachedPathLocked(kr::DocId docid, QString& path) const {
    if (m_paths.find(docid, path)) return true;
    const auto it = m_lookedUp.constFind(docid);
    if (it == m_lookedUp.constEnd()) return false;
    path = it.value();
    return true;
}

bool CSearch::cachedPath(kr::DocId docid, QString& path) const {
    QMutexLocker lock(&m_dbMutex);
    return cachedPathLocked(docid, path);
}

bool CSearch::lookupPath(kr::DocId docid, QString& path) {
    QMutexLocker lock(&m_dbMutex);
    // The cache check and the query share one lock, so a path cached by one worker is seen by the
    // next.
    if (cachedPathLocked(docid, path)) return true;
    try {
        CppSQLite3Statement statement = m_db.compileStatement(kr::indexdb::kSqlPathOfId);
        statement.bindInt64(1, docid);
        CppSQLite3Query row = statement.execQuery();
        // An unknown identifier is not cached, so a later call queries the database again.
        if (row.atEnd()) return false;
        path = row.stringValue(0);
    } catch (const CppSQLite3Exception& e) {
        noteFailure(e.code(), "look-up");
        return false;
    }
    m_lookedUp.insert(docid, path);
    return true;
}

bool CSearch::snippet(QString& out, kr::DocId docid, const QString& query) {
    out.clear();
    std::unique_ptr<CppSQLite3DB> copy;
    try {
        copy = m_connections.take(0);  // the GUI thread does not wait for a search's connection
        QString raw;
        // The default statement runs only when the first returns no row or an empty text.
        for (const char* sql : {kr::indexdb::kSqlSnippet, kr::indexdb::kSqlSnippetDefault}) {
            CppSQLite3Statement statement = copy->compileStatement(kr::indexdb::sqlText(sql).constData());
            statement.bindText(1, QString(QChar(kOpenStandIn)));
            statement.bindText(2, QString(QChar(kCloseStandIn)));
            statement.bindInt64(3, docid);
            statement.bindText(4, query);
            CppSQLite3Query row = statement.execQuery();
            if (!row.atEnd()) raw = row.stringValue(0);
            if (!raw.isEmpty()) break;
        }
        // Escaping comes before the marks are inserted, so the mark-up itself is not escaped.
        out = raw.toHtmlEscaped();
        out.replace(QChar(kOpenStandIn), QLatin1String(kMarkOpen));
        out.replace(QChar(kCloseStandIn), QLatin1String(kMarkClose));
    } catch (const CppSQLite3Exception& e) {
        noteFailure(e.code(), "snippet");  // no excerpt: the tooltip stays empty
    }
    // The connection is handed back on the failure path too, so it stays kept for later excerpts.
    m_connections.give(std::move(copy));
    return !out.isEmpty();
}

void CSearch::noteFailure(int code, const char* what) {
    // The low byte is SQLite's primary result code, so extended codes of a damaged page also match
    // 11.
    if ((code & 0xFF) != SQLITE_CORRUPT_CODE || code == CppSQLite3Exception::kLayerError) return;
    // exchange sets the flag and returns its old value, so only the first failure on any thread
    // logs and reports.
    if (m_damageReported.exchange(true)) return;
    const QString key = kr::indexdb::indexFileName(m_indexPath, letter());
    kr::writeLog(QStringLiteral("Index database (%1) is damaged (%2 met a corrupt page); it is created anew at the "
                                "service's next start.")
                     .arg(key, QLatin1String(what)));
    if (m_damageReporter) m_damageReporter(key);
}

bool CSearch::closeDb() {
    // The kept connections close before the main connection they were copied from.
    m_connections.close();
    QMutexLocker lock(&m_dbMutex);
    try {
        m_db.close();
    } catch (const CppSQLite3Exception&) {
        return false;
    }
    return true;
}
