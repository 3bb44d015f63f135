/*
 * Runs the service's full enumeration on its own thread. run snapshots the configuration, clears
 * the counts, enumerates through Everything or the per-volume walk, then runs the network helper
 * and writes each extension's total and state. Files reach the indexer either straight from the
 * Everything team loop or through onFile, which volume enumerators call concurrently; both count
 * accepted files per lower-case extension under m_countLock. m_stop is checked in every loop, team
 * task, helper start and config-lock wait. The configuration pointer is swapped under
 * m_configLock, so loadConfig during a run leaves that run's rules unchanged.
 */
#include "service/enumer.h"

#include <QMap>
#include <vector>

#include "common/documents/docfile.h"
#include "common/documents/memeryshare.h"
#include "common/logsink.h"
#include "common/settings/configdb.h"
#include "common/settings/configlock.h"
#include "common/settings/indexrule.h"
#include "platform/drivetable.h"
#include "platform/everything.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/volumeapi.h"
#include "service/enumconfig.h"
#include "service/indexer.h"
#include "service/ntfsmft.h"
#include "service/parallelworkqueue.h"
#include "service/processhelper.h"
#include "service/teamloop.h"
#include "service/volumerecord.h"
#include "service/volumeenumer.h"

namespace {

const QString kCountsBlock = QStringLiteral("Global\\KR_SMT_NDIHELPER");
// Everything: sort by date modified, newest first; ask for file name, full path, size, date modified, attributes.
constexpr std::uint32_t kEverythingSort = 14;
constexpr std::uint32_t kEverythingRequestFlags = 0x155;
// Longest search text the Everything query takes, in UTF-16 units.
constexpr int kEverythingSearchChars = 259;
// How long one wait for the config lock lasts before the stop flag is looked at again.
constexpr int kConfigLockSliceMs = 100;

QString finishLine(const QString& extension, int total) {
    return QStringLiteral("Enum %1 finish, total: %2.").arg(extension, QString::number(total));
}

}  // namespace

// m_config starts as an empty Config, so config() and onFile never see a null pointer; loadConfig
// then replaces it.
CEnumer::CEnumer(CIndexer* indexer)
    : m_indexer(indexer),
      m_config(std::make_shared<const Config>()),
      m_helper(std::make_unique<CProcessHelper>()),
      m_helperProgram(platform::exeDir() + QLatin1Char('/') +
                      platform::linuxImageName(QStringLiteral("KRIHelper.exe"))),
      m_countsBlockName(kCountsBlock),
      m_everything(std::make_shared<platform::CEverything>()),
      m_volumeApi(platform::CVolumeApi::system()) {
    loadConfig();
}

CEnumer::~CEnumer() {
    // The thread works on this object: it is ended and joined rather than left running.
    requestStop();
    if (m_thread.joinable()) m_thread.join();
}

void CEnumer::loadConfig() {
    kr::writeLog(QStringLiteral("Enumer load config."));
    // config.db is read before the lock is taken, so a slow read never blocks onFile's lookups;
    // only the pointer swap is guarded.
    std::shared_ptr<const Config> config = Config::load(QStringLiteral("Enumer load config"));
    std::lock_guard lk(m_configLock);
    m_config = std::move(config);
}

std::shared_ptr<const CEnumer::Config> CEnumer::config() const {
    std::lock_guard lk(m_configLock);
    return m_config;
}

void CEnumer::start() {
    kr::writeLog(QStringLiteral("Enumer start."));
    // A finished previous thread must be joined before m_thread is reassigned, because assigning
    // to a joinable std::thread calls std::terminate.
    if (m_thread.joinable()) m_thread.join();
    m_stop = false;
    // Set here rather than inside the thread, so isRunning is already true when start returns.
    m_running = true;
    m_thread = std::thread([this] {
        run();
        m_running = false;
    });
}

void CEnumer::stop() {
    kr::writeLog(QStringLiteral("Enumer stop."));
    requestStop();
    if (m_thread.joinable()) m_thread.join();
}

void CEnumer::requestStop() {
    // The flag is set before the helper lock is taken. A runNetworkHelper that takes the lock
    // later sees it and starts nothing, and a helper already started is terminated here.
    m_stop = true;
    std::lock_guard lk(m_helperLock);
    m_helper->terminate();
}

bool CEnumer::isStopped() { return m_stop; }

void CEnumer::setHelperProgram(const QString& path) { m_helperProgram = path; }
void CEnumer::setCountsBlockName(const QString& name) { m_countsBlockName = name; }
void CEnumer::setEverything(std::shared_ptr<platform::CEverything> everything) { m_everything = std::move(everything); }
// A null api restores the system volume calls.
void CEnumer::setVolumeApi(platform::CVolumeApi* api) { m_volumeApi = api ? api : platform::CVolumeApi::system(); }

