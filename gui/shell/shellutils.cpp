#include "gui/shell/shellutils.h"

#include "common/langtext.h"
#include "gui/shell/shell.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QMimeData>
#include <QMutex>
#include <QProgressDialog>
#include <QUrl>
#include <algorithm>
#include <memory>

namespace {

constexpr int kShowItemsTimeoutMs = 2000;
constexpr int kProgressSteps = 1000;
constexpr int kProgressAfterMs = 1000;  // the progress window shows only for operations that take longer
constexpr int kMaxNameAttempts = 1000;

// The paths named in a failure box, each on a line of its own (the text puts its list after a colon).
QString lineList(const QStringList& paths) {
    QString out;
    for (const QString& p : paths) out += u'\n' + p;
    return out;
}

// The progress window of a copy or move, in shares of the bytes to handle. No window without a QApplication.
class Progress {
public:
    explicit Progress(qint64 totalBytes) : m_total(std::max<qint64>(totalBytes, 1)) {
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
        m_dialog = std::make_unique<QProgressDialog>();
        m_dialog->setWindowTitle(QStringLiteral("In progress..."));
        m_dialog->setCancelButtonText(kr::gui::langText(kr::gui::kTextCancel));
        m_dialog->setRange(0, kProgressSteps);
        m_dialog->setMinimumDuration(kProgressAfterMs);
        m_dialog->setWindowModality(Qt::ApplicationModal);  // so that setValue() lets Cancel through
        m_dialog->setAutoClose(false);
        m_dialog->setAutoReset(false);
        m_dialog->setValue(0);
    }

    void setLabel(const QString& path) {
        if (m_dialog) m_dialog->setLabelText(QFileInfo(path).fileName());
    }

    // Counts `bytes` as done; false once the user has cancelled.
    bool advance(qint64 bytes) {
        m_done += bytes;
        if (!m_dialog) return true;
        m_dialog->setValue(int(std::min<qint64>(m_done, m_total) * kProgressSteps / m_total));
        return !m_dialog->wasCanceled();
    }

