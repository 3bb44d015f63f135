/*
 * Filters file changes against the per-extension index rules and passes the accepted ones to the
 * indexer or to the extension totals. The rules are loaded under m_rulesLock at construction and
 * in reloadRules, and accept reads them under the same lock, so a change waits for a reload that
 * is under way. The change listener calls onAdd, onRemove, onModify and onRename; run only polls
 * the platform watcher every half second until the stop flag is set.
 */
#include "service/program/watcher.h"

#include "common/documents/docfile.h"
#include "common/settings/configdb.h"
#include "common/settings/configlock.h"
#include "common/settings/indexrule.h"
#include "common/sysutils.h"
#include "platform/paths.h"
#include "service/indexer.h"

#include <QDebug>
#include <QFileInfo>

namespace {

// Paths arrive in Windows form and are converted before the file system is asked about them.
QFileInfo nativeInfo(const QString& windowsPath) { return QFileInfo(platform::toNativePath(windowsPath)); }

}  // namespace

CWatcher::CWatcher(CIndexer* indexer) : m_indexer(indexer), m_listener(this) {
    std::lock_guard lk(m_rulesLock);
    // loadRules takes no lock itself, so each of its callers takes m_rulesLock first.
    loadRules();
}

CWatcher::~CWatcher() {
    // The polling thread is stopped and joined before the members it uses are destroyed.
    setStop();
    wait();
}

void CWatcher::loadRules() {
    m_extList.clear();
    m_rules.clear();
    try {
        kr::getExtList(m_extList, false, false);
    } catch (...) {
        m_extList.clear();  // no settings: nothing is accepted
    }
    for (const QString& ext : m_extList) {
        CIndexRule rule;
        CIndexRule::fromXml(rule, kr::getExtRule(ext));  // a text that does not parse leaves "every path"
        // Each rule is rebuilt from its parsed type and paths and shared as const, so a reader
        // still holding it keeps it alive across the next reload.
        m_rules.insert(ext, std::make_shared<const CIndexRule>(rule.ruleType(), rule.paths()));
    }
}

void CWatcher::reloadRules() {
    std::lock_guard lk(m_rulesLock);
    m_reloading = true;
    loadRules();
    m_reloading = false;
}

QStringList CWatcher::extensions() const {
    std::lock_guard lk(m_rulesLock);
    return m_extList;
}

QString CWatcher::extensionOf(const QString& path) const {
    // The caller holds m_rulesLock. A path ending in an extension's text, in any case, matches it;
    // when several match, the first in list order wins.
    for (const QString& ext : m_extList) {
        if (path.endsWith(ext, Qt::CaseInsensitive)) return ext;
    }
    return {};
}

bool CWatcher::accept(const QString& path) {
    const QFileInfo info = nativeInfo(path);
    const QString name = path.section(QLatin1Char('\\'), -1);
    // The name is the text after the last backslash, or the whole path when there is none.
    if (name.startsWith(QLatin1Char('~')) || info.isDir()) return false;
    // Waits for a reload under way, and keeps the rules whole while they are read.
    std::lock_guard lk(m_rulesLock);
    for (const QString& ext : m_extList) {
        if (!path.endsWith(ext, Qt::CaseInsensitive)) continue;
        const auto rule = m_rules.value(ext);
        // A path passes when any extension it ends with has a rule that matches it; an extension
        // without a rule is skipped.
        if (rule && rule->match(path)) return true;
    }
    return false;
}

void CWatcher::onAdd(const QString& path) {
    if (!accept(path)) return;
    qDebug().noquote() << QStringLiteral("Add: ") + path;
    QString ext;
    {
        std::lock_guard lk(m_rulesLock);
        ext = extensionOf(path);
    }
    if (ext.isEmpty()) return;
    // The config lock makes the read of the total and the write of the incremented value one step
    // for other writers using that lock.
    kr::CConfigLockGuard configLock;
    kr::setExtTotal(ext, kr::getExtTotal(ext) + 1);
}

void CWatcher::onRemove(const QString& path) {
    if (!accept(path)) return;
    qDebug().noquote() << QStringLiteral("Remove: ") + path;
    m_indexer->deleteFile(path);
}

void CWatcher::onModify(const QString& path) {
    if (!accept(path)) return;
    qDebug().noquote() << QStringLiteral("Modify: ") + path;
    const QFileInfo info = nativeInfo(path);
    // For example, a file "a.PDF" is passed with the suffix "pdf" and its modification time in
    // seconds since the epoch.
    m_indexer->onFileChanged(
        std::make_shared<CDocFile>(info.lastModified().toSecsSinceEpoch(), path, info.suffix().toLower(), true));
}

void CWatcher::onRename(const QString& oldPath, const QString& newPath) {
    const QFileInfo info = nativeInfo(newPath);
    // Renames to temporary names are dropped before any rule is checked.
    if (kr::isTempName(info.suffix(), newPath.section(QLatin1Char('\\'), -1))) return;
    // A folder skips the rule check, since accept turns folders down; a file is judged by its old
    // path.
    if (!info.isDir() && !accept(oldPath)) return;
    qDebug().noquote() << QStringLiteral("Rename: ") + oldPath + QStringLiteral(" to ") + newPath;
    m_indexer->renameFile(oldPath, newPath);
}

void CWatcher::run() {
    // The flag is seen only at the top of a round, so a stop waits out the current half-second
    // sleep.
    while (!m_stop) {
        m_fileWatcher.impl()->poll();
        msleep(500);
    }
}
