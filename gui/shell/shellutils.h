// Shell and system utilities of the window: the size text of the result list, copying, moving and deleting files,
// putting files on the clipboard for the file manager, the processor use of a named process for the indexing
// indicator, the system's name for usage analytics, and showing a file in the file manager.
//
// Paths are native paths; callers convert the Windows-form paths of the index first (platform::toNativePath).
// Any number of paths of any length is taken. Every call outside the program goes through shell() (shell.h).
// GUI thread only, except GetProcessCpuUsage and openProcessByNameExact, which any thread may call.
#pragma once

#include <QString>
#include <QStringList>

// Operation codes of ShellFileOperation (the values of the Windows shell's file operations).
enum ShellOperation : int {
    kShellMove = 1,
    kShellCopy = 2,
    kShellDelete = 3,
};

// Modes of CopyFilesToClipboard: 2 copies; the callers pass 1 for cut (any other value cuts).
enum ClipboardMode : int {
    kClipboardCut = 1,
    kClipboardCopy = 2,
};

// "1.00 KB" for anything below 1024 bytes (0 included); otherwise the size in KB, MB, GB or TB, whichever keeps
// the figure below 1024 (TB at most: "1024.00 TB"), with two decimals: 1536 -> "1.50 KB", 1048576 -> "1.00 MB".
QString FormatFileSize(quint64 size);

// Moves (1), copies (2) or deletes (3) the existing ones among `paths` (in their order; a path given twice counts
// once). Returns their number when everything succeeded, else 0: an unknown operation, no existing path, a
// refused question, a cancel and any failure give 0.
//  - Copy and move into `destination`, created with its missing parents first: files keep their modification
//    times; folders go with everything in them (symbolic links inside are copied as links). A name that is taken
//    becomes "name (2).ext", "name (3).ext", ... (nothing is ever overwritten). A move within one file system is a
//    rename; across file systems a copy, then the removal of the source (a source that cannot be removed leaves
//    the copy removed again and counts as failed). A progress window titled "In progress..." shows while it takes
//    long; its Cancel stops after the current file (whose partial copy is removed). Every failed path is named in
//    one box (text 1197).
//  - Delete asks first (text 1195 with the number of files, buttons 1069 / 1070), then moves each file to the
//    trash. Nothing is deleted for good: a file that cannot go to the trash stays and is named in one box (text
//    1196). `destination` is not used.
int ShellFileOperation(int operation, const QStringList& paths, const QString& destination);

// Puts the existing ones among `paths` on the clipboard as files for the file manager's paste, marked as copied
// (mode 2) or cut (any other mode), in the formats file managers read: "text/uri-list" (file URLs),
// "x-special/gnome-copied-files" ("copy" or "cut", then one file URL a line), "application/x-kde-cutselection"
// ("1" when cut, "0" when copied) and "text/plain" (one path a line). URLs carry UTF-8, so any name arrives
// intact. Returns the number of paths put there; 0 when none exists or the program has no clipboard.
int CopyFilesToClipboard(const QStringList& paths, int mode);

// The processor use of the current user's process of that image name since the previous call for the same name,
// in hundredths of a percent of the whole machine (0 to 10000). The first call for a name returns 0 and keeps a
// sample; no such process: 0, and the sample stays as it was. An elapsed time of 0, or a processor time below the
// sample's (another process has the name now), gives 0 and a fresh sample. Samples are guarded by a lock; the
// process is only read.
int GetProcessCpuUsage(const QString& imageName);

// The id of the current user's first process whose image name is exactly `imageName` ("KRService.exe" is the
// executable "KRService"; case-sensitive: "krservice.exe" does not find it), or kNoProcess.
constexpr qint64 kNoProcess = -1;
qint64 openProcessByNameExact(const QString& imageName);

// The system's name for usage analytics: PRETTY_NAME of the system's identification file ("Debian GNU/Linux 12
// (bookworm)"); "Unknown" when it is missing or shorter than 7 characters.
QString GetWindowsProductName();

// Shows the file (or folder) selected in a file manager window: org.freedesktop.FileManager1.ShowItems on the
// session bus, waiting at most 2 s. Without a bus or such a service, on an error or when the time runs out, the
// containing folder is opened with the desktop's default handler instead.
void ExplorerSelect(const QString& path);
