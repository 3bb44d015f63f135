// The plain logic of the file type manager: the states and rules of the extensions as loaded from config.db and
// as edited, the checks of a sample file, the folder scan, and the writes of OK. The dialog (CExtMgrDlg) shows
// and edits; this class decides. Extensions are "." + the lower-case suffix (".txt"); the maps are ordered by
// QString comparison, and OK writes in that order.
//
// States (IndexStat.stat): 3 for an extension added here, found again by a folder scan, or whose rule was edited;
// 5 for an extension removed here that came from the database. Nothing is ever deleted from IndexStat.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>

class CConfigDB;

class CExtTypeList {
public:
    // Limits of the sample files and of the folder scan, in bytes.
    static constexpr qint64 kMaxSampleSize = 52428800;  // 50 MiB
    static constexpr qint64 kMinSampleSize = 80;
    static constexpr qint64 kMinScanSize = 5;
    static constexpr qint64 kNonTextAfterFailure = 512;  // a failed probe of a larger file marks its extension

    // One row of the list as loaded.
    struct Row {
        QString ext;
        int stat = 0;
        int total = 0;
        QString rule;  // XML
    };

    // The outcome of the checks of a sample file (onAddType), before any probe.
    enum class SampleCheck { NoSuffix, Listed, TooLarge, TooSmall, Probe };

    // What OK writes, in order: every stat write first (an insertion of the row before its first one), then every
    // rule write.
    struct Write {
        enum Kind { Add, Stat, Rule } kind;
        QString ext;
        int stat = 0;
        QString rule;
    };

    // How OK's writes reach the database: config.db of the process and the config lock. Tests replace single
    // calls.
    class CWriter {
    public:
        virtual ~CWriter() = default;
        virtual bool addExt(const QString& ext);
        virtual bool setExtStat(const QString& ext, int stat);
        virtual bool setExtRule(const QString& ext, const QString& rule);
        virtual bool lock(int timeoutMs);
        virtual void unlock();
    };
    static constexpr int kLockWaitMs = 10000;

    // Loads the rows of `config` whose state is not 5, in id order (after a reload of its caches); the edited maps
    // start equal to the loaded ones. False when the list cannot be read (the list is then empty).
    bool load(CConfigDB& config, QList<Row>& rows);

    SampleCheck checkSample(const QString& ext, qint64 size) const;
    // Listed: in the edited states with a value other than 5.
    bool isListed(const QString& ext) const;

    // A type added by a sample file or a scan: state 3 and its rule.
    void add(const QString& ext, const QString& ruleXml);
    // The rule editor changed the rule of a listed type: state 3 and the new rule.
    void edited(const QString& ext, const QString& ruleXml);
    // Removed from the list: forgotten when added here, else state 5.
    void remove(const QString& ext);

    // The folder scan's effect on listed types (see CExtScan): each gets state 3 and, when given, its new rule.
    void applyScan(const QMap<QString, int>& stat, const QMap<QString, QString>& rule);

    // OK's writes (empty when nothing differs from what was loaded).
    QList<Write> writeList() const;
    // Runs the writes: Add outside the lock, each Stat and Rule under the lock (a lock not taken in lockWaitMs
    // counts as a failed write). `written` becomes true when at least one Stat or Rule write succeeded; the result
    // is false when any write failed.
    static bool commit(const QList<Write>& writes, CWriter& writer, bool& written, int lockWaitMs = kLockWaitMs);

    const QMap<QString, int>& stat() const { return m_stat; }
    const QMap<QString, int>& loadedStat() const { return m_loadedStat; }
    const QMap<QString, QString>& rule() const { return m_rule; }
    const QMap<QString, QString>& loadedRule() const { return m_loadedRule; }

    // The extension of a file name: "." + the lower-case suffix (QFileInfo::suffix), "." when it has none.
    static QString extOf(const QString& fileName);

private:
    QMap<QString, int> m_stat, m_loadedStat;
    QMap<QString, QString> m_rule, m_loadedRule;
};
