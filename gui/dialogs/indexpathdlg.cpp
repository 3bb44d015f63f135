/*
 * Builds the index folder dialog: a read-only field with the current index folder, a browse
 * button, a hide check box, and OK and Cancel. onBrowse turns the folder the user picks into an
 * index folder through indexFolderOfChoice and sets m_changed unless that comes back empty. onOk
 * then creates the shown folder, stores and applies the hide choice, and accepts only when
 * m_changed is set. Every button is connected with a queued connection, so each slot runs from the
 * event loop after the click's signal has returned.
 */
#include "gui/dialogs/indexpathdlg.h"

#include "common/langtext.h"
#include "common/settings/configdb.h"
#include "gui/dialogs/indexfolder.h"
#include "gui/dialogs/indexmover.h"
#include "gui/window/dpiscale.h"
#include "gui/window/uiseam.h"
#include "platform/fileinfo.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QStyle>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>

using namespace kr::gui;

CIndexPathDlg::CIndexPathDlg()
    : QDialog(nullptr),
      m_label(new QLabel(langText(kTextIndexFolderLabel))),
      m_hide(new QCheckBox(langText(kTextHideIndexFolder))),
      m_path(new QLineEdit),
      m_browse(new QPushButton),
      m_ok(new QPushButton(langText(kTextOk))),
      m_cancel(new QPushButton(langText(kTextCancel))) {
    setWindowTitle(langText(kTextIndexFolder));
    // Takes the context help and close buttons off the title bar, so the dialog's own buttons are
    // the way out of it.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint & ~Qt::WindowCloseButtonHint);
    m_label->setWordWrap(true);
    // The program's own browse image when it ships one, else the style's open-folder icon.
    const QString browseIcon = QStringLiteral(":/ICO/Resources/browse_32.png");
    m_browse->setIcon(QFile::exists(browseIcon) ? QIcon(browseIcon) : style()->standardIcon(QStyle::SP_DirOpenIcon));
    m_hide->setToolTip(langText(kTextHideIndexFolderTip));
    // Read-only, so the path changes only through onBrowse and m_changed always matches what is
    // shown.
    m_path->setReadOnly(true);
    m_path->setFixedHeight(scaled(22));
    m_path->setText(QDir::toNativeSeparators(CIndexMover::currentFolder()));
    QString hide;
    kr::getSetting(QString::fromLatin1(kr::kSettingIndexPathHide), hide);
    // onOk stores "1" or "0"; a missing or non-numeric setting gives toInt() 0, so the box starts
    // unchecked.
    m_hide->setChecked(hide.toInt() != 0);

    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(m_path);
    pathRow->addWidget(m_browse);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_hide);
    buttons->addStretch();
    buttons->addWidget(m_ok);
    buttons->addWidget(m_cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_label);
    layout->addLayout(pathRow);
    layout->addLayout(buttons);
    // Tall enough for the whole explanation at its width, however long it is in the language in use.
    resize(scaled(450), std::max(scaled(100), heightForWidth(scaled(450))));
    // Focus on Cancel, so that in a dialog Enter activates Cancel rather than OK.
    m_cancel->setFocus(Qt::OtherFocusReason);

    connect(m_ok, &QPushButton::clicked, this, &CIndexPathDlg::onOk, Qt::QueuedConnection);
    connect(m_browse, &QPushButton::clicked, this, &CIndexPathDlg::onBrowse, Qt::QueuedConnection);
    connect(m_cancel, &QPushButton::clicked, this, &CIndexPathDlg::onCancel, Qt::QueuedConnection);
}

QString CIndexPathDlg::path() const { return m_path->text(); }

void CIndexPathDlg::onBrowse() {
    // An empty answer means the chooser was dismissed; the shown path and m_changed are left as
    // they were.
    const QString answer = uiSeam().chooseFolder(nullptr, QString(), QString());
    if (answer.isEmpty()) return;
    const QString current = CIndexMover::currentFolder();
    const QString folder = indexFolderOfChoice(answer, current);
    // The current index folder again takes back an earlier choice.
    m_changed = !folder.isEmpty();
    // A different choice shows its index folder (a parent "/x" would show the folder under it); an
    // empty result puts the current folder back and clears m_changed.
    m_path->setText(QDir::toNativeSeparators(m_changed ? folder : current));
}

void CIndexPathDlg::onOk() {
    const QString folder = path();
    // This runs even when nothing was chosen, and its result is not checked before the hide choice
    // is stored.
    platform::makePrivateDirs(folder);  // the index is the user's alone
    const bool hide = m_hide->isChecked();
    kr::setSetting(QString::fromLatin1(kr::kSettingIndexPathHide), hide ? QStringLiteral("1") : QStringLiteral("0"));
    setFolderHidden(folder, hide);
    if (m_changed) accept();
    else reject();
}

void CIndexPathDlg::onCancel() { reject(); }