    bool cancelled() const { return m_dialog && m_dialog->wasCanceled(); }

private:
    std::unique_ptr<QProgressDialog> m_dialog;
    qint64 m_total;
    qint64 m_done = 0;
};

// Bytes of a file, or of every file in a folder (links inside not followed).
qint64 bytesOf(CShell& sh, const QString& path) {
    if (!sh.isFolder(path)) return QFileInfo(path).size();
    qint64 total = 0;
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// A name in `folder` that nothing has yet: `name`, then "base (2).ext", "base (3).ext", ... The extension starts
// at the last dot; a name whose only dot leads it (".profile") has none.
QString freeName(CShell& sh, const QString& folder, const QString& name) {
    const QDir dir(folder);
    QString candidate = dir.filePath(name);
    if (!sh.exists(candidate)) return candidate;
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    for (int n = 2; n < kMaxNameAttempts; ++n) {
        candidate = dir.filePath(QStringLiteral("%1 (%2)%3").arg(base, QString::number(n), ext));
        if (!sh.exists(candidate)) return candidate;
    }
    return {};
}

QString canonical(const QString& path) { return QFileInfo(path).canonicalFilePath(); }

// True when `folder` is `item` or lies inside it: a folder cannot be copied or moved into itself.
bool isInside(const QString& folder, const QString& item) {
    const QString f = canonical(folder), i = canonical(item);
    return !f.isEmpty() && !i.isEmpty() && (f == i || f.startsWith(i + u'/'));
}

// Copies a file, or a folder with everything in it, to the new name `to`. Links inside a folder are copied as
// links; pipes, sockets and devices are left out. Whatever this call made is removed again when it fails.
bool copyTree(CShell& sh, const QString& from, const QString& to, Progress& progress) {
    if (!sh.isFolder(from)) return sh.copyFile(from, to, [&progress](qint64 n) { return progress.advance(n); });
    if (sh.exists(to) || !sh.makeFolder(to)) return false;
    const QFileInfoList entries =
        QDir(from).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& e : entries) {
        const QString target = QDir(to).filePath(e.fileName());
        bool ok = true;
        if (e.isSymLink()) ok = sh.copyLink(e.filePath(), target);
        else if (e.isDir() || e.isFile()) ok = copyTree(sh, e.filePath(), target, progress);
        if (!ok) {
            sh.remove(to);
            return false;
        }
    }
    return true;
}

bool copyItem(CShell& sh, const QString& src, const QString& folder, Progress& progress) {
    if (sh.isFolder(src) && isInside(folder, src)) return false;
    const QString target = freeName(sh, folder, QFileInfo(src).fileName());
    return !target.isEmpty() && copyTree(sh, src, target, progress);
}

bool moveItem(CShell& sh, const QString& src, const QString& folder, Progress& progress) {
    const QFileInfo fi(src);
    const bool folderItem = sh.isFolder(src) && !fi.isSymLink();  // a link is moved as the link itself
    if (canonical(fi.absolutePath()) == canonical(folder)) {
        progress.advance(bytesOf(sh, src));  // already there
        return true;
    }
    if (folderItem && isInside(folder, src)) return false;
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const QString target = freeName(sh, folder, fi.fileName());
        if (target.isEmpty()) return false;
        switch (sh.rename(src, target)) {
        case platform::RenameResult::Renamed:
            progress.advance(bytesOf(sh, target));
            return true;
        case platform::RenameResult::TargetTaken:
            continue;  // the name was taken meanwhile: pick the next free one
        case platform::RenameResult::CrossDevice: {
            const bool copied = fi.isSymLink() ? sh.copyLink(src, target) : copyTree(sh, src, target, progress);
            if (!copied) return false;
            if (sh.remove(src)) return true;
            // A file that could not be removed is whole where it was: its copy goes again, so the move did not
            // happen. A folder may now be partly removed: its copy is then the only whole one and stays.
            if (!folderItem) sh.remove(target);
            return false;
        }
        case platform::RenameResult::Failed:
            return false;
        }
    }
    return false;
}

int trashItems(CShell& sh, const QStringList& kept) {
    if (!sh.ask(kr::gui::langText(kr::gui::kTextAskTrash, {QString::number(kept.size())}))) return 0;
    QStringList failed;
    for (const QString& p : kept)
        if (!sh.moveToTrash(p)) failed << p;
    if (failed.isEmpty()) return int(kept.size());
    sh.tell(kr::gui::langText(kr::gui::kTextTrashFailed, {lineList(failed)}));
    return 0;
}

struct CpuSample {
    std::uint64_t total = 0;  // processor time, 100-nanosecond units
    qint64 tick = 0;          // monotonic milliseconds
};

QMutex g_cpuLock;
QHash<QString, CpuSample> g_cpuSamples;  // guarded by g_cpuLock
int g_processors = 0;                    // guarded by g_cpuLock; read once

}  // namespace

QString FormatFileSize(quint64 size) {
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    double value = 1.0;
    int unit = 0;
    if (size >= 1024) {
        value = double(size) / 1024.0;
        while (value >= 1024.0 && unit + 1 < int(std::size(units))) {
            value /= 1024.0;
            ++unit;
        }
    }
    return QString::number(value, 'f', 2) + u' ' + QLatin1String(units[unit]);
}

int ShellFileOperation(int operation, const QStringList& paths, const QString& destination) {
    if (operation != kShellMove && operation != kShellCopy && operation != kShellDelete) return 0;
    CShell& sh = shell();
    QStringList kept;
    for (const QString& p : paths)
        if (!p.isEmpty() && !kept.contains(p) && sh.exists(p)) kept << p;
    if (kept.isEmpty()) return 0;
    if (operation == kShellDelete) return trashItems(sh, kept);

    QStringList failed;
    bool cancelled = false;
    if (!sh.makeFolder(destination)) {
        failed = kept;
    } else {
        qint64 total = 0;
        for (const QString& p : kept) total += bytesOf(sh, p);
        Progress progress(total);
        for (const QString& p : kept) {
            progress.setLabel(p);
            const bool ok = operation == kShellCopy ? copyItem(sh, p, destination, progress)
                                                    : moveItem(sh, p, destination, progress);
            if (progress.cancelled()) {
                cancelled = true;  // the file in hand was not finished; the rest are left alone
                break;
            }
            if (!ok) failed << p;
        }
    }
    if (!failed.isEmpty()) sh.tell(kr::gui::langText(kr::gui::kTextFileOpFailed, {lineList(failed)}));
    return failed.isEmpty() && !cancelled ? int(kept.size()) : 0;
}

