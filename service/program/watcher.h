// The service's directory watcher: a thread that would poll the platform watcher and turn each change of a file of
// an indexed extension into an indexer call (re-read, delete, rename, count). The index manager creates it with the
// indexer, reloads its rules on every reload and sets its stop flag at stop, but never starts its thread and never
// adds a watch: changes reach the index through the next full enumeration.
//
// Handlers (paths in Windows form), each writing a debug message when it acts:
//   onAdd     accepted: the extension's total in config.db + 1, under the config lock (the file itself is indexed
//             by its modification)
//   onRemove  accepted: CIndexer::deleteFile
//   onModify  accepted: CIndexer::onFileChanged with the file's time and lower-case suffix
//   onRename  not for a new suffix "tmp"/"temp" (or a "~" name), nor for a file whose old path is not accepted:
//             CIndexer::renameFile
// accept(path): not a "~" name, not a folder, and the path ends with an indexed extension whose rule matches it.
//
// Threads: the handlers run in the thread that polls (this thread, were it started; a test's thread); reloadRules()
// runs in a reload thread; the rules mutex keeps accept() from reading half-built rules.
#pragma once

#include "service/program/changelistener.h"
#include "service/program/filewatcher.h"

#include <QHash>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>

class CIndexer;
class CIndexRule;

class CWatcher : public QThread {
    Q_OBJECT
public:
    // Loads the enabled extensions (ascending) and their rules from the settings.
    explicit CWatcher(CIndexer* indexer);
    ~CWatcher() override;

    // Ends the polling loop at its next turn.
    void setStop() { m_stop = true; }
    bool isStopping() const { return m_stop; }

    // Reloads the extensions and rules as the constructor loads them.
    void reloadRules();

    bool accept(const QString& path);
    void onAdd(const QString& path);
    void onRemove(const QString& path);
    void onModify(const QString& path);
    void onRename(const QString& oldPath, const QString& newPath);

    FW::CFileWatcher& fileWatcher() { return m_fileWatcher; }
    CChangeListener& listener() { return m_listener; }
    QStringList extensions() const;

protected:
    // Until the stop flag: poll the platform watcher, then sleep 500 ms.
    void run() override;

private:
    // Fills the extension list and rules. REQUIRES: m_rulesLock held.
    void loadRules();
    // The first listed extension `path` ends with (case ignored); empty when none. REQUIRES: m_rulesLock held.
    QString extensionOf(const QString& path) const;

    std::atomic<bool> m_reloading{false};
    mutable std::mutex m_rulesLock;
    std::atomic<bool> m_stop{false};
    CIndexer* m_indexer;
    QStringList m_extList;                                         // guarded by m_rulesLock
    QHash<QString, std::shared_ptr<const CIndexRule>> m_rules;     // guarded by m_rulesLock
    FW::CFileWatcher m_fileWatcher;
    CChangeListener m_listener;
};
