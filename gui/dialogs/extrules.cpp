/*
 * Decides whether an edited index rule differs from a stored one, and builds the rule column's
 * label id and a row's rich-text tooltip. The XML overload parses the stored rule and defers to
 * the rule-to-rule comparison, and the tooltip lists folders in the same de-duplicated, sorted
 * order that comparison uses.
 */
#include "gui/dialogs/extrules.h"

#include "common/langtext.h"
#include "common/settings/indexrule.h"
#include "platform/paths.h"

namespace kr::gui {

namespace {

QStringList normalised(QStringList folders) {
    folders.removeDuplicates();
    folders.sort();
    return folders;
}

}  // namespace

bool ruleChanged(const CIndexRule& before, const CIndexRule& after) {
    if (before.ruleType() == CIndexRule::AllPaths && after.ruleType() == CIndexRule::AllPaths) return false;
    if (before.ruleType() != after.ruleType()) return true;
    // Example: folders {"C:\b", "C:\a", "C:\a"} and {"C:\a", "C:\b"} both normalise to {"C:\a",
    // "C:\b"}, so this gives no change.
    return normalised(before.paths()) != normalised(after.paths());
}

bool ruleChanged(const QString& beforeXml, int type, const QStringList& folders) {
    CIndexRule before;
    // The parse result is ignored: when parsing fails, the comparison uses the rule as it was
    // default-constructed.
    CIndexRule::fromXml(before, beforeXml);
    return ruleChanged(before, CIndexRule(type, folders));
}

int ruleLabelId(int type) {
    switch (type) {
    case CIndexRule::OnlyListed: return kTextRuleLabelOnly;
    case CIndexRule::AllButListed: return kTextRuleLabelAllBut;
    default: return kTextRuleLabelAll;
    }
}

QString shownFolder(const QString& ruleFolder) {
    const QString native = platform::toNativePath(ruleFolder);
    // When no native form is found, the stored Windows-form text is shown.
    return native.isEmpty() ? ruleFolder : native;
}

QString ruleTooltip(const QString& ext, const QString& typeName, const QString& ruleXml) {
    CIndexRule rule;
    CIndexRule::fromXml(rule, ruleXml);
    // The tip is rich text (the folders are separated by "<br/>"): every name in it is escaped.
    const QStringList args{ext.toHtmlEscaped(), typeName.toHtmlEscaped()};
    if (rule.ruleType() == CIndexRule::AllPaths) return langText(kTextRuleTipAll, args);
    const int id = rule.ruleType() == CIndexRule::OnlyListed ? kTextRuleTipOnly : kTextRuleTipAllBut;
    QString tip = langText(id, args);
    for (const QString& folder : normalised(rule.paths())) tip += shownFolder(folder).toHtmlEscaped() + QStringLiteral("<br/>");
    return tip;
}

}  // namespace kr::gui
