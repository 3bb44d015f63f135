/*
 * Holds each extension's state and rule twice, as loaded and as edited, and turns the differences
 * into ordered database writes. load fills both copies, while add, edited, remove and applyScan
 * change only the edited copy. writeList compares the two copies, and commit replays the result
 * through a CWriter, whose default methods forward to the config database functions and the config
 * lock.
 */
#include "gui/dialogs/exttypelist.h"

#include "common/settings/configdb.h"
#include "common/settings/configlock.h"

#include <QFileInfo>

bool CExtTypeList::CWriter::addExt(const QString& ext) { return kr::addExt(ext); }
bool CExtTypeList::CWriter::setExtStat(const QString& ext, int stat) { return kr::setExtStat(ext, stat); }
bool CExtTypeList::CWriter::setExtRule(const QString& ext, const QString& rule) { return kr::setExtRule(ext, rule); }
bool CExtTypeList::CWriter::lock(int timeoutMs) { return kr::waitConfigLock(timeoutMs); }
void CExtTypeList::CWriter::unlock() { kr::releaseConfigLock(); }

// "notes.TXT" gives ".txt", "a.tar.gz" gives ".gz", and a name with no suffix gives ".".
QString CExtTypeList::extOf(const QString& fileName) { return u'.' + QFileInfo(fileName).suffix().toLower(); }

bool CExtTypeList::load(CConfigDB& config, QList<Row>& rows) {
    rows.clear();
    m_loadedStat.clear();
    m_loadedRule.clear();
    config.reload();
    QStringList exts;
    bool ok = true;
    try {
        config.getExtList(exts, false, false);
    } catch (const CppSQLite3Exception&) {
        exts.clear();
        ok = false;
    }
    for (const QString& ext : std::as_const(exts)) {
        Row row{ext, config.getExtStat(ext), config.getExtTotal(ext), config.getExtRule(ext)};
        m_loadedStat[ext] = row.stat;
        m_loadedRule[ext] = row.rule;
        rows.append(row);
    }
    // The edited maps start equal to the loaded ones, so a writeList called right after load is
    // empty.
    m_stat = m_loadedStat;
    m_rule = m_loadedRule;
    return ok;
}

CExtTypeList::SampleCheck CExtTypeList::checkSample(const QString& ext, qint64 size) const {
    if (ext == QLatin1String(".")) return SampleCheck::NoSuffix;
    // Listed is tested before size, so a listed type reports Listed whatever the sample's size.
    if (isListed(ext)) return SampleCheck::Listed;
    if (size > kMaxSampleSize) return SampleCheck::TooLarge;
    if (size < kMinSampleSize) return SampleCheck::TooSmall;
    return SampleCheck::Probe;
}

bool CExtTypeList::isListed(const QString& ext) const {
    const auto it = m_stat.constFind(ext);
    return it != m_stat.cend() && it.value() != kr::ExtDisabled;
}

void CExtTypeList::add(const QString& ext, const QString& ruleXml) {
    m_stat[ext] = kr::ExtChangedByUser;
    m_rule[ext] = ruleXml;
}

void CExtTypeList::edited(const QString& ext, const QString& ruleXml) { add(ext, ruleXml); }

void CExtTypeList::remove(const QString& ext) {
    // A type added this session has no database row, so dropping it from both maps leaves
    // writeList nothing to write for it. A loaded type keeps its rule, and only its state becomes
    // disabled.
    if (!m_loadedStat.contains(ext)) {
        m_stat.remove(ext);
        m_rule.remove(ext);
    } else {
        m_stat[ext] = kr::ExtDisabled;
    }
}

void CExtTypeList::applyScan(const QMap<QString, int>& stat, const QMap<QString, QString>& rule) {
    // Keys absent from the scan's maps keep their edited values.
    for (auto it = stat.cbegin(); it != stat.cend(); ++it) m_stat[it.key()] = it.value();
    for (auto it = rule.cbegin(); it != rule.cend(); ++it) m_rule[it.key()] = it.value();
}

QList<CExtTypeList::Write> CExtTypeList::writeList() const {
    QList<Write> writes;
    if (m_stat != m_loadedStat) {
        for (auto it = m_stat.cbegin(); it != m_stat.cend(); ++it) {
            const auto loaded = m_loadedStat.constFind(it.key());
            if (loaded == m_loadedStat.cend()) {
                // A new extension has its row inserted before its state write, and it also gets a
                // Rule write below because it has no loaded rule.
                writes.append({Write::Add, it.key(), 0, {}});
                writes.append({Write::Stat, it.key(), it.value(), {}});
            } else if (loaded.value() != it.value()) {
                writes.append({Write::Stat, it.key(), it.value(), {}});
            }
        }
    }
    if (m_rule != m_loadedRule) {
        for (auto it = m_rule.cbegin(); it != m_rule.cend(); ++it) {
            const auto loaded = m_loadedRule.constFind(it.key());
            if (loaded == m_loadedRule.cend() || loaded.value() != it.value())
                writes.append({Write::Rule, it.key(), 0, it.value()});
        }
    }
    return writes;
}

bool CExtTypeList::commit(const QList<Write>& writes, CWriter& writer, bool& written, int lockWaitMs) {
    bool allOk = true;
    for (const Write& w : writes) {
        if (w.kind == Write::Add) {
            // The row is inserted outside the lock; its state follows under it.
            if (!writer.addExt(w.ext)) allOk = false;
            continue;
        }
        // A lock that times out fails only this write; the loop goes on, and each later write
        // waits again.
        if (!writer.lock(lockWaitMs)) {
            allOk = false;
            continue;
        }
        const bool ok = w.kind == Write::Stat ? writer.setExtStat(w.ext, w.stat) : writer.setExtRule(w.ext, w.rule);
        writer.unlock();
        if (ok) written = true;
        else allOk = false;
    }
    return allOk;
}
