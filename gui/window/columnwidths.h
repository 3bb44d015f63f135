// Widths of the result list's five columns (name, folder, type, modified, size) from the fonts in use, so that the
// whole of a date, a size and a usual type name shows at any display scale, and the name and folder columns share
// what is left of the list's width.
#pragma once

#include <QList>
#include <QStringList>

class QFontMetrics;

namespace kr::gui {

// cells: the rows' font; header: the header's font; headers: the five column titles; iconWidth: the width the name
// column's icon takes; available: the width of the list's viewport. Type, modified and size get what their longest
// usual text needs (never less than their title); name and folder share the rest, three to four, each at least ten
// characters and its title wide, so the sum exceeds `available` only when the list is that narrow.
QList<int> resultColumnWidths(const QFontMetrics& cells, const QFontMetrics& header, const QStringList& headers,
                              int iconWidth, int available);

}  // namespace kr::gui
