/*
 * Builds rules, keeps their folder lists de-duplicated and sorted, matches paths against them, and
 * converts them to and from archive text. Both conversions normalise, so any list that passes
 * through the archive comes back sorted.
 */
#include "common/settings/indexrule.h"

#include "common/settings/xmlarchive.h"

namespace {

const QString kWindowsDir = QStringLiteral("C:\\Windows");

// removeDuplicates keeps the first occurrence, then the sort orders the rest: {"b","a","b"}
// becomes {"b","a"}, then {"a","b"}. Because the comparison is case-sensitive, "C:\x" and "c:\x"
// both stay, even though match treats them alike.
void sortUnique(QStringList& list) {
    list.removeDuplicates();
    list.sort(Qt::CaseSensitive);
}

}  // namespace

CIndexRule::CIndexRule() = default;

CIndexRule::CIndexRule(int type, const QStringList& paths) : m_ruleType(type), m_qslPaths(paths) {
    sortUnique(m_qslPaths);
}

// QObject cannot be copied, so its base is constructed fresh.
CIndexRule::CIndexRule(const CIndexRule& other)
    : QObject(), m_ruleType(other.m_ruleType), m_qslPaths(other.m_qslPaths) {}

CIndexRule& CIndexRule::operator=(const CIndexRule& other) {
    m_ruleType = other.m_ruleType;
    m_qslPaths = other.m_qslPaths;
    return *this;
}

void CIndexRule::setRuleType(int type) {
    m_qslPaths.clear();
    m_ruleType = type;
    if (type == AllButListed) m_qslPaths << kWindowsDir;
}

void CIndexRule::normalise() { sortUnique(m_qslPaths); }

bool CIndexRule::match(const QString& path) const {
    switch (m_ruleType) {
    case AllPaths: return true;
    case OnlyListed:
    case AllButListed: {
        bool listed = false;
        for (const QString& p : m_qslPaths) {
            // For example, the folder "C:\Win" also matches "C:\Windows\a.txt".
            if (path.startsWith(p, Qt::CaseInsensitive)) {
                listed = true;
                break;
            }
        }
        return m_ruleType == OnlyListed ? listed : !listed;
    }
    default: return false;
    }
}

template <class Archive>
void CIndexRule::serialize(Archive& ar, unsigned int) {
    ar & boost::serialization::make_nvp("m_ruleType", m_ruleType);
    ar & boost::serialization::make_nvp("m_qslPaths", m_qslPaths);
}

QString CIndexRule::toXml(CIndexRule& rule) {
    rule.normalise();
    // A write that throws gives "".
    try {
        const CIndexRule copy(rule);
        return QString::fromStdString(kr::saveXmlArchive("dataObj", copy));
    } catch (...) {
        return {};
    }
}

bool CIndexRule::fromXml(CIndexRule& rule, const QString& text) {
    // Loading into a fresh rule keeps a partly read archive out of `rule`.
    CIndexRule read;
    if (!kr::loadXmlArchive(text.toStdString(), "dataObj", read)) return false;
    rule.m_ruleType = read.m_ruleType;
    rule.m_qslPaths = read.m_qslPaths;
    rule.normalise();
    return true;
}

CIndexRule CIndexRule::defaultRule() { return CIndexRule(AllButListed, {kWindowsDir}); }
