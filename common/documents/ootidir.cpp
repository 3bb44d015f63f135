// getOotiDir (declared in common/sysutils.h) on its own, so that a program needing only it, the document text
// helper started once per document, does not link the log and database code of the other utilities.
#include <QFileInfo>

#include "common/sysutils.h"
#include "platform/paths.h"

namespace kr {

QString getOotiDir() {
    const QString x86 = platform::toNativePath(QStringLiteral("C:\\Program Files (x86)"));
    if (!x86.isEmpty() && QFileInfo(x86).isDir()) return QStringLiteral("C:\\Program Files (x86)\\Common Files\\OOTI");
    return QStringLiteral("C:\\Program Files\\Common Files\\OOTI");
}

}  // namespace kr
