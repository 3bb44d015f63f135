#include "common/log.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTimer>
#include <atomic>

#include "common/db/cryptvfs.h"
#include "common/logsink.h"
#include "platform/fileinfo.h"
#include "platform/paths.h"

namespace {

std::atomic<CLog*> g_processLog{nullptr};

// Set while this thread is inside a log: a line that a database call of the log itself produces (through a
// log sink) is dropped instead of waiting on the log's own mutex.
thread_local bool t_inLog = false;

struct CInLog {
    const bool outer = !t_inLog;
    CInLog() { t_inLog = true; }
    ~CInLog() {
        if (outer) t_inLog = false;
    }
};

void cryptLogLine(const char* line) { krLog(QString::fromUtf8(line)); }

void setupConnection(CppSQLite3DB& db, const QString& path) {
    db.open(path.toUtf8(), false);
    db.setJournalMode(CppSQLite3DB::kPresetPlain);
    db.execDML("PRAGMA journal_mode=MEMORY");
    db.execDML("PRAGMA temp_store=MEMORY");
}

}  // namespace

CLog::CLog(const QString& path, int commitIntervalMs, QObject* parent) : QObject(parent) {
    try {
        if (!QFileInfo::exists(path)) {
            CppSQLite3DB create;
            setupConnection(create, path);
            create.execDML(
                "CREATE TABLE if not exists `Logs` ( `id` INTEGER PRIMARY KEY AUTOINCREMENT, `time` TIMESTAMP "
                "DEFAULT (datetime('now','localtime')), `content` TEXT);");
            create.close();
            platform::setFileCompressed(path);  // where the file system compresses files; nothing to do elsewhere
        }
        setupConnection(db, path);
        CppSQLite3Query q = db.execQuery("SELECT COUNT() FROM `Logs`;");
        if (!q.atEnd()) rowCount = quint32(q.int64Value(0));
        q.finalize();
        // The time is taken when the message is logged, not when its batch is written.
        insertLog = db.compileStatement("INSERT INTO  `Logs` ( `time`, `content` ) VALUES (?, ?)");
    } catch (const CppSQLite3Exception&) {
        try {
            db.close();
        } catch (...) {
        }
    }
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &CLog::onCommit);
    timer->start(commitIntervalMs);
}

CLog::~CLog() {
    CInLog inLog;
    QMutexLocker lock(&logMutex);
    commitPending();
    try {
        insertLog.finalize();
        db.close();
    } catch (...) {
    }
}

bool CLog::isOpen() const {
    QMutexLocker lock(&logMutex);
    return insertLog.isValid();
}

quint32 CLog::rows() const {
    QMutexLocker lock(&logMutex);
    return rowCount;
}

quint32 CLog::pending() const {
    QMutexLocker lock(&logMutex);
    return pendingInserts;
}

void CLog::log(const QString& message) {
    if (t_inLog) return;
    CInLog inLog;
    QMutexLocker lock(&logMutex);
    if (!insertLog.isValid()) return;
    // SQLite's date-time text of the local time, as the column's default would give it.
    m_pendingRows.append({QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), message});
    ++rowCount;
    ++pendingInserts;
    if (rowCount > kMaxRows) {
        // Everything up to and including this row goes: the rows in the file and those not yet written.
        m_pendingRows.clear();
        m_emptyTable = true;
        rowCount = 0;
    }
    if (pendingInserts >= kBatchRows) commitPending();
}

void CLog::flush() { onCommit(); }

void CLog::onCommit() {
    CInLog inLog;
    QMutexLocker lock(&logMutex);
    if (pendingInserts != 0) commitPending();
}

void CLog::commitPending() {
    if (insertLog.isValid() && (m_emptyTable || !m_pendingRows.isEmpty())) {
        try {
            db.execDML("begin transaction;");
            try {
                if (m_emptyTable) db.execDML("DELETE FROM `Logs`;");
                for (const auto& [time, content] : m_pendingRows) {
                    insertLog.bindText(1, time);
                    insertLog.bindText(2, content);
                    insertLog.execDML();
                }
                db.execDML("commit transaction;");
            } catch (const CppSQLite3Exception&) {
                insertLog.reset();
                db.execDML("rollback transaction;");
            }
        } catch (const CppSQLite3Exception&) {
        }
    }
    // A batch that could not be written is dropped rather than kept growing.
    m_pendingRows.clear();
    m_emptyTable = false;
    pendingInserts = 0;
}

CLog* CLog::openProcessLog(const QString& path) {
    static QMutex once;
    QMutexLocker lock(&once);
    if (!g_processLog.load()) {
        g_processLog.store(new CLog(path));  // lives until the process ends
        kr::crypt::setLogSink(&cryptLogLine);
        kr::setDefaultLogSink(&krLog);
    }
    return g_processLog.load();
}

CLog* CLog::instance() { return g_processLog.load(); }

void krLog(const QString& message) {
    if (CLog* log = CLog::instance()) log->log(message);
}

namespace kr {

void initLog(const QString& fileName) {
    if (CLog::instance()) return;
    CLog::openProcessLog(platform::appDataDir() + QLatin1Char('/') + fileName);
}

void flushProcessLog() {
    if (CLog* log = CLog::instance()) log->flush();
}

}  // namespace kr
