/*
 * Builds the rule editor for one row of the file type manager and keeps two copies of the rule's
 * folders in step: m_folders in Windows form, and the list rows, each holding its Windows-form
 * folder under kFolderRole beside the shown text. The constructor loads the rule from the row, the
 * add and remove slots edit both copies, and onOK turns the checked button and m_folders into a
 * rule, writes it back to the row when it differs, and closes.
 */
#include "gui/dialogs/exteditdlg.h"

#include "common/langtext.h"
#include "common/settings/indexrule.h"
#include "gui/dialogs/extrules.h"
#include "gui/window/dpiscale.h"
#include "gui/window/uiseam.h"
#include "platform/paths.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeWidget>

using namespace kr::gui;

namespace {

constexpr int kFolderRole = Qt::UserRole;  // a folder row's Windows-form folder

// Shows a modal warning with a single OK button through the UI seam, under the shared error title.
void warn(QWidget* parent, int text, const QStringList& args = {}) {
    QMessageBox box(QMessageBox::Warning, langText(kTextErrorTitle), langText(text, args), QMessageBox::NoButton, parent);
    box.addButton(langText(kTextOk), QMessageBox::AcceptRole);
    uiSeam().execBox(box);
}

}  // namespace

CExtEditDlg::CExtEditDlg(QTreeWidgetItem* row, QWidget* parent, bool* changed)
    : QDialog(parent), m_changed(changed), m_row(row) {
    const QString ext = row->text(0);
    setWindowTitle(langText(kTextRuleTitle, {row->text(1), ext}));
    setWindowIcon(row->icon(0));
    resize(scaled(350), scaled(500));

    m_only = new QRadioButton(langText(kTextRuleOnlyListed));
    m_allBut = new QRadioButton(langText(kTextRuleAllButListed));
    m_all = new QRadioButton(langText(kTextRuleAllFiles, {ext}));
    m_group = new QButtonGroup(this);
    for (QRadioButton* b : {m_all, m_only, m_allBut}) m_group->addButton(b);
    auto* group = new QGroupBox(langText(kTextRuleGroup));
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->setAlignment(Qt::AlignCenter);
    for (QRadioButton* b : {m_all, m_only, m_allBut}) groupLayout->addWidget(b);

    m_list = new QTreeWidget;
    m_list->setIndentation(1);
    m_list->setHeaderHidden(true);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    auto* tabs = new QTabWidget;
    tabs->addTab(m_list, langText(kTextRuleFoldersTab));
    tabs->setStyleSheet(QStringLiteral("QTabBar::tab{min-height:8ex}"));
    auto* add = new QPushButton(langText(kTextRuleAddFolder));
    auto* remove = new QPushButton(langText(kTextRuleRemoveFolder));
    auto* corner = new QWidget;
    auto* cornerLayout = new QHBoxLayout(corner);
    cornerLayout->setContentsMargins(0, 0, 0, 0);
    cornerLayout->addStretch();
    cornerLayout->addWidget(add);
    cornerLayout->addWidget(remove);
    tabs->setCornerWidget(corner, Qt::TopRightCorner);

    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    auto* ok = new QPushButton(langText(kTextOk));
    auto* cancel = new QPushButton(langText(kTextCancel));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addWidget(tabs);
    layout->addWidget(line);
    layout->addLayout(buttons);

    // Queued connections run the slots after the click has returned to the event loop, not inside
    // the button's signal.
    connect(add, &QPushButton::clicked, this, &CExtEditDlg::onAdd, Qt::QueuedConnection);
    connect(remove, &QPushButton::clicked, this, &CExtEditDlg::onRemove, Qt::QueuedConnection);
    connect(ok, &QPushButton::clicked, this, &CExtEditDlg::onOK, Qt::QueuedConnection);
    connect(cancel, &QPushButton::clicked, this, &CExtEditDlg::onCancel, Qt::QueuedConnection);

    // Load the row's rule; a type-0 rule opens with an empty list even when its XML lists folders.
    CIndexRule rule;
    CIndexRule::fromXml(rule, row->data(0, kRuleRole).toString());
    if (rule.ruleType() == CIndexRule::OnlyListed) {
        m_only->setChecked(true);
        m_ruleType = 1;
    } else if (rule.ruleType() == CIndexRule::AllButListed) {
        m_allBut->setChecked(true);
        m_ruleType = 2;
    } else {
        m_all->setChecked(true);
        m_ruleType = 0;
        return;
    }
    // Stored folders are taken as they are, without the duplicate and drive checks that onAdd
    // makes.
    for (const QString& folder : rule.paths()) {
        m_folders.append(folder);
        addRow(folder);
    }
}

// The destructor clears the rows itself, before QWidget's teardown removes the tree.
CExtEditDlg::~CExtEditDlg() { m_list->clear(); }

void CExtEditDlg::addRow(const QString& folder) {
    const QString shown = shownFolder(folder);
    auto* item = new QTreeWidgetItem(m_list, {shown});
    // The row keeps the Windows-form folder so onRemove can find it in m_folders; the shown text
    // can differ from it.
    item->setData(0, kFolderRole, folder);
    item->setIcon(0, QFileIconProvider().icon(QFileIconProvider::Folder));
}

void CExtEditDlg::onAdd() {
    const QString answer = uiSeam().chooseFolder(this, langText(kTextRuleFolderCaption), QStringLiteral("/"));
    if (answer.isEmpty()) return;
    // An empty result means the chosen folder lies on no drive of the drive table.
    const QString folder = platform::toWindowsPath(answer);
    if (folder.isEmpty()) {
        warn(this, kTextFolderNotOnDrive, {answer});
        return;
    }
    if (m_folders.contains(folder)) return;
    m_folders.append(folder);
    addRow(folder);
}

void CExtEditDlg::onRemove() {
    // removeAll drops every equal entry from m_folders, and deleting the item also takes it out of
    // the tree.
    for (QTreeWidgetItem* item : m_list->selectedItems()) {
        m_folders.removeAll(item->data(0, kFolderRole).toString());
        delete item;
    }
}

void CExtEditDlg::onOK() {
    // The checked button decides the type; with none checked it is 0.
    m_ruleType = m_only->isChecked() ? 1 : m_allBut->isChecked() ? 2 : 0;
    CIndexRule rule(m_ruleType, m_folders);
    if (m_ruleType == CIndexRule::OnlyListed && rule.paths().isEmpty()) {
        warn(this, kTextRuleNeedsFolder);
        return;
    }
    // Nothing is written when ruleChanged finds the type and folders equal to the row's stored
    // XML; the caller's flag is only ever set here, never cleared.
    if (ruleChanged(m_row->data(0, kRuleRole).toString(), m_ruleType, m_folders)) {
        *m_changed = true;
        m_row->setData(0, kRuleRole, CIndexRule::toXml(rule));
        // Column 4 holds the rule label, the same one the manager's makeRow puts there.
        m_row->setText(4, langText(ruleLabelId(m_ruleType)));
    }
    close();
}

void CExtEditDlg::onCancel() { close(); }
