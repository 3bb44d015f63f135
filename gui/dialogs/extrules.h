// The plain logic the rule editor and the file type manager share: whether an edited rule differs from the stored
// one, the label of a rule type, and the tooltip of a file type row.
//
// Rules hold folders in Windows form ("C:\docs"), because they are matched against the Windows-form paths the
// enumerators report; the dialogs show them native.
#pragma once

#include <QString>
#include <QStringList>

class CIndexRule;

namespace kr::gui {

// The item data role of a file type row (column 0) that holds the row's rule XML.
inline constexpr int kRuleRole = 0x0100 + 2;  // Qt::UserRole + 2

// False when the rules mean the same: both of type 0 (their folders do not count), or the same type 1 or 2 with
// the same folders (each de-duplicated and sorted). Any other difference is a change.
bool ruleChanged(const CIndexRule& before, const CIndexRule& after);
// The same for a stored rule XML (an unreadable one reads as type 0) and an edited type and folders.
bool ruleChanged(const QString& beforeXml, int type, const QStringList& folders);

// Text id of the rule column: 1073 for type 1, 1074 for type 2, 1075 for type 0 and any other value.
int ruleLabelId(int type);

// The tooltip of a row: text 1103 (type 0), 1104 (type 1) or 1105 (type 2 and any other) with %1 = ext and
// %2 = typeName (both HTML-escaped), then for types 1 and 2 (and others) each folder of the rule once, sorted, shown native and
// HTML-escaped, each followed by "<br/>".
QString ruleTooltip(const QString& ext, const QString& typeName, const QString& ruleXml);

// A rule folder as the user sees it: the native path of a Windows-form folder, or the text as it stands when no
// drive holds it.
QString shownFolder(const QString& ruleFolder);

}  // namespace kr::gui
