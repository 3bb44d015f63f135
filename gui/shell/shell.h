// The desktop shell as the window's utilities (shellutils.h) see it: files, the trash, the clipboard, the file
// manager, processes and the system's name. Every call those utilities make outside the program goes through
// one CShell, so a test replaces a single call (a trash that refuses, a rename that crosses file systems, a
// question answered without a box) and keeps the real rest.
//
// Paths are native paths ("/home/ann/a.txt"). Every method runs on the GUI thread unless it says otherwise.
#pragma once

#include "platform/renamepath.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>

class QMimeData;

class CShell {
public:
    CShell() = default;
    virtual ~CShell();
    CShell(const CShell&) = delete;
    CShell& operator=(const CShell&) = delete;

    // Files. exists() is true for anything with that name, a dangling symbolic link included.
    virtual bool exists(const QString& path);
    virtual bool isFolder(const QString& path);  // a folder, or a symbolic link to one
    virtual bool makeFolder(const QString& path);  // with every missing parent; true when it exists now

    // Copies the contents of the regular file (or link to one) `from` into the new file `to` (never over an existing one), then its
    // permissions and its modification and access times. `progress` (may be empty) is called with the bytes of each
    // chunk written; when it returns false the copy stops. On any failure or stop the partial `to` is removed and
    // the result is false.
    virtual bool copyFile(const QString& from, const QString& to, const std::function<bool(qint64)>& progress);

    // Makes `to` a symbolic link to where the link `from` points.
    virtual bool copyLink(const QString& from, const QString& to);

    // Renames within one file system, never over an existing name (platform::renamePath).
    virtual platform::RenameResult rename(const QString& from, const QString& to);

    // Removes a file or link, or a folder with everything in it. True when nothing of it is left.
    virtual bool remove(const QString& path);

    // Moves a file or folder to the user's trash (the freedesktop trash: files/ and info/<name>.trashinfo of the
    // home trash, or the trash of the file's own volume). False when it cannot; the file then stays.
    virtual bool moveToTrash(const QString& path);

    // Boxes. ask(): a question with the buttons OK (text 1069) and Cancel (text 1070); true for OK. tell(): a
    // warning with one OK button. Both modal, without owner window, run through the window's seam (uiseam.h).
    virtual bool ask(const QString& text);
    virtual void tell(const QString& text);

    // Puts `data` on the clipboard (which takes it over; it is deleted here when the clipboard cannot take it).
    // False when the program has no clipboard (no QGuiApplication).
    virtual bool setClipboard(QMimeData* data);

    // Asks the file manager on the session bus to show the items with these file URLs selected
    // (org.freedesktop.FileManager1.ShowItems, startup id ""), waiting at most `timeoutMs` for its answer. False
    // without a session bus, without such a service, on an error answer or when the time runs out.
    virtual bool showItems(const QStringList& fileUrls, int timeoutMs);

    // Opens a URL with the desktop's default handler (a folder URL opens the file manager there).
    virtual bool openUrl(const QUrl& url);

    // Processes and the system; these may be called from any thread.
    // The id of the current user's first process of that image name ("KRService.exe" is the executable
    // "KRService"; exact, case-sensitive), or -1 when none runs.
    virtual qint64 findProcess(const QString& imageName);
    // True while the user's KRService runs: a KRService process of the current user in this process's runtime
    // folder (XDG_RUNTIME_DIR, where the service's locks and status live), the service this window works with. One
    // whose environment cannot be read counts. A KRService of another runtime folder (a test's) does not.
    virtual bool isServiceRunning();
    // Processor time the process has used, in 100-nanosecond units; false when it cannot be read.
    virtual bool processCpuTime(qint64 pid, std::uint64_t* time100ns);
    virtual int processorCount();  // processors online, at least 1
    virtual qint64 monotonicMs();  // a clock in milliseconds that never goes back
    // The system's identification file (/etc/os-release, else /usr/lib/os-release); empty when neither is read.
    virtual QByteArray osRelease();
};

// The shell in use: the one installed by setShell(), else the real one. Thread-safe.
CShell& shell();

// Installs a shell (not owned; it must outlive its use); null restores the real one. Tests only.
void setShell(CShell* replacement);
