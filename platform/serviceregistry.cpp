/*
 * Keeps the on-disk side of the service manager. Under the root there is one folder per service
 * and a shared events.log. Each folder holds config.json, the installed record, and status.json,
 * the last reported status with the process id, its start time and the control socket path. Files
 * are read only when they are regular files of the calling user under 1 MiB, and they are written
 * to a temporary file renamed over the target. A process is identified by its id together with its
 * kernel start time from /proc, so effectiveStatus can tell a live service from one that ended or
 * whose id now belongs to another process. The thread-local last error, the error texts and the
 * socket naming in the runtime folder live here too.
 */
#include "platform/serviceregistry.h"

#include "platform/filelock.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace platform {

namespace {

// One slot per thread, so concurrent calls on several threads each see the error of their own last
// call.
thread_local ServiceError t_lastError = ServiceError::None;

const char* const kConfigFile = "config.json";
const char* const kStatusFile = "status.json";

// FNV-1a over the bytes: a stable short name for (root, service) in the runtime folder.
quint64 fnv1a(const QByteArray& bytes) {
    quint64 h = 14695981039346656037ull;
    for (char c : bytes) {
        h ^= quint8(c);
        h *= 1099511628211ull;
    }
    return h;
}

QByteArray readSmallFile(const QString& path, bool* ok) {
    *ok = false;
    // O_NOFOLLOW makes the open fail on a symbolic link rather than follow it.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    struct stat st {};
    QByteArray bytes;
    // Only a regular file of this user is read.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() && st.st_size < (1 << 20)) {
        bytes.resize(qsizetype(st.st_size));
        qsizetype got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
            // Short reads are continued. An end or error stops early, and the bytes are cut to
            // what arrived, still with ok set.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
        }
        bytes.truncate(got);
        *ok = true;
    }
    ::close(fd);
    return bytes;
}

bool isOwnDir(const QByteArray& native) {
    struct stat st {};
    // lstat, so a symbolic link to a directory does not count as one.
    return lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid();
}

}  // namespace

bool isPendingState(ServiceState state) {
    return state == ServiceState::StartPending || state == ServiceState::StopPending ||
           state == ServiceState::ContinuePending || state == ServiceState::PausePending;
}

QString serviceErrorText(ServiceError error) {
    switch (error) {
    case ServiceError::None: return QStringLiteral("The operation completed successfully.");
    case ServiceError::Unavailable: return QStringLiteral("The service registry cannot be used.");
    case ServiceError::InvalidName: return QStringLiteral("The name is not a valid service name.");
    case ServiceError::InvalidParameter: return QStringLiteral("The parameter is incorrect.");
    case ServiceError::NotInstalled: return QStringLiteral("The specified service does not exist as an installed service.");
    case ServiceError::Exists: return QStringLiteral("The specified service already exists.");
    case ServiceError::MarkedForDelete: return QStringLiteral("The specified service has been marked for deletion.");
    case ServiceError::AlreadyRunning: return QStringLiteral("An instance of the service is already running.");
    case ServiceError::NotActive: return QStringLiteral("The service has not been started.");
    case ServiceError::CannotAcceptNow: return QStringLiteral("The service cannot accept control messages at this time.");
    case ServiceError::ControlRefused: return QStringLiteral("The requested control is not valid for this service.");
    case ServiceError::Timeout: return QStringLiteral("The service did not respond to the start or control request in a timely fashion.");
    case ServiceError::StartFailed: return QStringLiteral("The service process could not be started or ended before it served.");
    case ServiceError::AccessDenied: return QStringLiteral("Access is denied.");
    case ServiceError::NotStartedByManager: return QStringLiteral("The service process was not started by the service manager.");
    case ServiceError::Io: return QStringLiteral("A file or socket of the service manager could not be used.");
    }
    // Reached only for a value outside the enumerators, for example one cast from a reply's
    // integer.
    return QStringLiteral("Unknown error.");
}

ServiceError lastServiceError() { return t_lastError; }
void setLastServiceError(ServiceError error) { t_lastError = error; }

