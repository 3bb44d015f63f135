/*
 * Supplies the real behaviour behind the CUiSeam interface: each virtual makes the Qt modal call
 * or starts the process directly. uiSeam() hands out the installed seam when there is one, else a
 * function-local real seam.
 */
#include "gui/window/uiseam.h"

#include <QAction>
#include <QDialog>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>

namespace {
// A null pointer means the real seam is in use; the installed seam is not owned.
CUiSeam* g_seam = nullptr;
}

CUiSeam::~CUiSeam() = default;

QAbstractButton* CUiSeam::execBox(QMessageBox& box) {
    box.exec();
    // clickedButton is read after exec returns, and is null when the box was closed without a
    // button.
    return box.clickedButton();
}

int CUiSeam::execDialog(QDialog& dialog) { return dialog.exec(); }

QAction* CUiSeam::execMenu(QMenu& menu, const QPoint& globalPos) { return menu.exec(globalPos); }

QString CUiSeam::chooseFolder(QWidget* parent, const QString& caption, const QString& folder) {
    return QFileDialog::getExistingDirectory(parent, caption, folder);
}

QString CUiSeam::chooseFile(QWidget* parent, const QString& caption, const QString& folder, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, caption, folder, filter);
}

bool CUiSeam::startDetached(const QString& program, const QStringList& args) {
    return QProcess::startDetached(program, args);
}

int CUiSeam::runAndWait(const QString& program, const QStringList& args, int timeoutMs) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    // Standard input comes from the null device so the child never waits on input.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    // timeoutMs bounds the start and the finish separately, and the kill gets up to 5 more
    // seconds. The total wait can therefore reach about twice timeoutMs plus 5 seconds.
    if (!process.waitForStarted(timeoutMs)) return -1;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    // A crash gives -1 whatever exit code it left.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

CUiSeam& uiSeam() {
    // The real seam is constructed on the first call and lives until exit.
    static CUiSeam real;
    return g_seam ? *g_seam : real;
}

void setUiSeam(CUiSeam* seam) { g_seam = seam; }