QHash<QString, int> CEnumer::counts() const {
    std::lock_guard lk(m_countLock);
    return m_counts;
}

QStringList CEnumer::extensions() const { return config()->extensions; }

void CEnumer::addCount(const QString& extensionLower, int n) {
    std::lock_guard lk(m_countLock);
    m_counts[extensionLower] += n;
}

void CEnumer::onFile(const FileSearchItem& item) {
    std::shared_ptr<const Config> config;
    {
        std::lock_guard lk(m_configLock);
        // During a run, files go through that run's snapshot, so a mid-run loadConfig does not
        // change acceptance; between runs the latest configuration is used.
        config = m_runConfig ? m_runConfig : m_config;
    }
    if (config->offer(item, m_indexer)) addCount(item.extension.toLower(), 1);
}

void CEnumer::run() {
    std::shared_ptr<const Config> config = this->config();
    {
        std::lock_guard lk(m_configLock);
        // The snapshot is published for onFile, which the volume enumerators call back, so both
        // enumeration paths apply the same rules.
        m_runConfig = config;
    }
    {
        std::lock_guard lk(m_countLock);
        // Emptied so that counts() reflects only this run.
        m_counts.clear();
    }
    if (probeEverything())
        enumByEverything(*config);
    else
        enumByUsn(*config);
    // A stopped enumeration skips the helper and all config.db writes, leaving the previous totals
    // and states as they were.
    if (!m_stop) {
        runNetworkHelper();
        writeTotals(*config);
    }
    std::lock_guard lk(m_configLock);
    // Cleared so that onFile uses the latest loaded configuration between runs.
    m_runConfig.reset();
}

bool CEnumer::probeEverything() {
    platform::CEverything& e = *m_everything;
    e.reset();
    e.cleanUp();
    e.setSearch(QStringLiteral("*.cpl"));
    // numResults is read only when the query succeeded. More than five "*.cpl" results are needed:
    // exactly 5 gives false and the USN path is taken.
    const bool answered = e.query(true) && e.numResults() > kEverythingProbeMin;
    e.reset();
    return answered;
}

void CEnumer::enumByEverything(const Config& config) {
    kr::writeLog(QStringLiteral("Enum by Everything begin."));
    platform::CEverything& e = *m_everything;
    for (const QString& ext : config.extensions) {
        if (m_stop) break;
        const QString search = QLatin1Char('*') + ext;
        if (search.size() > kEverythingSearchChars) continue;  // a cut search would name another extension
        const std::shared_ptr<const CIndexRule> rule = config.rule(ext);
        e.cleanUp();
        e.setSearch(search);
        e.setSort(kEverythingSort);
        e.setRequestFlags(kEverythingRequestFlags);
        e.query(true);
        // Atomic because the team threads increment it concurrently.
        std::atomic<int> accepted{0};
        // ".pdf" becomes "pdf", the form used for CDocFile and for the count keys.
        const QString docExtension = ext.mid(1);
        runStaticTeam(int(e.numResults()), CParallelWorkQueue::defaultTeamSize(), [&](int i) {
            const std::uint32_t index = std::uint32_t(i);
            // Directories and names beginning with '~' are skipped.
            if (m_stop || (e.resultAttributes(index) & platform::kFileAttributeDirectory) ||
                e.resultFileName(index).startsWith(QLatin1Char('~')))
                return;
            std::int64_t size = 0;
            // A size that cannot be read is rejected. Accepted sizes run from 5 to 52428800 bytes
            // inclusive: a 4-byte file is dropped and a file of exactly 50 MiB is kept.
            if (!e.resultSize(index, &size) || size < std::int64_t(kMinFileSize) || size > std::int64_t(kMaxFileSize))
                return;
            char16_t buffer[CVolumeEnumer::kPathChars];
            const std::uint32_t length = e.resultFullPathName(index, buffer, CVolumeEnumer::kPathChars);
            if (length == 0 || length >= std::uint32_t(CVolumeEnumer::kPathChars)) return;  // never a cut path
            const QString path = QString::fromUtf16(buffer, qsizetype(length));
            if (rule && !rule->match(path)) return;
            std::int64_t modified = 0;
            e.resultDateModified(index, &modified);
            if (m_indexer)
                m_indexer->onFileChanged(std::make_shared<CDocFile>(fileTimeToUnixSeconds(modified), path, docExtension, true));
            ++accepted;
        });
        // The count is taken only after runStaticTeam returns, so accepted is final.
        e.reset();
        // Zero is added too, so every listed extension gets a key on this path and writeTotals
        // writes its total even when nothing matched.
        addCount(docExtension.toLower(), accepted);
        kr::writeLog(finishLine(ext, accepted));
    }
    kr::writeLog(QStringLiteral("Enum by Everything end."));
}