qint64 processStartTime(qint64 pid) {
    // 0 means "not running" for every caller, which is why none of them accepts a stored start
    // time of 0.
    if (pid <= 0) return 0;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%lld/stat", static_cast<long long>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    // One read, leaving a byte for the terminating zero set below.
    const ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    // The command name may hold blanks and parentheses: the fields that follow start after its last ')'.
    const char* p = strrchr(buf, ')');
    if (!p) return 0;
    char state = 0;
    unsigned long long start = 0;
    // Field 3 is the state, field 22 the start time.
    if (sscanf(p + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
               &start) != 2)
        return 0;
    // Zombies and dead entries count as gone: the process has ended even though its id is still
    // held.
    if (state == 'Z' || state == 'X' || state == 'x') return 0;
    return qint64(start);
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes, bool sync) {
    static std::atomic<unsigned> counter{0};
    // The pid and a per-process counter keep concurrent writers apart, for example
    // status.json.tmp-4242-7.
    const QString tmp = QStringLiteral("%1.tmp-%2-%3").arg(path).arg(getpid()).arg(counter.fetch_add(1));
    const QByteArray nativeTmp = QFile::encodeName(tmp);
    // O_EXCL makes the open fail on an existing file instead of writing into it.
    const int fd = ::open(nativeTmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0600) == 0;  // whatever the umask
    qsizetype done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += n;
    }
    // fsync only when asked; records are synced, status writes are not.
    if (ok && sync && fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    // rename replaces the target in one step, so readers see the old file or the new one, never a
    // partial one.
    if (ok && ::rename(nativeTmp.constData(), QFile::encodeName(path).constData()) != 0) ok = false;
    // A failed write leaves no temporary file behind.
    if (!ok) ::unlink(nativeTmp.constData());
    return ok;
}

bool makePrivateDir(const QString& path) {
    const QString clean = QDir::cleanPath(path);
    // Only absolute paths are made.
    if (!clean.startsWith(QLatin1Char('/'))) return false;
    const QByteArray native = QFile::encodeName(clean);
    if (isOwnDir(native)) return true;
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    const QString parent = slash <= 0 ? QStringLiteral("/") : clean.left(slash);
    // Missing parents are made first, recursively and also with mode 0700; an existing parent is
    // used as it is, whoever owns it.
    if (parent != QLatin1String("/") && !QFileInfo::exists(parent) && !makePrivateDir(parent)) return false;
    // EEXIST is accepted because another process may make the same folder at the same moment.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return false;
    // Checked again, so a path that exists as a file, a link or another user's directory fails.
    return isOwnDir(native);
}

CServiceRegistry::CServiceRegistry(const QString& root) : m_root(root.isEmpty() ? defaultRoot() : QDir::cleanPath(root)) {}

QString CServiceRegistry::defaultRoot() {
    const QString forced = qEnvironmentVariable("KR_SCM_ROOT");
    if (!forced.isEmpty()) return QDir::cleanPath(forced);
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored, as the XDG base directory rules require, and
    // ~/.local/state is used instead.
    if (base.isEmpty() || !base.startsWith(QLatin1Char('/'))) base = QDir::homePath() + QStringLiteral("/.local/state");
    return QDir::cleanPath(base + QStringLiteral("/koriva/services"));
}

bool CServiceRegistry::ensureRoot() const { return makePrivateDir(m_root); }

