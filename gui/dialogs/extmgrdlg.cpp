/*
 * Builds the file type manager: a five-column list of file types loaded from the settings
 * database, kept in step with m_types, which collects every add, edit, removal and scan result
 * until OK commits it. Types come from a sample file, checked by size and then probed for text, or
 * from a folder scanned on a worker thread whose result onScanFinished merges back. Each row
 * carries its rule XML under kRuleRole for the editor and the tooltip. Cancel and OK both close;
 * only a commit that wrote something raises the caller's flag.
 */
#include "gui/dialogs/extmgrdlg.h"

#include "common/langtext.h"
#include "common/settings/configdb.h"
#include "common/settings/indexrule.h"
#include "gui/dialogs/exteditdlg.h"
#include "gui/dialogs/extrules.h"
#include "gui/shell/fileiconhelper.h"
#include "gui/shell/shellutils.h"
#include "gui/shell/waitingspinnerwidget.h"
#include "gui/window/dpiscale.h"
#include "gui/window/uiseam.h"
#include "platform/paths.h"

#include <QBoxLayout>
#include <QFileInfo>
#include <QFrame>
#include <QHelpEvent>
#include <QMenu>
#include <QPushButton>
#include <QToolTip>
#include <QTreeWidget>
#include <QtConcurrent/QtConcurrentRun>

using namespace kr::gui;

CExtMgrDlg::CExtMgrDlg(QWidget* parent, bool* changed)
    : QDialog(parent), m_changed(changed), m_probe(CExtScan::defaultProbe()) {
    *m_changed = false;
    // State codes from the database map to these texts; any other code shows an empty State cell.
    m_statNames = {{1, langText(kTextStatNew)},
                   {2, langText(kTextStatIndexing)},
                   {3, langText(kTextStatChanged)},
                   {4, langText(kTextStatIndexed)},
                   {5, langText(kTextStatDisabled)}};
    setWindowTitle(langText(kTextTypesTitle));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint & ~Qt::WindowCloseButtonHint);
    resize(scaled(600), scaled(450));

    auto* add = new QPushButton(langText(kTextTypesAdd));
    auto* addMenu = new QMenu(add);
    QAction* byFile = addMenu->addAction(langText(kTextAddTypeByFile));
    QAction* byFolder = addMenu->addAction(langText(kTextAddTypesByFolder));
    add->setMenu(addMenu);
    auto* edit = new QPushButton(langText(kTextTypesEdit));
    auto* remove = new QPushButton(langText(kTextTypesRemove));
    auto* top = new QHBoxLayout;
    top->addStretch();
    top->addWidget(add);
    top->addWidget(edit);
    top->addWidget(remove);

    m_list = new QTreeWidget;
    m_list->setColumnCount(5);
    m_list->setHeaderLabels({langText(kTextTypesColumnExt), langText(kTextTypesColumnType),
                             langText(kTextTypesColumnState), langText(kTextTypesColumnFiles),
                             langText(kTextTypesColumnRule)});
    m_list->setIndentation(3);
    m_list->setUniformRowHeights(true);

    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    auto* ok = new QPushButton(langText(kTextOk));
    auto* cancel = new QPushButton(langText(kTextCancel));
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(ok);
    bottom->addWidget(cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_list);
    layout->addSpacing(10);
    layout->addWidget(line);
    layout->addSpacing(5);
    layout->addLayout(bottom);

    connect(byFile, &QAction::triggered, this, &CExtMgrDlg::onAddType, Qt::QueuedConnection);
    connect(byFolder, &QAction::triggered, this, &CExtMgrDlg::onAddFolder, Qt::QueuedConnection);
    connect(edit, &QPushButton::clicked, this, &CExtMgrDlg::onEdit, Qt::QueuedConnection);
    connect(remove, &QPushButton::clicked, this, &CExtMgrDlg::onRemove, Qt::QueuedConnection);
    connect(ok, &QPushButton::clicked, this, &CExtMgrDlg::onOK, Qt::QueuedConnection);
    connect(cancel, &QPushButton::clicked, this, &CExtMgrDlg::onCancel, Qt::QueuedConnection);
    // The watcher's finished signal brings the scan result back to the GUI thread.
    connect(&m_scanWatcher, &QFutureWatcher<CExtScan::Result>::finished, this, &CExtMgrDlg::onScanFinished);

    QList<CExtTypeList::Row> rows;
    // With no settings database the list starts empty.
    if (CConfigDB* config = kr::configDb()) m_types.load(*config, rows);
    QList<QTreeWidgetItem*> items;
    for (const CExtTypeList::Row& row : std::as_const(rows)) {
        QTreeWidgetItem* item = makeRow(row.ext, 0, QString::number(row.total), row.rule);
        item->setText(2, m_statNames.value(row.stat));
        items.append(item);
    }
    m_list->addTopLevelItems(items);
    *m_changed = false;
}

