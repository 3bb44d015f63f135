/*
 * Translates between drive-letter paths and native paths through the drive table, which maps each
 * letter to a native root folder.
 */
#include "platform/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QStringDecoder>

#include "platform/drivetable.h"

namespace platform {

// Needs a letter and then a colon; "1:\x" or a lone "C" give empty. With root "/mnt/c",
// "C:\a\.\b\..\c" gives "/mnt/c/a/c", while a root of "/" gives "/a/c" rather than "//a/c".
QString toNativePath(const QString& windowsPath) {
    if (windowsPath.size() < 2 || windowsPath[1] != ':' || !windowsPath[0].isLetter()) return {};
    const auto drive = CDriveTable::instance().drive(windowsPath[0]);
    if (!drive) return {};
    // "." and ".." are resolved the way Windows does, never above the drive root.
    static const QRegularExpression separators(QStringLiteral("[\\\\/]"));
    QStringList names;
    for (const QString& name : windowsPath.mid(2).split(separators, Qt::SkipEmptyParts)) {
        if (name == ".") continue;
        if (name == "..") {
            if (!names.isEmpty()) names.removeLast();
            continue;
        }
        names.append(name);
    }
    if (names.isEmpty()) return drive->root;
    const QString rest = "/" + names.join('/');
    return drive->root == "/" ? rest : drive->root + rest;
}

QString toWindowsPath(const QString& nativePath) {
    const QString clean = QDir::cleanPath(nativePath);
    if (!clean.startsWith('/') || clean.contains('\\') || clean.contains(QChar::ReplacementCharacter)) return {};
    const auto drive = CDriveTable::instance().driveOfNative(clean);
    if (!drive) return {};
    // Strips the root and the slash after it: with root "/mnt/c", "/mnt/c/x/y" gives "C:\x\y", and
    // the root itself leaves rest empty and gives "C:\".
    QString rest = drive->root == "/" ? clean.mid(1) : clean.mid(drive->root.size() + 1);
    rest.replace('/', '\\');
    return QString(drive->letter) + ":\\" + rest;
}

bool isWindowsCompatibleName(const QByteArray& nativeName) {
    if (nativeName.contains('\\')) return false;
    // Stateless, so nothing carries over between calls and the single decode judges the whole
    // name.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = decoder.decode(nativeName);
    return !decoder.hasError();
}

}  // namespace platform
