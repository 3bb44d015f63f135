/*
 * Keeps a mutex-guarded, process-wide list of extensions not worth probing. It also walks a folder
 * tree and decides, file by file, whether an extension becomes listed or whether its rule gains or
 * loses the scanned folder. run changes only the maps it received by value and hands them back in
 * Result, so the worker thread shares with the dialog only the skip list and the cancel flag. The
 * probe is passed in, and defaultProbe wraps probeFile.
 */
#include "gui/dialogs/extscan.h"

#include "common/documents/docfile.h"
#include "common/settings/configdb.h"
#include "common/settings/indexrule.h"
#include "gui/dialogs/exttypelist.h"
#include "platform/paths.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QMutex>

namespace {

QMutex g_nonTextLock;

// Callers hold g_nonTextLock, because the list is read and extended from the scan's thread.
QStringList& nonTextList() {  // REQUIRES g_nonTextLock
    static QStringList list{".tar", ".rar", ".mp3", ".jpg", ".exe", ".gz", ".zip", ".png", ".7z", ".wmv",
                            ".mkv", ".mp4", ".vhdx", ".vhd", ".lib", ".dll", ".ico", ".gif", ".vmdk"};
    return list;
}

}  // namespace

bool CExtScan::isKnownNonText(const QString& ext) {
    QMutexLocker lock(&g_nonTextLock);
    return nonTextList().contains(ext, Qt::CaseInsensitive);
}

void CExtScan::addKnownNonText(const QString& ext) {
    QMutexLocker lock(&g_nonTextLock);
    if (!nonTextList().contains(ext, Qt::CaseInsensitive)) nonTextList().append(ext);
}

QStringList CExtScan::knownNonText() {
    QMutexLocker lock(&g_nonTextLock);
    return nonTextList();
}

bool CExtScan::probeFile(const QString& windowsPath, bool full) {
    CDocFile doc(windowsPath);
    if (full || doc.needsHelper()) return doc.extractText();
    return doc.probeText();
}

CExtScan::Probe CExtScan::defaultProbe() {
    return [](const QString& path) { return probeFile(path, false); };
}

CExtScan::Result CExtScan::run(const QString& folder, QMap<QString, int> stat, QMap<QString, QString> rule,
                               const Probe& probe, const std::atomic<bool>* cancel) {
    Result result;
    const QString ruleFolder = platform::toWindowsPath(folder);
    QDirIterator it(folder, QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // Checked before each file, so a cancelled walk still returns the changes made for the
        // files before it.
        if (cancel && cancel->load()) break;
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const qint64 size = info.size();
        if (size < CExtTypeList::kMinScanSize || size > CExtTypeList::kMaxSampleSize) continue;
        const QString ext = CExtTypeList::extOf(info.fileName());
        if (ext == QLatin1String(".") || isKnownNonText(ext)) continue;
        const QString windowsPath = platform::toWindowsPath(path);
        if (windowsPath.isEmpty()) continue;

        const auto known = stat.constFind(ext);
        // After a successful probe the extension is listed with a rule on this folder alone. Later
        // files of it reach the branch below, find the folder already in that rule and change
        // nothing.
        if (known == stat.cend() || known.value() == kr::ExtDisabled) {
            bool ok = false;
            ++result.probes;
            try {
                ok = probe(windowsPath);
            } catch (...) {
                // The probe is already counted in result.probes, and this file does not mark its
                // extension as non-text.
                continue;  // a probe that throws skips the file
            }
            if (ok) {
                CIndexRule added(CIndexRule::OnlyListed, {ruleFolder});
                stat[ext] = kr::ExtChangedByUser;
                rule[ext] = CIndexRule::toXml(added);
                result.added.append(ext);
            } else if (size > CExtTypeList::kNonTextAfterFailure) {
                addKnownNonText(ext);
            }
            continue;
        }

        // The state is set even when the rule below stays as it is.
        stat[ext] = kr::ExtChangedByUser;
        const QString before = rule.value(ext);
        CIndexRule current;
        QStringList folders;
        int type = -1;
        if (before.isEmpty()) {
            type = CIndexRule::OnlyListed;
            folders = {ruleFolder};
        } else if (CIndexRule::fromXml(current, before)) {
            folders = current.paths();
            if (current.ruleType() == CIndexRule::OnlyListed && !folders.contains(ruleFolder)) {
                type = CIndexRule::OnlyListed;
                folders.append(ruleFolder);
            } else if (current.ruleType() == CIndexRule::AllButListed && folders.contains(ruleFolder)) {
                type = CIndexRule::AllButListed;
                folders.removeAll(ruleFolder);
            }
        }
        // For example, an all-but-listed rule that does not list the folder already covers it and
        // is kept.
        if (type < 0) continue;  // type 0, nothing to change, or a rule that cannot be read
        CIndexRule changed(type, folders);
        rule[ext] = CIndexRule::toXml(changed);
        // An extension added earlier in this scan is reported only in added.
        if (!result.added.contains(ext) && !result.ruleChanged.contains(ext)) result.ruleChanged.append(ext);
    }
    result.stat = std::move(stat);
    result.rule = std::move(rule);
    return result;
}