int CopyFilesToClipboard(const QStringList& paths, int mode) {
    CShell& sh = shell();
    QStringList kept;
    for (const QString& p : paths)
        if (!p.isEmpty() && sh.exists(p)) kept << QFileInfo(p).absoluteFilePath();
    if (kept.isEmpty()) return 0;
    const bool cut = mode != kClipboardCopy;
    QList<QUrl> urls;
    QByteArray gnome = cut ? "cut" : "copy";
    for (const QString& p : kept) {
        const QUrl url = QUrl::fromLocalFile(p);
        urls << url;
        gnome += '\n' + url.toEncoded();
    }
    auto* data = new QMimeData;
    data->setUrls(urls);
    data->setData(QStringLiteral("x-special/gnome-copied-files"), gnome);
    data->setData(QStringLiteral("application/x-kde-cutselection"), cut ? "1" : "0");
    data->setText(kept.join(u'\n'));
    return sh.setClipboard(data) ? int(kept.size()) : 0;
}

qint64 openProcessByNameExact(const QString& imageName) {
    const qint64 pid = shell().findProcess(imageName);
    return pid > 0 ? pid : kNoProcess;
}

int GetProcessCpuUsage(const QString& imageName) {
    CShell& sh = shell();
    const qint64 pid = openProcessByNameExact(imageName);
    if (pid == kNoProcess) return 0;
    QMutexLocker lock(&g_cpuLock);
    if (g_processors <= 0) g_processors = std::max(1, sh.processorCount());
    std::uint64_t total = 0;
    if (!sh.processCpuTime(pid, &total)) return 0;
    const qint64 now = sh.monotonicMs();
    double usage = 0;  // percent of the whole machine
    const auto it = g_cpuSamples.constFind(imageName);
    if (it != g_cpuSamples.constEnd()) {
        const qint64 elapsed = now - it->tick;
        if (elapsed > 0 && total >= it->total)
            usage = double(total - it->total) * 100.0 / double(elapsed) / 10000.0 / g_processors;
    }
    g_cpuSamples.insert(imageName, CpuSample{total, now});
    // The kernel counts processor time in ticks, so a short interval can read a little above the whole machine.
    return std::clamp(int(usage * 100.0), 0, 10000);
}

QString GetWindowsProductName() {
    QString name;
    for (const QByteArray& raw : shell().osRelease().split('\n')) {
        const QByteArray line = raw.trimmed();
        if (!line.startsWith("PRETTY_NAME=")) continue;
        QByteArray value = line.mid(12);
        // Values are shell-quoted: single quotes take the text as it is, double quotes know \" \\ \$ \`.
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
            value = value.mid(1, value.size() - 2);
        } else if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            QByteArray unescaped;
            for (qsizetype i = 1; i + 1 < value.size(); ++i) {
                if (value[i] == '\\' && i + 2 < value.size() && QByteArray("\"\\$`").contains(value[i + 1])) ++i;
                unescaped += value[i];
            }
            value = unescaped;
        }
        name = QString::fromUtf8(value);
    }
    return name.size() < 7 ? QStringLiteral("Unknown") : name;
}

void ExplorerSelect(const QString& path) {
    const QFileInfo fi(path);
    const QString url = QString::fromLatin1(QUrl::fromLocalFile(fi.absoluteFilePath()).toEncoded());
    if (shell().showItems({url}, kShowItemsTimeoutMs)) return;
    shell().openUrl(QUrl::fromLocalFile(fi.absolutePath()));
}
