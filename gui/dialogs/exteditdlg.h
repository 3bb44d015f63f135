// The rule editor of one file type: index its files everywhere (type 0), only under the listed folders (1), or
// everywhere but under them (2). It works on one row of the file type manager: it reads the rule XML from the row
// (column 0, role kRuleRole) and on OK, when the rule changed, writes the new XML and the rule label (column 4)
// back into the row and raises the caller's flag. It never touches the settings database.
//
// Folders are shown native and kept in the rule in Windows form (platform::toWindowsPath); a folder on no drive of
// the drive table is refused with box 1012 / 1200. Adding a folder already listed (exact comparison) changes
// nothing. Type 1 without a folder is refused on OK (box 1012 / 1072) and the dialog stays open.
// GUI thread only; made on the caller's stack; the row must outlive it.
#pragma once

#include <QDialog>
#include <QStringList>

class QButtonGroup;
class QRadioButton;
class QTreeWidget;
class QTreeWidgetItem;

class CExtEditDlg : public QDialog {
    Q_OBJECT
public:
    CExtEditDlg(QTreeWidgetItem* row, QWidget* parent, bool* changed);
    ~CExtEditDlg() override;

    int ruleType() const { return m_ruleType; }
    // The rule's folders in Windows form, in the order of the list.
    const QStringList& folders() const { return m_folders; }
    QTreeWidget* folderList() const { return m_list; }
    QRadioButton* onlyListedButton() const { return m_only; }
    QRadioButton* allButListedButton() const { return m_allBut; }
    QRadioButton* allFilesButton() const { return m_all; }

private slots:
    void onAdd();
    void onRemove();
    void onOK();
    void onCancel();

private:
    void addRow(const QString& folder);

    bool* m_changed;
    int m_ruleType = 0;
    QStringList m_folders;
    QRadioButton* m_only;
    QRadioButton* m_allBut;
    QRadioButton* m_all;
    QButtonGroup* m_group;
    QTreeWidget* m_list;
    QTreeWidgetItem* m_row;
};
