/*
 * Runs one search against one drive's index on its own thread: it counts the matching present
 * documents, emits that count, then emits their ids in batches, each signal carrying m_searchId.
 * m_running is read before every emit and before every row is fetched, so clearing it stops all
 * further reporting. At the end the thread closes and drops its database and sets m_ended for
 * join().
 */
#include "gui/searchthread.h"

#include "common/cppsqlite3db.h"
#include "common/indexschema.h"
#include "gui/msgloop.h"

CSearchThread::CSearchThread(CMsgLoop* msgLoop, std::unique_ptr<CppSQLite3DB> db, const QString& ext,
                             const QString& query, quint64 searchId)
    : m_msgLoop(msgLoop), m_ext(ext), m_query(query), m_db(std::move(db)), m_searchId(searchId) {}

CSearchThread::~CSearchThread() = default;  // m_db's destructor closes it and swallows a failure

// Consecutive slices of at most kBatchSize ids, in order; a list two and a half batch sizes long
// gives two full batches and one half batch, and an empty list gives none.
QList<QList<kr::DocId>> CSearchThread::batches(const QList<kr::DocId>& ids) {
    QList<QList<kr::DocId>> out;
    for (qsizetype i = 0; i < ids.size(); i += kBatchSize) out.append(ids.mid(i, kBatchSize));
    return out;
}

void CSearchThread::report(const QList<kr::DocId>& batch) {
    if (m_running.load()) emit m_msgLoop->msgResults(batch, m_searchId);
}

// The placeholders follow the statement: across all types the expression is parameter 1; for one
// type the extension is parameter 1 and the expression parameter 2.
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

// The loop condition is checked before every row, the first one included; when m_running is
// cleared the partly filled batch is dropped unreported. At the end the last partial batch goes
// out, and an empty result sends no batch.
void CSearchThread::readIds(bool allTypes) {
    CppSQLite3Statement statement = prepare(allTypes ? kr::indexdb::kSqlSearchIdsAll : kr::indexdb::kSqlSearchIdsOne,
                                            allTypes);
    QList<kr::DocId> batch;
    batch.reserve(kBatchSize);
    for (CppSQLite3Query ids = statement.execQuery(); m_running.load(); ids.advance()) {
        if (ids.atEnd()) {
            if (!batch.isEmpty()) report(batch);
            return;
        }
        batch.append(ids.int64Value(0));
        if (batch.size() >= kBatchSize) {
            report(batch);
            batch.clear();
        }
    }
}

void CSearchThread::run() {
    // Both "*" and "*.*" search every type; any other text is bound as the extension.
    const bool allTypes = m_ext == QLatin1String("*") || m_ext == QLatin1String("*.*");
    bool counted = false;
    try {
        if (!m_db) throw CppSQLite3Exception(CppSQLite3Exception::kLayerError, "Database not open");
        {
            CppSQLite3Statement statement =
                prepare(allTypes ? kr::indexdb::kSqlSearchCountAll : kr::indexdb::kSqlSearchCountOne, allTypes);
            CppSQLite3Query count = statement.execQuery();
            if (count.atEnd() || !m_running.load()) return;  // nothing reported; the drive closes m_db later
            m_rowCount = int(count.int64Value(0));
        }
        counted = true;
        // The count goes out before any batch of ids.
        emit m_msgLoop->msgRowCount(m_rowCount, m_searchId);
        readIds(allTypes);
    } catch (const CppSQLite3Exception&) {
        // A malformed expression, a damaged page, a closed database: the drive counts as 0 rows. A drive that
        // has already reported its count does not report a second one.
        m_rowCount = 0;
        if (!counted && m_running.load()) emit m_msgLoop->msgRowCount(0, m_searchId);
    }
    // The finish signal follows both a completed search and a failed one.
    if (m_running.load()) emit m_msgLoop->msgASearchFinish(m_searchId);
    try {
        if (m_db) m_db->close();
    } catch (const CppSQLite3Exception&) {
    }
    m_db.reset();
    // The release store pairs with the acquire load in join(), so a thread returning from join()
    // sees m_rowCount and the reset m_db as written here.
    m_ended.store(true, std::memory_order_release);
}

void CSearchThread::join() {
    wait();
    (void)m_ended.load(std::memory_order_acquire);
}
