// The file manager's context menu for a set of files, as the result list shows it: the caller's own entries on
// top (locate, 22587, and copy paths, 22588, with the caller's texts), a separator, then the file entries of the
// desktop: Open (each file with its program, after a question above ten files), Cut, Copy (files for the file manager's paste) and Move to trash,
// carried out here through the shell utilities (gui/shell/shellutils.h). The menu runs through the window's seam
// (gui/window/uiseam.h), so tests choose an entry without a modal loop.
//
// One object per right-click, on the GUI thread.
#pragma once

#include <QMap>
#include <QPoint>
#include <QString>
#include <QStringList>

class QWidget;

class CShellContextMenu {
public:
    static constexpr int kFirstShellId = 10000;  // file entries carry ids from here (never returned)
    enum FileEntry { kOpen = kFirstShellId, kCut, kCopy, kTrash };

    CShellContextMenu() = default;
    virtual ~CShellContextMenu() = default;

    // paths: native paths; owner: the widget the menu belongs to (may be null); globalPos: where it opens;
    // ownItems: the texts of the caller's ids (only 22587 and 22588 are read; a missing text gives an empty
    // entry). Returns the chosen own id, or 0: nothing chosen, a file entry was carried out, or no given path
    // exists (then no menu is shown).
    int showMenu(const QStringList& paths, QWidget* owner, const QPoint& globalPos, const QMap<int, QString>& ownItems);

    // Carries out a file entry on the existing paths. Open on more than kAskAbove files asks first (askManyFiles
    // with `owner`) and does nothing when the user declines.
    static void invokeCommand(int id, const QStringList& paths, QWidget* owner = nullptr);

    // Acting on this many files or fewer, one window or program each, needs no question.
    static constexpr int kAskAbove = 10;
    // The question before one window or program per file: above kAskAbove files, a warning box (title 1049, text
    // 1050) whose No is the default and the escape button. True to go on: `count` is at most kAskAbove, or the user
    // chose Yes.
    static bool askManyFiles(qsizetype count, QWidget* parent);
};
