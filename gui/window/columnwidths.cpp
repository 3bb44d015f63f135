#include "gui/window/columnwidths.h"

#include <QFontMetrics>
#include <algorithm>

namespace kr::gui {

namespace {

// The widest texts of the fixed columns: digits are the widest figures of the usual fonts.
const char kDateSample[] = "8888/88/88  88:88:88";
const char kSizeSample[] = "8888.88 MB";
constexpr int kTypeChars = 22;   // "plain text document", "OpenDocument text document"
constexpr int kMinNameChars = 10;

}  // namespace

QList<int> resultColumnWidths(const QFontMetrics& cells, const QFontMetrics& header, const QStringList& headers,
                              int iconWidth, int available) {
    const int average = cells.averageCharWidth();
    const int pad = average + 8;  // the cell's margins with room to spare
    // A title with the sort mark beside it.
    auto title = [&](int column) { return header.horizontalAdvance(headers.value(column)) + pad + 2 * average; };
    const int type = std::max(title(2), average * kTypeChars + pad);
    const int modified = std::max(title(3), cells.horizontalAdvance(QString::fromLatin1(kDateSample)) + pad);
    const int size = std::max(title(4), cells.horizontalAdvance(QString::fromLatin1(kSizeSample)) + pad);
    const int minName = std::max(title(0), average * kMinNameChars + iconWidth + pad);
    const int minFolder = std::max(title(1), average * kMinNameChars + pad);
    const int rest = available - type - modified - size;
    const int name = std::max(minName, rest * 3 / 7);
    const int folder = std::max(minFolder, rest - name);
    return {name, folder, type, modified, size};
}

}  // namespace kr::gui
