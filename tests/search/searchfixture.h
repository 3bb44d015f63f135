// Shared pieces of the search-core tests: an application object for event loops, an echo text source, a
// recording window callback, a double of the settings and service, and generated drives.
#pragma once

#include "common/langtext.h"
#include "platform/drivetable.h"
#include "search/searchcallback.h"
#include "search/searchenv.h"
#include "support/indexgen.h"
#include "support/testutil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QMutex>
#include <QThread>
#include <atomic>
#include <functional>

namespace kr::test {

inline QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "gui_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = new QCoreApplication(argc, argv);
    return *instance;
}

// Status texts come out as "<id>|<arg1>|<arg2>", so tests check ids and arguments.
inline void useEchoTexts() {
    kr::gui::setTextSource([](int id) { return QString::number(id) + QStringLiteral("|%1|%2"); });
}

// Runs the event loop of this thread until pred holds or 60 s have passed; the result of pred.
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs = 60000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// The window's side as the search core sees it: everything it is handed, in order.
class CRecorder : public ISearchCallBack {
public:
    void addResults(const QList<qint64>& ids) override {
        QMutexLocker lock(&m_lock);
        m_batches.append(ids);
    }
    void setStatus(const quint32& code) override {
        QMutexLocker lock(&m_lock);
        m_statuses.append(code);
    }
    void setStatusbar(const QString& text) override {
        QMutexLocker lock(&m_lock);
        m_texts.append(text);
    }

    // Copies are detached under the lock: a shallow copy would let a later append reallocate the array while
    // the caller still reads it.
    QList<QList<qint64>> batches() const { return detached(m_batches); }
    QList<quint32> statuses() const { return detached(m_statuses); }
    QStringList texts() const { return detached(m_texts); }
    // Texts whose id is `id`, each split into [id, arg1, arg2].
    QList<QStringList> textsWithId(int id) const {
        QList<QStringList> out;
        for (const QString& t : texts())
            if (t.startsWith(QString::number(id) + u'|')) out.append(t.split(u'|'));
        return out;
    }
    QList<qint64> ids() const {
        QList<qint64> all;
        for (const auto& b : batches()) all += b;
        return all;
    }
    void clear() {
        QMutexLocker l(&m_lock);
        m_batches.clear();
        m_statuses.clear();
        m_texts.clear();
    }

private:
    template <typename T>
    T detached(const T& list) const {
        QMutexLocker l(&m_lock);
        T copy = list;
        copy.detach();
        return copy;
    }

    mutable QMutex m_lock;
    QList<QList<qint64>> m_batches;
    QList<quint32> m_statuses;
    QStringList m_texts;
};

// Settings and service as the loading sees them; the service cannot run here.
class CTestEnv : public ISearchEnv {
public:
    explicit CTestEnv(QString indexPath) : m_indexPath(std::move(indexPath)) {}
    QString indexPath() override { return m_indexPath; }
    int totalCount() override { ++totalReads; return total.load(); }
    bool isServiceInstalled() override { return installed.load(); }
    bool isServiceRunning() override { return running.load(); }
    bool startService() override { ++starts; return false; }
    bool askForStartService() override { ++asks; return false; }
    void markIndexDamaged(const QString& dbKey) override {
        QMutexLocker lock(&m_damagedLock);
        m_damaged << dbKey;
    }
    QStringList damaged() const {
        QMutexLocker lock(&m_damagedLock);
        QStringList copy = m_damaged;
        copy.detach();
        return copy;
    }

    std::atomic<int> total{1};
    std::atomic<bool> installed{true};
    std::atomic<bool> running{true};
    std::atomic<int> totalReads{0};
    std::atomic<int> starts{0};
    std::atomic<int> asks{0};

private:
    QString m_indexPath;
    mutable QMutex m_damagedLock;
    QStringList m_damaged;  // guarded by m_damagedLock
};

// Folders standing for drives `letters` under `root`, entered into the process's drive table.
inline void mapDrives(const TempDir& root, const QString& letters) {
    QList<platform::DriveInfo> drives;
    for (QChar letter : letters) {
        const QString folder = root.file(QStringLiteral("drive_") + letter);
        QDir().mkpath(folder);
        platform::DriveInfo info;
        info.letter = letter;
        info.root = folder;
        drives.append(info);
    }
    platform::CDriveTable::setInstance(drives);
}

}  // namespace kr::test
