// The full enumeration of the service: once at each start and each reload of the index manager, every file of
// the indexed extensions on the local drives is handed to the indexer (CIndexer::onFileChanged), which decides
// whether it is new, changed or up to date. Then the network-drive helper KRIHelper runs in the user's session to
// index the network drives, and each extension's file count and state are written to config.db.
//
// Source, chosen once per run: the Everything service when it answers a probe ("*.cpl", more than 5 results),
// otherwise each local drive through its file table (CVolumeEnumer: drives the volume layer names "NTFS"; see
// platform/linuxvolumeapi.h) or a folder walk (every other drive). Remote drives belong to KRIHelper and are not
// walked here. Only files of 5 bytes to 50 MiB whose path matches their extension's rule are handed on.
//
// Life (driven by the index manager thread):
//   CEnumer(indexer) -> start() -> [run on the enumeration thread] -> stop() / requestStop() -> loadConfig()
//   -> start() ... -> destroyed. Every start() is a full new enumeration.
//
// Run, on the enumeration thread: empty the counts; probe Everything; enumerate; when stopped, end here (no
// KRIHelper, config.db untouched); open the counts block, start KRIHelper (its absolute path, see
// setHelperProgram) when a user session is active and wait for it to end; add its per-extension counts to the
// counts of extensions found locally (others are dropped); close the block; for each extension of the list,
// while not stopped: when it has a count, setExtTotal and log "Enum %1 finish, total: %2."; in every case
// setExtStat to 4 (each under the config lock, whose wait ends when the run is stopped).
//
// Log lines: "Enumer load config.", "Enumer start.", "Enumer stop.", "Enum by Everything begin.",
// "Enum by Everything end.", "Enum by USN begin.", "Enum by USN end.", "Enum %1 finish, total: %2." (extension
// with its dot, count in decimal).
//
// Thread rules: start(), stop() and loadConfig() are called by one controlling thread at a time (the index
// manager, or a reload thread). requestStop() and isStopped() may be called from any thread at any time.
// onFile() is called concurrently by the team threads of the enumeration.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "service/filesearchcallback.h"

class CIndexer;
class CIndexRule;
class CProcessHelper;

namespace platform {
class CEverything;
class CVolumeApi;
}  // namespace platform

class CEnumer : public IFileSearchCallback {
public:
    // Smallest and largest file size handed to the indexer, in bytes (both included).
    static constexpr std::uint64_t kMinFileSize = 5;
    static constexpr std::uint64_t kMaxFileSize = 52428800;  // 50 MiB
    // The Everything probe must give more than this many results for Everything to be used.
    static constexpr std::uint32_t kEverythingProbeMin = 5;

    // `indexer` (not owned) receives every accepted file; it must outlive the enumerator. Loads the
    // configuration (loadConfig).
    explicit CEnumer(CIndexer* indexer);
    // Ends a running KRIHelper and waits for the enumeration thread (which ends promptly once stopped).
    ~CEnumer() override;
    CEnumer(const CEnumer&) = delete;
    CEnumer& operator=(const CEnumer&) = delete;

    // Logs "Enumer load config.", then reads the enabled extensions of config.db, newest row first (each with its
    // dot, lower case as stored: ".pdf"), and each one's rule (a rule text that does not parse gives type 0, every
    // path matches; the folder list is de-duplicated and sorted). A config.db that cannot be read leaves the list
    // empty (logged). Safe while a run is in progress: a run keeps the configuration it started with.
    void loadConfig();

    // Logs "Enumer start.", clears the stop flag and starts the enumeration thread. A previous run's thread is
    // joined first (call stop() before to end it early).
    void start();

    // Logs "Enumer stop.", does requestStop() and waits until the enumeration thread has ended. A run stopped
    // during its enumeration leaves config.db untouched; one stopped later stops writing totals and states.
    void stop();

    // Sets the stop flag and ends a KRIHelper that is running (SIGKILL); does not wait for the thread. Every
    // enumeration loop, volume scan and config-lock wait ends at its next check. Any thread; idempotent.
    void requestStop();

    // The stop flag. Any thread.
    bool isStopped() override;

    // The acceptance path of the volume enumerators: drops a file whose path does not match the rule of its
    // extension (".": the extension in lower case); converts the time to Unix seconds ((ticks - 116444736000000000)
    // / 10,000,000, truncating toward zero); hands a CDocFile (simplify set) to CIndexer::onFileChanged; counts
    // the file under its lower-case extension. Called concurrently by team threads.
    void onFile(const FileSearchItem& item) override;

    // ---- seams, set before start() ----

    // The KRIHelper program, an absolute path; default: "KRIHelper" in the folder of the running executable.
    void setHelperProgram(const QString& path);
    // The counts block's name; "Global\KR_SMT_NDIHELPER" unless set (tests that run side by side).
    void setCountsBlockName(const QString& name);
    // The Everything service to probe; default: the platform's stand-in, which reports that none runs.
    void setEverything(std::shared_ptr<platform::CEverything> everything);
    // The volume calls; default platform::CVolumeApi::system(). Not owned.
    void setVolumeApi(platform::CVolumeApi* api);

    // ---- for tests ----

    // The per-extension counts of the current or last run (lower case, without the dot). Any thread.
    QHash<QString, int> counts() const;
    // The extension list as loaded.
    QStringList extensions() const;
    // True while the enumeration thread runs.
    bool isRunning() const { return m_running; }

private:
    struct Config;

    void run();
    std::shared_ptr<const Config> config() const;
    void enumByEverything(const Config& config);
    void enumByUsn(const Config& config);
    bool probeEverything();
    // Starts KRIHelper and waits for it; adds the counts it leaves in the counts block.
    void runNetworkHelper();
    void writeTotals(const Config& config);
    // Takes the config lock, waiting until it is free or the run is stopped; false when stopped.
    bool takeConfigLock();
    void addCount(const QString& extensionLower, int n);

    CIndexer* m_indexer;

    mutable std::mutex m_configLock;
    std::shared_ptr<const Config> m_config;     // guarded by m_configLock; what the next run takes
    std::shared_ptr<const Config> m_runConfig;  // guarded by m_configLock; the running run's (null between runs)

    mutable std::mutex m_countLock;
    QHash<QString, int> m_counts;  // guarded by m_countLock

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::thread m_thread;

    std::mutex m_helperLock;                   // orders a KRIHelper start against requestStop's terminate
    std::unique_ptr<CProcessHelper> m_helper;  // guarded by m_helperLock for start and terminate

    QString m_helperProgram;
    QString m_countsBlockName;
    std::shared_ptr<platform::CEverything> m_everything;
    platform::CVolumeApi* m_volumeApi;
};
