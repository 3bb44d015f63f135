/*
 * Builds one right-click menu for the given paths and carries out whichever file entry the user
 * picks. Each action stores its id in data(). The chosen id is then split by range: a file entry
 * runs here through invokeCommand on the deduplicated existing paths, and an own id goes back to
 * the caller. Open checks with askManyFiles before acting; Cut, Copy and Move to trash are handed
 * to the shell utilities.
 */
#include "gui/shell/shellcontextmenu.h"

#include "common/langtext.h"
#include "gui/shell/shell.h"
#include "gui/shell/shellutils.h"
#include "gui/window/uiseam.h"

#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

using namespace kr::gui;

namespace {
constexpr int kOwnIds[] = {22587, 22588};
}

int CShellContextMenu::showMenu(const QStringList& paths, QWidget* owner, const QPoint& globalPos,
                                const QMap<int, QString>& ownItems) {
    QStringList existing;
    for (const QString& path : paths)
        if (shell().exists(path) && !existing.contains(path)) existing.append(path);
    if (existing.isEmpty()) return 0;

    QMenu menu(owner);
    // A missing text in ownItems gives value() an empty QString, so that entry still appears,
    // blank.
    for (int id : kOwnIds) menu.addAction(ownItems.value(id))->setData(id);
    menu.addSeparator();
    menu.addAction(langText(kTextOpen))->setData(int(kOpen));
    menu.addAction(langText(kTextCut))->setData(int(kCut));
    menu.addAction(langText(kTextCopy))->setData(int(kCopy));
    menu.addAction(langText(kTextDelete))->setData(int(kTrash));

    QAction* chosen = uiSeam().execMenu(menu, globalPos);
    if (!chosen) return 0;
    const int id = chosen->data().toInt();
    // The range kFirstShellId..kTrash holds exactly the four FileEntry ids, 10000 to 10003; the
    // own ids 22587 and 22588 fall outside it and are returned.
    if (id >= kFirstShellId && id <= kTrash) {
        invokeCommand(id, existing, owner);
        return 0;
    }
    return id;
}

bool CShellContextMenu::askManyFiles(qsizetype count, QWidget* parent) {
    // Example: 10 files open at once; 11 show the box.
    if (count <= kAskAbove) return true;
    QMessageBox box(QMessageBox::Warning, langText(kTextManyFilesTitle), langText(kTextManyFiles),
                    QMessageBox::NoButton, parent);
    QPushButton* yes = box.addButton(langText(kTextOk), QMessageBox::YesRole);
    QPushButton* no = box.addButton(langText(kTextCancel), QMessageBox::NoRole);
    // With No as default and escape button, Enter or Esc declines.
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    return uiSeam().execBox(box) == yes;
}

void CShellContextMenu::invokeCommand(int id, const QStringList& paths, QWidget* owner) {
    switch (id) {
    case kOpen:
        if (!askManyFiles(paths.size(), owner)) break;
        for (const QString& path : paths) shell().openUrl(QUrl::fromLocalFile(path));
        break;
    case kCut:
        CopyFilesToClipboard(paths, kClipboardCut);
        break;
    case kCopy:
        CopyFilesToClipboard(paths, kClipboardCopy);
        break;
    case kTrash:
        // Delete ignores the destination; ShellFileOperation asks its own confirmation before
        // trashing.
        ShellFileOperation(kShellDelete, paths, QString());
        break;
    default:
        break;
    }
}
