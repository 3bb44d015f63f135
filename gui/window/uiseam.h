// The window's one seam for everything that waits on the user or starts another program: message boxes, modal
// dialogs, file and folder choosers, popup menus, detached starts (a new window, a restart) and a bounded run
// of a program (the service's installation). The real seam runs them; a test installs one that scripts the
// answers and records what was asked, so no test ever blocks on a modal loop.
//
// GUI thread only, like the widgets it shows.
#pragma once

#include <QString>
#include <QStringList>

class QAbstractButton;
class QAction;
class QDialog;
class QMenu;
class QMessageBox;
class QPoint;
class QWidget;

class CUiSeam {
public:
    CUiSeam() = default;
    virtual ~CUiSeam();
    CUiSeam(const CUiSeam&) = delete;
    CUiSeam& operator=(const CUiSeam&) = delete;

    // Runs a prepared box modally; returns the button the user clicked (one of the box's own), or null when the
    // box was closed another way. A check box on the box keeps the state the user left it in.
    virtual QAbstractButton* execBox(QMessageBox& box);
    // Runs a dialog modally; its result (QDialog::Accepted or Rejected).
    virtual int execDialog(QDialog& dialog);
    // Shows a popup menu at a global position; the chosen action, or null when the menu was dismissed.
    virtual QAction* execMenu(QMenu& menu, const QPoint& globalPos);
    // The folder the user chose, or "" when cancelled.
    virtual QString chooseFolder(QWidget* parent, const QString& caption, const QString& folder);
    // The file the user chose, or "" when cancelled.
    virtual QString chooseFile(QWidget* parent, const QString& caption, const QString& folder, const QString& filter);
    // Starts a program (absolute path) detached from this process; true when it started.
    virtual bool startDetached(const QString& program, const QStringList& args);
    // Runs a program (absolute path) and waits at most timeoutMs for it; its exit code, or -1 when it could not
    // start, crashed or was still running at the bound (it is then killed).
    virtual int runAndWait(const QString& program, const QStringList& args, int timeoutMs);
};

// The seam in use: the one installed by setUiSeam(), else the real one.
CUiSeam& uiSeam();
// Installs a seam (not owned; it must outlive its use); null restores the real one. Tests only.
void setUiSeam(CUiSeam* seam);