bool CServiceRegistry::isValidName(const QString& name) {
    // "." and ".." would name the root or its parent as a service folder.
    if (name.isEmpty() || name.size() > 255 || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (QChar c : name) {
        // A slash or backslash would reach outside the root; control characters are refused too.
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    }
    // The folder name must fit a file name.
    return name.toUtf8().size() <= 255;
}

QString CServiceRegistry::serviceDir(const QString& name) const { return m_root + QLatin1Char('/') + name; }

QString CServiceRegistry::startLockPath(const QString& name) const {
    return serviceDir(name) + QStringLiteral("/start.lock");
}

QString CServiceRegistry::socketPath(const QString& name) const {
    const QString dir = CFileLock::runtimeDir();
    // Without a runtime folder the path is empty.
    if (dir.isEmpty()) return {};
    // Root and name are hashed together, separated by a newline, so the same service name under
    // two roots gets two sockets.
    const quint64 h = fnv1a(m_root.toUtf8() + '\n' + name.toUtf8());
    // The hash is written as 16 zero-padded hex digits.
    return dir + QStringLiteral("/scm-%1.sock").arg(h, 16, 16, QLatin1Char('0'));
}

QStringList CServiceRegistry::names() const {
    QStringList result;
    const QDir dir(m_root);
    for (const QString& entry : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        // Folders without config.json, such as those left by a remove cut short, are not listed.
        if (isValidName(entry) && QFileInfo::exists(serviceDir(entry) + QLatin1Char('/') + QLatin1String(kConfigFile)))
            result << entry;
    }
    return result;
}

ServiceError CServiceRegistry::readConfig(const QString& name, ServiceConfig* config, bool* markedForDelete) const {
    if (!isValidName(name)) return ServiceError::InvalidName;
    const QString path = serviceDir(name) + QLatin1Char('/') + QLatin1String(kConfigFile);
    // A missing record is NotInstalled, while one that exists but cannot be read is Io below.
    if (!QFileInfo::exists(path)) return ServiceError::NotInstalled;
    bool ok = false;
    const QByteArray bytes = readSmallFile(path, &ok);
    if (!ok) return ServiceError::Io;
    const QJsonObject o = QJsonDocument::fromJson(bytes).object();
    // Text that is not a JSON object parses to an empty object, so it fails this check like a
    // record whose name differs from its folder.
    if (o.value(QStringLiteral("name")).toString() != name) return ServiceError::Io;
    if (config) {
        config->name = name;
        config->displayName = o.value(QStringLiteral("displayName")).toString();
        config->description = o.value(QStringLiteral("description")).toString();
        config->program = o.value(QStringLiteral("program")).toString();
        // Any stored value other than Automatic's reads as Demand.
        config->startType = o.value(QStringLiteral("startType")).toInt() == int(StartType::Automatic)
                                ? StartType::Automatic
                                : StartType::Demand;
        config->interactive = o.value(QStringLiteral("interactive")).toBool();
        config->account = o.value(QStringLiteral("account")).toString();
        config->environment.clear();
        for (const QJsonValue& v : o.value(QStringLiteral("environment")).toArray()) config->environment << v.toString();
    }
    if (markedForDelete) *markedForDelete = o.value(QStringLiteral("markedForDelete")).toBool();
    return ServiceError::None;
}

ServiceError CServiceRegistry::writeConfig(const ServiceConfig& config, bool markedForDelete) const {
    if (!isValidName(config.name)) return ServiceError::InvalidName;
    if (!ensureRoot() || !makePrivateDir(serviceDir(config.name))) return ServiceError::Unavailable;
    QJsonObject o;
    o.insert(QStringLiteral("name"), config.name);
    o.insert(QStringLiteral("displayName"), config.displayName);
    o.insert(QStringLiteral("description"), config.description);
    o.insert(QStringLiteral("program"), config.program);
    o.insert(QStringLiteral("startType"), int(config.startType));
    o.insert(QStringLiteral("interactive"), config.interactive);
    o.insert(QStringLiteral("account"), config.account);
    o.insert(QStringLiteral("environment"), QJsonArray::fromStringList(config.environment));
    o.insert(QStringLiteral("markedForDelete"), markedForDelete);
    const QString path = serviceDir(config.name) + QLatin1Char('/') + QLatin1String(kConfigFile);
    // Records are written indented and synced to disk.
    return writeFileAtomically(path, QJsonDocument(o).toJson(QJsonDocument::Indented), true) ? ServiceError::None
                                                                                             : ServiceError::Io;
}

bool CServiceRegistry::removeService(const QString& name) const {
    if (!isValidName(name)) return false;
    QDir dir(serviceDir(name));
    // A folder that is already gone counts as removed.
    return !dir.exists() || dir.removeRecursively();
}

bool CServiceRegistry::readStoredStatus(const QString& name, StoredStatus* stored) const {
    if (!isValidName(name)) return false;
    bool ok = false;
    const QByteArray bytes = readSmallFile(serviceDir(name) + QLatin1Char('/') + QLatin1String(kStatusFile), &ok);
    if (!ok) return false;
    const QJsonObject o = QJsonDocument::fromJson(bytes).object();
    // An empty or non-JSON file gives no status.
    if (o.isEmpty()) return false;
    const int state = o.value(QStringLiteral("state")).toInt();
    // States outside Stopped through Paused are rejected, so the cast below stays within the
    // enumeration.
    if (state < int(ServiceState::Stopped) || state > int(ServiceState::Paused)) return false;
    stored->status.state = ServiceState(state);
    stored->status.controlsAccepted = o.value(QStringLiteral("controlsAccepted")).toInt();
    stored->status.win32ExitCode = o.value(QStringLiteral("win32ExitCode")).toInt();
    stored->status.serviceExitCode = o.value(QStringLiteral("serviceExitCode")).toInt();
    stored->status.checkPoint = o.value(QStringLiteral("checkPoint")).toInt();
    stored->status.waitHint = o.value(QStringLiteral("waitHint")).toInt();
    stored->status.pid = o.value(QStringLiteral("pid")).toInteger();
    stored->startTime = o.value(QStringLiteral("startTime")).toInteger();
    stored->socketPath = o.value(QStringLiteral("socket")).toString();
    return true;
}

bool CServiceRegistry::writeStoredStatus(const QString& name, const StoredStatus& stored) const {
    // The service folder is made if needed, so a status can be written before anything else exists
    // there.
    if (!isValidName(name) || !makePrivateDir(serviceDir(name))) return false;
    QJsonObject o;
    o.insert(QStringLiteral("state"), int(stored.status.state));
    o.insert(QStringLiteral("controlsAccepted"), stored.status.controlsAccepted);
    o.insert(QStringLiteral("win32ExitCode"), stored.status.win32ExitCode);
    o.insert(QStringLiteral("serviceExitCode"), stored.status.serviceExitCode);
    o.insert(QStringLiteral("checkPoint"), stored.status.checkPoint);
    o.insert(QStringLiteral("waitHint"), stored.status.waitHint);
    o.insert(QStringLiteral("pid"), stored.status.pid);
    o.insert(QStringLiteral("startTime"), stored.startTime);
    o.insert(QStringLiteral("socket"), stored.socketPath);
    return writeFileAtomically(serviceDir(name) + QLatin1Char('/') + QLatin1String(kStatusFile),
                               QJsonDocument(o).toJson(QJsonDocument::Compact), false);
}

ServiceStatus CServiceRegistry::effectiveStatus(const QString& name, StoredStatus* storedOut) const {
    StoredStatus stored;
    // A missing or unreadable file gives the default status, which has no pid and so reads as
    // stopped.
    if (!readStoredStatus(name, &stored)) stored = StoredStatus{};
    if (storedOut) *storedOut = stored;
    ServiceStatus status = stored.status;
    // Alive only when the recorded start time is nonzero and still matches the process now holding
    // that id.
    const bool alive = stored.status.pid > 0 && stored.startTime != 0 &&
                       processStartTime(stored.status.pid) == stored.startTime;
    if (!alive) {
        // Gone, replaced, or never started: stopped, whatever the file says.
        status.state = ServiceState::Stopped;
        status.pid = 0;
        status.controlsAccepted = 0;
        status.checkPoint = 0;
        status.waitHint = 0;
    } else if (status.state == ServiceState::Stopped) {
        status.state = ServiceState::StopPending;
        status.controlsAccepted = 0;
    }
    return status;
}

void CServiceRegistry::logEvent(const QString& name, const QString& message) const {
    const QByteArray tag = name.toUtf8();
    const QByteArray text = message.toUtf8();
    // syslog is written first, so the event is recorded even when the root folder cannot be used.
    syslog(LOG_ERR | LOG_USER, "%s: %s", tag.constData(), text.constData());
    if (!ensureRoot()) return;
    const QByteArray line = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8() + ' ' + tag + ": " +
                            QByteArray(text).replace('\n', ' ') + '\n';
    const QByteArray path = QFile::encodeName(m_root + QStringLiteral("/events.log"));
    // O_APPEND adds each line with a single write at the file's end.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    struct stat st {};
    // Only a file owned by this user is written, and it is kept at mode 0600.
    if (fstat(fd, &st) == 0 && st.st_uid == getuid()) {
        fchmod(fd, 0600);
        const ssize_t n = ::write(fd, line.constData(), size_t(line.size()));
        (void)n;
    }
    ::close(fd);
}

}  // namespace platform
