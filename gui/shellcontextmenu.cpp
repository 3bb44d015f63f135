/*
 * Shows a context menu for a list of paths: the caller's own items first, then open, cut, copy and
 * delete. The shell commands run here on the paths that exist. The id of any other chosen item
 * goes back to the caller to handle.
 */
#include "gui/shellcontextmenu.h"

#include "gui/langtext.h"
#include "gui/shell.h"
#include "gui/shellutils.h"
#include "gui/uiseam.h"

#include <QAction>
#include <QMenu>
#include <QUrl>

using namespace kr::gui;

namespace {
constexpr int kOwnIds[] = {22587, 22588};
}

int CShellContextMenu::showMenu(const QStringList& paths, QWidget* owner, const QPoint& globalPos,
                                const QMap<int, QString>& ownItems) {
    // Keeps only paths that exist, each once, in their given order. With none left, no menu is
    // shown and 0 comes back.
    QStringList existing;
    for (const QString& path : paths)
        if (shell().exists(path) && !existing.contains(path)) existing.append(path);
    if (existing.isEmpty()) return 0;

    QMenu menu(owner);
    // An id missing from ownItems gives an item with empty text. The id is stored in the action's
    // data, where it is read back after the menu closes.
    for (int id : kOwnIds) menu.addAction(ownItems.value(id))->setData(id);
    menu.addSeparator();
    menu.addAction(langText(kTextOpen))->setData(int(kOpen));
    menu.addAction(langText(kTextCut))->setData(int(kCut));
    menu.addAction(langText(kTextCopy))->setData(int(kCopy));
    menu.addAction(langText(kTextDelete))->setData(int(kTrash));

    QAction* chosen = uiSeam().execMenu(menu, globalPos);
    // A dismissed menu returns 0, the same as a shell command.
    if (!chosen) return 0;
    const int id = chosen->data().toInt();
    // Ids from kFirstShellId to kTrash are handled here and report 0; every other id is returned
    // to the caller.
    if (id >= kFirstShellId && id <= kTrash) {
        invokeCommand(id, existing);
        return 0;
    }
    return id;
}

void CShellContextMenu::invokeCommand(int id, const QStringList& paths) {
    switch (id) {
    case kOpen:
        // Each path is opened on its own through its file URL.
        for (const QString& path : paths) shell().openUrl(QUrl::fromLocalFile(path));
        break;
    case kCut:
        CopyFilesToClipboard(paths, kClipboardCut);
        break;
    case kCopy:
        CopyFilesToClipboard(paths, kClipboardCopy);
        break;
    case kTrash:
        ShellFileOperation(kShellDelete, paths, QString());
        break;
    default:
        break;
    }
}
