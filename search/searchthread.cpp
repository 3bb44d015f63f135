#include "search/searchthread.h"

#include "common/db/cppsqlite3db.h"
#include "common/db/indexschema.h"
#include "search/msgloop.h"
#include "search/searchconnections.h"

CSearchThread::CSearchThread(CMsgLoop* msgLoop, std::unique_ptr<CppSQLite3DB> db, const QString& ext,
                             const QString& query, quint64 searchId, std::function<void(int)> onFailure)
    : m_msgLoop(msgLoop), m_ext(ext), m_query(query), m_db(std::move(db)), m_searchId(searchId),
      m_onFailure(std::move(onFailure)) {}

CSearchThread::CSearchThread(CMsgLoop* msgLoop, CSearchConnections* connections, const QString& ext,
                             const QString& query, quint64 searchId, std::function<void(int)> onFailure)
    : m_msgLoop(msgLoop), m_ext(ext), m_query(query), m_connections(connections), m_searchId(searchId),
      m_onFailure(std::move(onFailure)) {}

CSearchThread::~CSearchThread() = default;  // m_db's destructor closes it and swallows a failure

QList<QList<kr::DocId>> CSearchThread::batches(const QList<kr::DocId>& ids) {
    QList<QList<kr::DocId>> out;
    for (qsizetype i = 0; i < ids.size(); i += kBatchSize) out.append(ids.mid(i, kBatchSize));
    return out;
}

void CSearchThread::cancel() {
    m_running.store(false);
    // Reading the matches of a common word is one long step before the first row: stop it rather than let it run
    // to its end.
    std::lock_guard lock(m_dbLock);
    if (m_db) m_db->interrupt();
}

void CSearchThread::report(const QList<kr::DocId>& batch) {
    if (m_running.load()) emit m_msgLoop->msgResults(batch, m_searchId);
}

CppSQLite3Statement CSearchThread::prepare(const char* encodedSql, bool allTypes) {
    CppSQLite3Statement statement = m_db->compileStatement(kr::indexdb::sqlText(encodedSql).constData());
    if (allTypes) {
        statement.bindText(1, m_query);
    } else {
        statement.bindText(1, m_ext);
        statement.bindText(2, m_query);
    }
    return statement;
}

void CSearchThread::readIds(bool allTypes) {
    CppSQLite3Statement statement = prepare(allTypes ? kr::indexdb::kSqlSearchIdsAll : kr::indexdb::kSqlSearchIdsOne,
                                            allTypes);
    QList<kr::DocId> batch;
    batch.reserve(kBatchSize);
    for (CppSQLite3Query ids = statement.execQuery(); m_running.load(); ids.advance()) {
        if (ids.atEnd()) {
            if (!batch.isEmpty()) report(batch);
            m_rowCount += int(batch.size());
            return;
        }
        batch.append(ids.int64Value(0));
        if (batch.size() >= kBatchSize) {
            report(batch);
            m_rowCount += int(batch.size());
            batch.clear();
        }
    }
}

void CSearchThread::run() {
    if (m_connections) {
        std::unique_ptr<CppSQLite3DB> db;
        try {
            db = m_connections->take(kConnectionWaitMs);
        } catch (const CppSQLite3Exception&) {
            // no connection: the search fails below
        }
        std::lock_guard lock(m_dbLock);
        m_db = std::move(db);
    }
    // Cancelled while it waited for its connection (the interrupt of cancel() did not reach it): nothing to do.
    if (m_running.load() && searchAndReport() && m_running.load()) emit m_msgLoop->msgASearchFinish(m_searchId);
    std::unique_ptr<CppSQLite3DB> db;
    {
        std::lock_guard lock(m_dbLock);
        db.swap(m_db);
    }
    if (m_connections) {
        m_connections->give(std::move(db));
    } else {
        try {
            if (db) db->close();
        } catch (const CppSQLite3Exception&) {
        }
    }
    m_ended.store(true, std::memory_order_release);
}

bool CSearchThread::searchAndReport() {
    const bool allTypes = m_ext == QLatin1String("*") || m_ext == QLatin1String("*.*");
    // No separate count: counting reads every match as the identifier statement does, and for a common word that
    // doubled the time to the first rows. The count is the number of identifiers handed over.
    try {
        if (!m_db) throw CppSQLite3Exception(CppSQLite3Exception::kLayerError, "Database not open");
        readIds(allTypes);
    } catch (const CppSQLite3Exception& e) {
        // A malformed expression, a damaged page, a closed database: the drive's count is the rows it has
        // already handed over (0 when it failed before the first batch).
        if (m_onFailure) m_onFailure(e.code());
    }
    if (!m_running.load()) return false;  // cancelled: no count, no finish report
    emit m_msgLoop->msgRowCount(m_rowCount, m_searchId);
    return true;
}

void CSearchThread::join() {
    wait();
    (void)m_ended.load(std::memory_order_acquire);
}
