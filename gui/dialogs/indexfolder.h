// The plain logic of the index folder dialog: the folder a choice gives, and the hidden mark of a folder.
//
// Linux has no hidden attribute for a folder whose name does not begin with a dot. The common file managers
// (GNOME Files, Dolphin, Thunar, Nemo, Caja) hide the names listed, one a line, in the file ".hidden" of the
// folder's parent; that list is the hidden mark here. Hiding adds the folder's name to it; showing removes that
// line only and keeps every other line.
#pragma once

#include <QString>

namespace kr::gui {

// The index folder of a chosen parent folder: `chosen` + "/Koriva", cleaned ("/" gives "/Koriva"). Empty when
// the choice names the current index folder (`current`, compared normalised: absolute, cleaned, links resolved),
// which leaves the index where it is.
QString indexFolderOfChoice(const QString& chosen, const QString& current);

// Adds (hidden) or removes (not hidden) the folder's name in its parent's ".hidden". True when the list says what
// was asked afterwards; a missing list counts as empty and is made only to hide.
bool setFolderHidden(const QString& folder, bool hidden);
// True when the folder's name is listed in its parent's ".hidden".
bool isFolderHidden(const QString& folder);

}  // namespace kr::gui
