#include "common/sysutils.h"

#include <QDir>
#include <QFileInfo>
#include <QTimeZone>
#include <memory>

#include "common/logsink.h"
#include "platform/cpu.h"
#include "platform/crashhandler.h"
#include "platform/fileinfo.h"
#include "platform/filelock.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/privileges.h"
#include "platform/process.h"

namespace kr {
namespace {

// Native path for a Windows-form or native absolute path; empty when neither.
QString nativeOf(const QString& path) {
    if (path.size() >= 2 && path[1] == ':' && path[0].isLetter()) return platform::toNativePath(path);
    if (path.startsWith('/')) return path;
    return {};
}

// Native form of a Windows path for people to read in the log, the Windows form when the drive table lacks it.
QString shownPath(const QString& windowsPath) {
    const QString native = platform::toNativePath(windowsPath);
    return native.isEmpty() ? windowsPath : native;
}

bool existsInOotiDir(const QString& fileName) {
    const QString native = platform::toNativePath(getOotiDir() + "\\" + fileName);
    return !native.isEmpty() && QFileInfo::exists(native);
}

}  // namespace

std::int64_t toFileTimeTicks(const QDateTime& time) {
    static const QDateTime epoch(QDate(1601, 1, 1), QTime(0, 0), Qt::UTC);
    if (!time.isValid()) return 0;
    return epoch.msecsTo(time) * 10000;
}

bool enablePrivilege(const QString& privilegeName) { return platform::enablePrivilege(privilegeName); }

bool isTempName(const QString& suffix, const QString& fileName) {
    return fileName.startsWith('~') || suffix.compare(QLatin1String("tmp"), Qt::CaseInsensitive) == 0 ||
           suffix.compare(QLatin1String("temp"), Qt::CaseInsensitive) == 0;
}

std::uint64_t workingSetSize() { return platform::workingSetSize(); }

void emptyWorkingSet() { platform::trimWorkingSet(); }

bool setFileCompression(const QString& path) { return platform::setFileCompressed(nativeOf(path)); }

QString instanceGuardName(const QString& programPath) {
    return QStringLiteral("Global\\%1_%2").arg(QFileInfo(programPath).baseName(), QStringLiteral("KRFS"));
}

namespace {
// The guard a process holds: the named lock in the runtime folder and the lock beside config.db, which holds
// whatever runtime folder the program was given.
struct InstanceGuardLocks {
    platform::CFileLock named, beside;
};
// The guard this process holds, from its first isAnotherInstanceRunning() that took it.
std::unique_ptr<InstanceGuardLocks>& heldGuard() {
    static std::unique_ptr<InstanceGuardLocks> held;
    return held;
}
QString& guardError() {
    static QString error;
    return error;
}
}  // namespace

QString instanceGuardFile(const QString& programPath) {
    return platform::appDataDir() + QLatin1Char('/') + QFileInfo(programPath).baseName() + QStringLiteral(".lock");
}

bool isAnotherInstanceRunning() {
    enablePrivilege(QStringLiteral("SeDebugPrivilege"));
    enablePrivilege(QStringLiteral("SeBackupPrivilege"));
    enablePrivilege(QStringLiteral("SeRestorePrivilege"));
    guardError().clear();
    // The first locks taken are kept until the process ends (or releaseInstanceGuard); the kernel drops them
    // then, however the process ends.
    std::unique_ptr<InstanceGuardLocks>& held = heldGuard();
    const QString program = platform::exePath();
    const QString name = instanceGuardName(program);
    auto guard = std::make_unique<InstanceGuardLocks>();
    bool guarded = false;
    if (guard->named.openNamed(name)) {
        if (!guard->named.lockExclusive(false)) return true;
        guarded = true;
    } else {
        // A guard file that exists but may not be opened belongs to an instance we cannot see into.
        const QString path = platform::CFileLock::namedPath(name);
        if (!path.isEmpty() && QFileInfo::exists(path)) return true;
    }
    if (guard->beside.open(instanceGuardFile(program))) {
        if (!guard->beside.lockExclusive(false)) return true;
        guarded = true;
    }
    if (!guarded) {
        // Running without any guard could put two instances on one config.db: refuse to run instead.
        guardError() = QStringLiteral("no single-instance guard could be taken: %1; %2")
                           .arg(guard->named.errorText(), guard->beside.errorText());
        return true;
    }
    if (!held) held = std::move(guard);
    return false;
}

QString instanceGuardError() { return guardError(); }

void releaseInstanceGuard() { heldGuard().reset(); }

QString formatCpuId(std::uint32_t edx, std::uint32_t eax) {
    return (QString::number(edx, 16) + QString::number(eax, 16)).toUpper();
}

QString getCpuId() {
    std::uint32_t eax = 0, edx = 0;
    if (!platform::cpuidLeaf1(&eax, &edx)) return {};
    return formatCpuId(edx, eax);
}

bool isProcessRunning(const QString& exeName) { return !platform::findProcessesByName(exeName).isEmpty(); }

void killProcessByName(const QString& exeName) { platform::killProcessesByName(exeName); }

void killChildProcessByName(const QString& exeName) { platform::killChildProcessesByName(exeName); }

bool appendPathW(const char16_t* component, char16_t* buffer) {
    if (!component || !buffer) return false;
    int len = 0;
    while (len < kPathBufferChars && buffer[len]) ++len;
    if (len == kPathBufferChars) return false;
    int componentLen = 0;
    while (componentLen < kPathBufferChars && component[componentLen]) ++componentLen;
    const bool separator = len == 0 || buffer[len - 1] != u'\\';
    if (len + (separator ? 1 : 0) + componentLen + 1 > kPathBufferChars) return false;
    if (separator) buffer[len++] = u'\\';
    for (int i = 0; i < componentLen; ++i) buffer[len++] = component[i];
    buffer[len] = 0;
    return buffer[0] != 0;
}

QString fromBase64(const QByteArray& text) { return QString::fromLatin1(QByteArray::fromBase64(text)); }

std::uint64_t getFileIndex(const QString& path) { return platform::fileIndex(nativeOf(path)); }

void repairPdfIFilterRegistration() {
    writeLog(QStringLiteral("PDF filter registration: there is no registry on Linux, nothing was repaired."));
    installOutsideIn();
}

void installOutsideIn() {
    if (existsInOotiDir(QStringLiteral("sccfi.dll"))) return;
    writeLog(QStringLiteral("Outside In is not installed in %1; the Linux build has no component installer, "
                            "nothing was installed.")
                 .arg(shownPath(getOotiDir())));
}

void uninstallOutsideIn() {
    if (!existsInOotiDir(QStringLiteral("unins000.exe"))) return;
    writeLog(QStringLiteral("Outside In uninstaller %1 is a Windows program; the Linux build does not run it, "
                            "nothing was removed.")
                 .arg(shownPath(getOotiDir() + "\\unins000.exe")));
}

void installCrashHandler() {
    const QString exe = platform::exePath();
    QString dir = platform::exeDir();
    if (!QFileInfo(dir).isWritable()) dir = platform::appDataDir();
    platform::installCrashHandler(dir, exe.isEmpty() ? QStringLiteral("program") : QFileInfo(exe).fileName());
}

}  // namespace kr
