// The index folder dialog: shows the current index folder (setting IndexPath, native), lets the user choose a
// parent folder (the index folder is then "<parent>/Koriva") and whether the folder is hidden (setting
// IndexPathHide; see gui/dialogs/indexfolder.h for the hidden mark). exec() is Accepted only through OK after a folder
// other than the current one was chosen; the caller then moves the index to path(). The dialog never changes
// IndexPath itself. OK makes the shown folder, stores the hide choice and applies it, whether or not a new folder
// was chosen. GUI thread only; made on the caller's stack.
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class CIndexPathDlg : public QDialog {
    Q_OBJECT
public:
    CIndexPathDlg();

    // The folder shown: the current one, or the chosen one after a different choice.
    QString path() const;
    bool changed() const { return m_changed; }
    QCheckBox* hideBox() const { return m_hide; }
    QPushButton* browseButton() const { return m_browse; }

private slots:
    void onOk();
    void onCancel();
    void onBrowse();

private:
    bool m_changed = false;
    QLabel* m_label;
    QCheckBox* m_hide;
    QLineEdit* m_path;
    QPushButton* m_browse;
    QPushButton* m_ok;
    QPushButton* m_cancel;
};
