// Small system utilities shared by every program: time conversion, privileges, process look-up and termination,
// the single-instance guard, file compression and file indexes, path joining, base64, the set-up steps of the
// document-export component and the crash handler. None of them throws: failure shows in the result (false, 0 or
// an empty string). Paths may be given in Windows form ("C:\dir\a.txt", converted through the drive table) or as
// absolute native paths ("/home/ann/a.txt").
//
// Log lines go to the program's log database through common/logsink.h.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <cstdint>

namespace kr {

// 100-nanosecond ticks (FILETIME units) from 1601-01-01 00:00:00 UTC to `time`, at millisecond resolution:
// milliseconds between the two times, times 10000. 1970-01-01 00:00 UTC gives 116444736000000000. An invalid
// time gives 0. Thread-safe.
std::int64_t toFileTimeTicks(const QDateTime& time);

// Enables one privilege of the process ("SeDebugPrivilege", "SeBackupPrivilege", "SeRestorePrivilege",
// "SeTcbPrivilege"; see platform/privileges.h for the capability each stands for). True when it is now enabled;
// false for an unknown name and for a privilege the process does not hold.
bool enablePrivilege(const QString& privilegeName);

// True when the file name starts with "~" or the suffix is "tmp" or "temp" in any case.
bool isTempName(const QString& suffix, const QString& fileName);

// The process's current working set (resident memory) in bytes; 0 when it cannot be read.
std::uint64_t workingSetSize();

// Gives the process's free memory back to the system (Windows' EmptyWorkingSet on the own process).
void emptyWorkingSet();

// Opens the file read-write (a missing file is created empty) and asks the file system to compress it. False when
// the file cannot be opened or the file system does not compress files (on Linux most do not; btrfs does).
bool setFileCompression(const QString& path);

// The single-instance guard of a program: name := "Global\<base name>_KRFS", the base name being the file name of
// the program up to its first dot ("KRService"). Enables the debug, backup and restore privileges (results
// ignored), then takes the named lock file without waiting (platform/filelock.h: per user, released by the kernel
// when its holder dies, never inherited by programs the holder starts). Taken: the lock is kept for the life of
// the process and the result is false. Held by another process (or an earlier call of this process), or present
// but not accessible to this user: true. Besides it, the lock file instanceGuardFile() beside config.db is taken
// the same way, so that one instance runs per user and application folder whatever runtime folder (environment)
// each is given; one that cannot be opened (another user's) is passed over. When neither lock can be taken the
// result is true as well (never run unguarded) and instanceGuardError() says why. Call it from the program's
// entry thread.
bool isAnotherInstanceRunning();
// Why the last isAnotherInstanceRunning() could take no guard at all; empty when it took one or another instance
// holds it.
QString instanceGuardError();
// The guard's lock file in the application folder: "<appDataDir>/<base name>.lock" ("KRService.lock").
QString instanceGuardFile(const QString& programPath);

// Gives up the guard this process took, so that another instance can start (a program that hands over to an
// instance it has the service manager start). Does nothing when none is held. Call it from the program's entry
// thread.
void releaseInstanceGuard();

// The instance-guard name for a program file ("/opt/kr/KRService" -> "Global\KRService_KRFS").
QString instanceGuardName(const QString& programPath);

// Processor identification: EDX and then EAX of identification leaf 1, each in upper-case hexadecimal without
// leading zeros ("F0F" and "306A9" give "F0F306A9"). Empty where the processor cannot be identified.
QString getCpuId();
// The formatting of getCpuId for given register values.
QString formatCpuId(std::uint32_t edx, std::uint32_t eax);

// True when a process of the current user runs the executable named exactly `exeName` (case-sensitive;
// "KRIHelper.exe" names the Linux executable "KRIHelper").
bool isProcessRunning(const QString& exeName);

// Ends every process of the current user whose executable is named exactly `exeName`, as terminating with exit
// code 9 does on Windows: with SIGKILL. Processes of other users are never touched.
void killProcessByName(const QString& exeName);

// The same for this process's own children only: the helpers it started, never those of another program of the
// user (the window, the network-drive helper) that run under the same name.
void killChildProcessByName(const QString& exeName);

// Size, in UTF-16 code units and with its terminator, of the path buffers appendPathW works on.
inline constexpr int kPathBufferChars = 2048;

// Appends a path component to the zero-terminated UTF-16 path in `buffer` (kPathBufferChars units): an empty
// buffer becomes "\", a buffer not ending in "\" gets one, then the component follows. False, with the buffer
// unchanged, when the component or buffer is null, the buffer holds no terminator, or the result (terminator
// included) would not fit in kPathBufferChars units; otherwise true.
bool appendPathW(const char16_t* component, char16_t* buffer);

// Standard base64 decoding; the bytes are taken as Latin-1 characters.
QString fromBase64(const QByteArray& text);

// The file's index on its volume (the inode number; folders too). 0 when the path cannot be reached.
std::uint64_t getFileIndex(const QString& path);

// The document-export component's folder, in Windows form: "C:\Program Files (x86)\Common Files\OOTI" when the
// folder "C:\Program Files (x86)" exists (through the drive table), else "C:\Program Files\Common Files\OOTI".
QString getOotiDir();

// Windows repairs the PDF filter's registry entry here. There is no registry on Linux: logs that nothing was
// repaired, then runs installOutsideIn().
void repairPdfIFilterRegistration();

// Does nothing when "sccfi.dll" is present in the component's folder. Otherwise logs that the component is
// missing: the Linux build ships no component installer and runs none.
void installOutsideIn();

// When the component's uninstaller "unins000.exe" is present in its folder, logs that it is a Windows program that
// the Linux build does not run. Nothing is removed.
void uninstallOutsideIn();

// Installs the crash handler (platform/crashhandler.h) for this program: reports go beside the program file, or to
// the application data folder when the program's folder is not writable, named after the program's file name.
// Every main program calls it during static initialisation by linking the CMake target kr_crashguard.
void installCrashHandler();

}  // namespace kr
