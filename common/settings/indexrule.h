// The index rule of one file extension: which paths of that extension are indexed, decided by plain,
// case-insensitive prefix tests against a list of folders. Stored in config.db as a Boost XML archive.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

namespace boost::serialization {
class access;
}

class CIndexRule : public QObject {
    Q_OBJECT
public:
    // Rule types kept in m_ruleType. Any other value matches no path.
    enum { AllPaths = 0, OnlyListed = 1, AllButListed = 2 };

    // Type 0 (every path), no folders.
    CIndexRule();
    // Copies `paths`, drops exact duplicates (case-sensitive) and sorts them by UTF-16 code units.
    CIndexRule(int type, const QStringList& paths);
    // Copies type and folders; the QObject part (parent, name) is not copied.
    CIndexRule(const CIndexRule& other);
    CIndexRule& operator=(const CIndexRule& other);
    ~CIndexRule() override = default;

    // Empties the folder list and sets the type; type 2 then lists the single folder "C:\Windows".
    void setRuleType(int type);
    // Drops duplicates and sorts the folders, as the constructor does.
    void normalise();

    // Type 0: true. Type 1: true when a listed folder is a prefix of `path` (case ignored). Type 2: false when one
    // is, else true. Other types: false. A plain text prefix test: no separator handling, an empty folder is a
    // prefix of every path. Only reads: safe from several threads on one rule.
    bool match(const QString& path) const;

    int ruleType() const { return m_ruleType; }
    const QStringList& paths() const { return m_qslPaths; }

    // The rule's XML archive text (object element "dataObj"). Normalises `rule`'s own folder list first. Never
    // throws; "" when the archive cannot be written. Call only on a rule the caller owns.
    static QString toXml(CIndexRule& rule);
    // Reads an archive (any name of the outermost object element) into `rule`: type and the de-duplicated,
    // sorted folders. False, `rule` unchanged, for empty or malformed text, wrong inner element names or an
    // archive of a newer library. Never throws.
    static bool fromXml(CIndexRule& rule, const QString& text);

    // The rule every extension gets by default: type 2 on "C:\Windows".
    static CIndexRule defaultRule();

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, unsigned int version);

    qint32 m_ruleType = AllPaths;
    QStringList m_qslPaths;
};