CExtMgrDlg::~CExtMgrDlg() {
    // The cancel flag is raised and the worker awaited because the scan holds a pointer to
    // m_cancelScan, which dies with the dialog.
    m_cancelScan = true;
    m_scanWatcher.waitForFinished();
    m_list->clear();
}

// statText is a text id, or 0 for an empty State cell; the rule label comes from parsing ruleXml,
// which is also stored under kRuleRole.
QTreeWidgetItem* CExtMgrDlg::makeRow(const QString& ext, int statText, const QString& count, const QString& ruleXml) {
    CIndexRule rule;
    CIndexRule::fromXml(rule, ruleXml);
    auto* item = new QTreeWidgetItem({ext, extTypeName(ext), statText ? langText(statText) : QString(), count,
                                      langText(ruleLabelId(rule.ruleType()))});
    item->setIcon(0, extIcon(ext));
    item->setData(0, kRuleRole, ruleXml);
    return item;
}

void CExtMgrDlg::tell(QMessageBox::Icon icon, int title, int text, const QStringList& args) {
    QMessageBox box(icon, langText(title), langText(text, args), QMessageBox::NoButton, this);
    box.addButton(langText(kTextOk), QMessageBox::AcceptRole);
    uiSeam().execBox(box);
}

void CExtMgrDlg::onAddType() {
    const QString file = uiSeam().chooseFile(this, langText(kTextSampleFileCaption), QStringLiteral("/"), tr("File (*.*)"));
    if (file.isEmpty()) return;
    const QFileInfo info(file);
    const QString ext = CExtTypeList::extOf(file);
    const QString name = info.fileName();
    // Suffix, listing and size are checked before any file is read; only Probe goes on.
    switch (m_types.checkSample(ext, info.size())) {
    case CExtTypeList::SampleCheck::NoSuffix:
        tell(QMessageBox::Information, kTextErrorTitle, kTextNoExtension, {info.completeBaseName()});
        return;
    case CExtTypeList::SampleCheck::Listed:
        tell(QMessageBox::Information, kTextTypeListedTitle, kTextTypeListed, {info.suffix()});
        return;
    case CExtTypeList::SampleCheck::TooLarge:
        tell(QMessageBox::Warning, kTextErrorTitle, kTextSampleTooLarge,
             {name, info.suffix(), FormatFileSize(CExtTypeList::kMaxSampleSize)});
        return;
    case CExtTypeList::SampleCheck::TooSmall:
        tell(QMessageBox::Warning, kTextErrorTitle, kTextSampleTooSmall,
             {name, info.suffix(), FormatFileSize(CExtTypeList::kMinSampleSize)});
        return;
    case CExtTypeList::SampleCheck::Probe:
        break;
    }
    // The probe reads the file through the drive table, as the service will.
    const QString windowsPath = platform::toWindowsPath(info.absoluteFilePath());
    if (windowsPath.isEmpty()) {
        tell(QMessageBox::Warning, kTextErrorTitle, kTextFolderNotOnDrive, {info.absoluteFilePath()});
        return;
    }
    bool ok = false;
    try {
        // Types CExtScan knows not to be text are checked by probeFile, others by the probe the
        // dialog was built with; an exception counts as a failed probe.
        ok = CExtScan::isKnownNonText(ext) ? CExtScan::probeFile(windowsPath, true) : m_probe(windowsPath);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        tell(QMessageBox::Warning, kTextErrorTitle, kTextSampleNoText, {name, info.suffix()});
        return;
    }
    // A new type starts as AllButListed with no folders; onEdit then opens the editor on the new
    // row, which was made current for it.
    CIndexRule rule;
    rule.setRuleType(CIndexRule::AllButListed);
    const QString xml = CIndexRule::toXml(rule);
    QTreeWidgetItem* item = makeRow(ext, kTextStatNew, QStringLiteral("..."), xml);
    m_list->addTopLevelItem(item);
    m_types.add(ext, xml);
    m_list->setCurrentItem(item);
    onEdit();
}

