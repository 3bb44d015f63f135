/*
 * Names the per-drive index files, turns index folders and files into native paths, and creates a
 * new database's schema. nativeIndexFile splits a name at its last backslash and converts only the
 * folder part through nativeIndexFolder. createSchema fills an empty connection, recording the
 * build number as an option.
 */
#include "common/db/indexschema.h"

#include "common/buildinfo.h"
#include "common/db/cppsqlite3db.h"
#include "platform/paths.h"

#include <QDir>

namespace kr::indexdb {

QString indexFileName(const QString& indexPath, QChar letter) {
    return QString::fromLatin1(kIndexFileFormat).arg(indexPath, QString(letter.toUpper()));
}

QString nativeIndexFolder(const QString& indexPath) {
    if (indexPath.isEmpty()) return {};
    // A path that starts with a drive letter and colon goes through the platform conversion; an
    // empty result falls back to the slash form below.
    if (indexPath.size() >= 2 && indexPath.at(1) == QLatin1Char(':') && indexPath.at(0).isLetter()) {
        const QString native = platform::toNativePath(indexPath);
        if (!native.isEmpty()) return native;
    }
    QString native = indexPath;
    return QDir::cleanPath(native.replace(QLatin1Char('\\'), QLatin1Char('/')));
}

QString nativeIndexFile(const QString& indexFileName) {
    const qsizetype cut = indexFileName.lastIndexOf(QLatin1Char('\\'));
    // A name without a backslash has no folder to convert and is returned unchanged.
    if (cut < 0) return indexFileName;
    const QString folder = nativeIndexFolder(indexFileName.left(cut));
    const QString name = indexFileName.mid(cut + 1);
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

void createSchema(CppSQLite3DB& db) {
    db.execDML(kSqlCreateOptions);
    db.execDML(QString::fromLatin1(kSqlInsertOption).arg(QLatin1String(kOptionBuildNo), QString::number(kr::kBuildNo)));
    // These statements are kept encoded and are run in this order, so the files table exists
    // before its indexes and trigger.
    for (const char* encoded : {kSqlCreateFiles, kSqlCreateFilesIdx, kSqlCreateFilesDic, kSqlCreateDeleteTrigger})
        db.execDML(sqlText(encoded).constData());
}

}  // namespace kr::indexdb
