/*
 * Derives the index folder from a chosen parent folder. It keeps a folder's hidden mark as a line
 * holding its name in the parent's .hidden list. setFolderHidden and isFolderHidden share
 * readList, and the list is rewritten only when the mark must change.
 */
#include "gui/dialogs/indexfolder.h"

#include "gui/dialogs/indexmover.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace kr::gui {

namespace {

const char kHiddenList[] = ".hidden";

QString listOf(const QString& folder) {
    // cleanPath drops a trailing slash, so "/home/u/idx/" gives "/home/u/.hidden".
    const QFileInfo info(QDir::cleanPath(folder));
    return info.absoluteDir().filePath(QString::fromLatin1(kHiddenList));
}

QString nameOf(const QString& folder) { return QFileInfo(QDir::cleanPath(folder)).fileName(); }

// The list's lines; false when it exists but cannot be read.
bool readList(const QString& list, QList<QByteArray>& lines) {
    QFile file(list);
    if (!file.exists()) return true;
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray all = file.readAll();
    lines = all.split('\n');
    // "a\nb\n" splits into "a", "b" and an empty last entry, which is dropped.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return file.error() == QFileDevice::NoError;
}

}  // namespace

QString indexFolderOfChoice(const QString& chosen, const QString& current) {
    const QString folder = QDir::cleanPath(QDir::fromNativeSeparators(chosen) + QStringLiteral("/Koriva"));
    if (!current.isEmpty() && CIndexMover::sameFolder(folder, current)) return {};
    return folder;
}

bool setFolderHidden(const QString& folder, bool hidden) {
    const QString name = nameOf(folder);
    if (name.isEmpty()) return false;
    const QByteArray line = QFile::encodeName(name);
    const QString list = listOf(folder);
    QList<QByteArray> lines;
    if (!readList(list, lines)) return false;
    const bool listed = lines.contains(line);
    // When the mark is already as asked, nothing is written, so showing a folder never creates a
    // missing list.
    if (listed == hidden) return true;
    if (hidden) lines.append(line);
    else lines.removeAll(line);
    // QSaveFile replaces the list only on a successful commit, so a failed write keeps the old
    // list.
    QSaveFile out(list);
    if (!out.open(QIODevice::WriteOnly)) return false;
    for (const QByteArray& l : std::as_const(lines)) out.write(l + '\n');
    return out.commit();
}

bool isFolderHidden(const QString& folder) {
    QList<QByteArray> lines;
    return readList(listOf(folder), lines) && lines.contains(QFile::encodeName(nameOf(folder)));
}

}  // namespace kr::gui