void CExtMgrDlg::onAddFolder() {
    // Only one scan runs at a time, since the dialog has a single watcher and cancel flag.
    if (m_scanWatcher.isRunning()) return;
    const QString folder = uiSeam().chooseFolder(this, langText(kTextScanFolderCaption), QStringLiteral("/"));
    if (folder.isEmpty()) return;
    // The folder must lie on a drive of the drive table; the scan itself gets the native path.
    if (platform::toWindowsPath(folder).isEmpty()) {
        tell(QMessageBox::Warning, kTextErrorTitle, kTextFolderNotOnDrive, {folder});
        return;
    }
    m_spinner = new CWaitingSpinnerWidget(this);
    m_spinner->applyProgramStyle();
    m_spinner->start();
    m_cancelScan = false;
    m_scanWatcher.setFuture(QtConcurrent::run(
        [folder, stat = m_types.stat(), rule = m_types.rule(), probe = m_probe, cancel = &m_cancelScan] {
            return CExtScan::run(folder, stat, rule, probe, cancel);
        }));
}

void CExtMgrDlg::onScanFinished() {
    if (m_spinner) {
        m_spinner->stop();
        delete m_spinner;
        m_spinner = nullptr;
    }
    // The scan result is merged into m_types before rows are made, so the list and m_types agree
    // on the new types.
    const CExtScan::Result result = m_scanWatcher.result();
    m_types.applyScan(result.stat, result.rule);
    for (const QString& ext : result.added)
        m_list->addTopLevelItem(makeRow(ext, kTextStatNew, QStringLiteral("..."), result.rule.value(ext)));
    // Every changed rule goes into its row, so the editor and the tooltip show what OK writes.
    for (const QString& ext : result.ruleChanged) {
        const QList<QTreeWidgetItem*> rows = m_list->findItems(ext, Qt::MatchExactly, 0);
        // A type whose row is gone, for instance removed during the scan, is skipped.
        if (rows.isEmpty()) continue;
        const QString xml = result.rule.value(ext);
        rows.first()->setData(0, kRuleRole, xml);
        CIndexRule rule;
        CIndexRule::fromXml(rule, xml);
        rows.first()->setText(4, langText(ruleLabelId(rule.ruleType())));
    }
    // msgScanFinished tells listeners the merge is done.
    emit msgScanFinished();
}

void CExtMgrDlg::onEdit() {
    QTreeWidgetItem* row = m_list->currentItem();
    if (!row) {
        tell(QMessageBox::Warning, kTextWarningTitle, kTextSelectTypeToEdit);
        return;
    }
    bool edited = false;
    // The editor runs modally on the stack and writes the row directly; its flag alone tells
    // whether to pass the new XML on to m_types.
    CExtEditDlg editor(row, this, &edited);
    uiSeam().execDialog(editor);
    if (edited) m_types.edited(row->text(0), row->data(0, kRuleRole).toString());
}

void CExtMgrDlg::onRemove() {
    QTreeWidgetItem* row = m_list->currentItem();
    if (!row) {
        tell(QMessageBox::Warning, kTextWarningTitle, kTextSelectTypeToRemove);
        return;
    }
    // The extension is read before the row is deleted, since delete frees the item.
    const QString ext = row->text(0);
    delete row;
    m_types.remove(ext);
}

void CExtMgrDlg::onOK() {
    bool written = false;
    // The caller's flag follows written, not ok: a commit that wrote something but failed still
    // raises it, and the dialog closes either way.
    const bool ok = CExtTypeList::commit(m_types.writeList(), *m_writer, written, m_lockWaitMs);
    if (written) *m_changed = true;
    if (!ok) tell(QMessageBox::Warning, kTextErrorTitle, kTextTypesWriteFailed);
    close();
}

void CExtMgrDlg::onCancel() {
    *m_changed = false;
    close();
}

// A text preview is never opened; its verdict is kept for completeness.
void CExtMgrDlg::onPreviewTextRight() {
    m_previewVerdict = 1;
    if (m_preview) m_preview->close();
}

void CExtMgrDlg::onPreviewTextWrong() {
    m_previewVerdict = 255;
    if (m_preview) m_preview->close();
}

bool CExtMgrDlg::event(QEvent* e) {
    // On a tooltip event the cursor's global position is mapped into the list's viewport to find
    // the row under it.
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        const QTreeWidgetItem* row = m_list->itemAt(m_list->viewport()->mapFromGlobal(help->globalPos()));
        if (!row) {
            m_lastTooltip.clear();
        } else {
            // The text is built from the row's extension, type name and stored rule XML; the rect
            // keeps the tip up while the cursor stays within 200 by 80 pixels of the dialog's top
            // left.
            m_lastTooltip = ruleTooltip(row->text(0), row->text(1), row->data(0, kRuleRole).toString());
            QToolTip::showText(help->globalPos(), m_lastTooltip, this, QRect(0, 0, 200, 80));
        }
    }
    // The event always goes on to QDialog, so Qt's own tooltip handling still runs.
    return QDialog::event(e);
}
