// The enumeration of KRIHelper: walks every readable network drive of the user's drive table, hands each file of an
// enabled extension and of an indexable size to the network-drive indexer (CIndexer, network-drive variant) through
// the per-file callback, counts the files per extension, and when the walk is over publishes the counts to the
// service in the counts block "Global\KR_SMT_NDIHELPER" (common/documents/memeryshare.h: the archive text of
// "m_extCount"). It runs once per KRIHelper run, on a thread of its own whose end KRIHelper's main waits for.
//
// Network drives: the drive-table entries of type remote whose root can be read ("Z=/mnt/share|remote"), listed by
// their names "Z:". Each is walked by the platform folder walk (platform/dirwalk.h: regular files only, no link,
// no dot names, no name that cannot be a Windows path, never off the drive's file system), with the name filters
// "*<extension>" compared ignoring case; one drive per iteration of a team of the process's team size
// (CParallelWorkQueue::defaultTeamSize). Files of 5 to 52,428,800 bytes whose paths are shorter than
// CVolumeEnumer::kPathChars (the limit of every drive) are handed on as Windows paths ("Z:\dir\a.txt") with the
// suffix in its on-disk case (CVolumeEnumer::walkDrive).
//
// Acceptance (onFile, service/enumconfig.h): a file whose path does not match the rule of "." + its extension in
// lower case is neither indexed nor counted; an extension without a rule takes every path. Accepted files go to
// CIndexer::onFileChanged with the simplify flag, as the service's enumeration hands its documents on, and are
// counted under their extension in lower case. The counts are kept under a lock, so that no increment made by two
// team threads at once is lost.
//
// Log lines: "NetDrive Enumer load config.", "NetDrive Enumer start.", "NetDrive enum begin.",
// "NetDrive enum end.".
//
// Life: constructed (configuration loaded) -> start() -> [walk, counts published, finished callback] -> wait()
// -> destroyed. One run per object.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "service/filesearchcallback.h"

class CEnumConfig;
class CIndexer;

class CNetDriveEnumer : public IFileSearchCallback {
public:
    // `indexer` (not owned; may be null in tests) receives every accepted file and must outlive the enumerator.
    // Loads the configuration (loadConfig).
    explicit CNetDriveEnumer(CIndexer* indexer);
    // Waits for the enumeration thread (a run is never cut short: nothing in KRIHelper stops it).
    ~CNetDriveEnumer() override;
    CNetDriveEnumer(const CNetDriveEnumer&) = delete;
    CNetDriveEnumer& operator=(const CNetDriveEnumer&) = delete;

    // Logs "NetDrive Enumer load config.", then reads the enabled extensions of config.db (state other than 5),
    // highest settings row first, each with its dot, and each one's rule (folder list de-duplicated and sorted; a
    // rule text that does not parse takes every path). A config.db that cannot be read leaves the list empty.
    // Before start().
    void loadConfig();

    // Logs "NetDrive Enumer start.", clears the stop flag and starts the enumeration thread; true. False (logged)
    // when the thread cannot be made or a run was started before.
    bool start();
    // Waits until the enumeration thread has ended (at once when none was started).
    void wait();

    // Called on the enumeration thread as the very last thing of a run, after the counts were published and no
    // file is handed on any more. Before start().
    void setFinishedCallback(std::function<void()> callback) { m_finished = std::move(callback); }
    // The counts block's name; "Global\KR_SMT_NDIHELPER" unless set (tests that run side by side). Before start().
    void setCountsBlockName(const QString& name) { m_countsBlockName = name; }

    // The per-file decision above. Called concurrently by the team threads.
    void onFile(const FileSearchItem& item) override;
    // The stop flag: cleared by start(), set by nothing in KRIHelper; the walk asks it before every file and folder.
    bool isStopped() override;

    // The network drives of the drive table as the enumeration lists them: "Z:" for each drive of type remote
    // whose root is readable, in letter order.
    static QStringList networkDrives();
    // Walks the drive `driveName` ("Z:") as described above, reporting each file of a listed extension (".txt")
    // and of an indexable size to `callback`; ends early once callback->isStopped(). A drive that is not in the
    // drive table or whose root cannot be read reports nothing.
    static void enumDrive(const QString& driveName, const QStringList& extensions, IFileSearchCallback* callback);

    // ---- for tests ----

    // The counts of the current or last run: extension in lower case without its dot -> files. Any thread.
    QMap<QString, int> counts() const;
    // The extension list as loaded.
    QStringList extensions() const;

private:
    void enumThread();

    CIndexer* m_indexer;
    std::shared_ptr<const CEnumConfig> m_config;  // replaced only before start(); read by the team threads

    mutable std::mutex m_countLock;
    QMap<QString, int> m_extCount;  // guarded by m_countLock

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::function<void()> m_finished;
    QString m_countsBlockName;
};
