/*
 * Thin wrappers over Qt and the platform layer for files, message boxes, the clipboard, the
 * desktop file manager, processes and a clock, all behind one CShell reached through shell().
 * setShell() installs an object that shell() returns instead of the built-in instance from then
 * on; passing null brings the built-in one back. Message boxes run through uiSeam().execBox() and
 * take their titles and button labels from langText().
 */
#include "gui/shell/shell.h"

#include "gui/window/uiseam.h"

#include "common/langtext.h"
#include "platform/process.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <atomic>

namespace {

// Null means shell() returns its own static instance.
std::atomic<CShell*> g_replacement{nullptr};

// 1 MiB per read in copyFile(); each chunk is passed to the progress callback.
constexpr qint64 kCopyChunk = 1 << 20;

}  // namespace

CShell::~CShell() = default;

// QFileInfo follows links, so a link whose target is gone still counts as existing through
// isSymLink().
bool CShell::exists(const QString& path) {
    const QFileInfo fi(path);
    return fi.exists() || fi.isSymLink();
}

bool CShell::isFolder(const QString& path) { return QFileInfo(path).isDir(); }

bool CShell::makeFolder(const QString& path) { return !path.isEmpty() && QDir().mkpath(path); }

// NewOnly makes the copy fail rather than overwrite an existing target. Once the target is open,
// every failure removes it, a cancel by the callback included. progress receives each chunk's
// size: a 2.5 MiB file gives 1048576, 1048576, then 524288.
bool CShell::copyFile(const QString& from, const QString& to, const std::function<bool(qint64)>& progress) {
    if (!QFileInfo(from).isFile()) return false;  // a pipe or a device would block or never end
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly)) return false;
    QFile out(to);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return false;
    const auto fail = [&out] {
        out.close();
        out.remove();
        return false;
    };
    QByteArray chunk;
    for (;;) {
        chunk = in.read(kCopyChunk);
        if (in.error() != QFileDevice::NoError) return fail();
        // An empty read without an error is the end of the file.
        if (chunk.isEmpty()) break;
        if (out.write(chunk) != chunk.size()) return fail();
        if (progress && !progress(chunk.size())) return fail();
    }
    // The times are set after the last byte reached the file, so that nothing written later moves them.
    if (!out.flush()) return fail();
    const QFileInfo source(from);
    out.setPermissions(in.permissions());
    out.setFileTime(source.lastModified(), QFileDevice::FileModificationTime);
    out.setFileTime(source.lastRead(), QFileDevice::FileAccessTime);
    out.close();
    // An error at close, where remaining data is written out, removes the target as well.
    if (out.error() != QFileDevice::NoError) {
        out.remove();
        return false;
    }
    return true;
}

// The new link gets the absolute path Qt reports as the old link's target; a path that is no link
// gives an empty target and false.
bool CShell::copyLink(const QString& from, const QString& to) {
    const QString target = QFileInfo(from).symLinkTarget();
    return !target.isEmpty() && QFile::link(target, to);
}

platform::RenameResult CShell::rename(const QString& from, const QString& to) { return platform::renamePath(from, to); }

bool CShell::remove(const QString& path) {
    const QFileInfo fi(path);
    // A link to a folder is removed as a link, leaving the folder's contents alone. A path that is
    // already gone counts as removed.
    if (fi.isDir() && !fi.isSymLink()) return QDir(path).removeRecursively();
    return QFile::remove(path) || !exists(path);
}

bool CShell::moveToTrash(const QString& path) { return QFile::moveToTrash(path); }

bool CShell::ask(const QString& text) {
    QMessageBox box(QMessageBox::Question, kr::gui::langText(kr::gui::kTextMessageTitle), text,
                    QMessageBox::Yes | QMessageBox::No);
    box.button(QMessageBox::Yes)->setText(kr::gui::langText(kr::gui::kTextOk));
    box.button(QMessageBox::No)->setText(kr::gui::langText(kr::gui::kTextCancel));
    // Yes and No are shown as OK and Cancel; No is the default, and closing the box counts as No.
    box.setDefaultButton(QMessageBox::No);
    return uiSeam().execBox(box) == box.button(QMessageBox::Yes);
}

void CShell::tell(const QString& text) {
    QMessageBox box(QMessageBox::Warning, kr::gui::langText(kr::gui::kTextErrorTitle), text, QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setText(kr::gui::langText(kr::gui::kTextOk));
    uiSeam().execBox(box);
}

// Takes ownership of data: it is deleted when there is no GUI application, else handed to the
// clipboard.
bool CShell::setClipboard(QMimeData* data) {
    QClipboard* clipboard = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard()
                                                                                          : nullptr;
    if (!clipboard) {
        delete data;
        return false;
    }
    clipboard->setMimeData(data);
    return true;
}

// Calls ShowItems of the freedesktop FileManager1 interface on the session bus with an empty
// startup id, blocking for at most timeoutMs; an error reply or a timeout gives false.
bool CShell::showItems(const QStringList& fileUrls, int timeoutMs) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << fileUrls << QString();
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool CShell::openUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

qint64 CShell::findProcess(const QString& imageName) {
    const QList<platform::ProcessId> pids = platform::findProcessesByName(imageName);
    return pids.isEmpty() ? -1 : qint64(pids.first());
}

bool CShell::isServiceRunning() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // A service process is this user's when its XDG_RUNTIME_DIR equals ours. One whose environment
    // cannot be read still counts as running if its CPU time can be read; one with neither
    // readable is taken as already ended.
    for (const platform::ProcessId pid : platform::findProcessesByName(QStringLiteral("KRService.exe"))) {
        QByteArray theirs;
        if (!platform::processEnvironmentValue(pid, QByteArrayLiteral("XDG_RUNTIME_DIR"), &theirs)) {
            std::uint64_t time = 0;
            if (platform::processCpuTime(pid, &time)) return true;  // still runs: it may be the user's
            continue;                                               // ended meanwhile
        }
        if (theirs == runtime) return true;
    }
    return false;
}

bool CShell::processCpuTime(qint64 pid, std::uint64_t* time100ns) { return platform::processCpuTime(pid, time100ns); }

int CShell::processorCount() { return platform::onlineProcessorCount(); }

qint64 CShell::monotonicMs() {
    // The clock starts at the first call, so values are milliseconds since then and the first one
    // is about 0.
    static const QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

QByteArray CShell::osRelease() {
    // The first of the two standard paths that opens, read up to 64 KiB; empty when neither opens.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        QFile f(QString::fromLatin1(path));
        if (f.open(QIODevice::ReadOnly)) return f.read(64 * 1024);
    }
    return {};
}

CShell& shell() {
    static CShell real;
    // Read at every call, so a setShell() takes effect at the next call.
    CShell* replacement = g_replacement.load();
    return replacement ? *replacement : real;
}

void setShell(CShell* replacement) { g_replacement.store(replacement); }