void CEnumer::enumByUsn(const Config& config) {
    kr::writeLog(QStringLiteral("Enum by USN begin."));
    // The consistency pass that ran just before read the tables of the drives with a large index: those are
    // taken over rather than read again (a read walks every folder of the drive).
    std::shared_ptr<CNtfsMft> scans = m_indexer ? m_indexer->takeVolumeScans() : nullptr;
    // Scans made through a different volume API from this enumerator's are discarded, and those
    // drives are read afresh.
    if (scans && scans->api() != m_volumeApi) scans.reset();
    std::vector<std::shared_ptr<CVolumeEnumer>> volumes;
    for (const platform::DriveInfo& drive : platform::CDriveTable::instance().drives()) {
        if (m_stop) break;
        // Network drives are KRIHelper's: it indexes them in the user's session, into the same databases.
        if (drive.type == platform::DriveType::Remote) continue;
        auto volume = std::make_shared<CVolumeEnumer>(m_volumeApi);
        std::unique_ptr<platform::CVolumeHandle> scanned = scans ? scans->takeVolume(drive.letter) : nullptr;
        // A drive is adopted only when both its handle and its record were taken. Otherwise it is
        // opened anew, and a handle taken without a record is destroyed at the end of the
        // iteration.
        std::shared_ptr<CVolumeRecord> table = scanned ? scans->takeRecord(drive.letter) : nullptr;
        if (table)
            volume->adopt(drive.letter, std::move(scanned), *table);
        else
            volume->open(drive.letter, this);
        volumes.push_back(std::move(volume));
    }
    // Scans of drives not listed in the table are released before the long walk.
    scans.reset();
    // One team task per volume, so drives are walked in parallel; after a stop, volumes not yet
    // begun are skipped.
    runStaticTeam(int(volumes.size()), CParallelWorkQueue::defaultTeamSize(), [&](int i) {
        if (m_stop) return;
        CVolumeEnumer& volume = *volumes[size_t(i)];
        if (volume.isNtfs())
            volume.enumFiles(this, config.extensions);
        else
            volume.enumByDirIterator(config.extensions, this);
    });
    kr::writeLog(QStringLiteral("Enum by USN end."));
}

void CEnumer::runNetworkHelper() {
    // The block is made before KRIHelper starts and held until it has been read, so KRIHelper finds it and every
    // run starts from a zero-filled block.
    CMemeryShare block(CMemeryShare::CountsBlock, m_countsBlockName);
    bool started = false;
    {
        std::lock_guard lk(m_helperLock);
        // Checking m_stop under m_helperLock pairs with requestStop: either the stop is seen here,
        // or terminate runs after the start and ends the helper.
        if (m_stop) return;
        started = m_helper->startAsUser(m_helperProgram);
    }
    if (!started) return;
    // The wait happens outside the helper lock, so requestStop can take the lock and terminate the
    // helper meanwhile.
    m_helper->waitForExit();
    QMap<QString, int> network;
    if (m_stop || !block.view() || !block.readExtCounts(network)) return;
    std::lock_guard lk(m_countLock);
    // Only extensions already counted locally receive the helper's counts. For example, helper
    // "pdf":3 with local "pdf":10 gives 13, while a helper-only "xyz" is dropped.
    for (auto it = network.cbegin(); it != network.cend() && !m_stop; ++it) {
        auto count = m_counts.find(it.key());
        if (count != m_counts.end()) *count += it.value();
    }
}

// The wait is taken in 100 ms slices, so a stop is noticed within about one slice.
bool CEnumer::takeConfigLock() {
    while (!m_stop)
        if (kr::waitConfigLockFor(kConfigLockSliceMs)) return true;
    return false;
}

void CEnumer::writeTotals(const Config& config) {
    const QHash<QString, int> counts = this->counts();
    for (const QString& ext : config.extensions) {
        if (m_stop) break;
        // ".pdf" is looked up as "pdf", the count key form.
        auto count = counts.constFind(ext.mid(1).toLower());
        if (count != counts.cend()) {
            // The lock is taken and released around each single write, so other config.db users
            // are not shut out for the whole loop. A stop while waiting ends all further writes.
            if (!takeConfigLock()) break;
            kr::setExtTotal(ext, *count);
            kr::releaseConfigLock();
            kr::writeLog(finishLine(ext, *count));
        }
        if (!takeConfigLock()) break;
        // The state is written for every listed extension, whether or not it has a count.
        kr::setExtStat(ext, kr::ExtEnumerated);
        kr::releaseConfigLock();
    }
}
