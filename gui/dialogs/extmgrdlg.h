// The file type manager: one row per extension of config.db's IndexStat (state not 5), with its type name, state,
// file count and rule. The user adds a type from a sample file or from a scan of a folder, edits a type's rule
// (CExtEditDlg) and removes types. Nothing is written before OK; OK writes what differs from what was loaded
// (CExtTypeList), each state and rule under the config lock with a bounded wait, sets the caller's flag when a
// write succeeded, and shows box 1012 / 1201 when one failed. Cancel clears the flag.
//
// The folder scan (CExtScan) runs in a worker while a spinner turns over the disabled dialog; the list is updated
// when it ends. Rows hold their rule XML in column 0 under kRuleRole, which the editor and the tooltip read.
// GUI thread only; made on the caller's stack.
#pragma once

#include "gui/dialogs/extscan.h"
#include "gui/dialogs/exttypelist.h"

#include <QDialog>
#include <QFutureWatcher>
#include <QMessageBox>
#include <QMap>
#include <atomic>

class CWaitingSpinnerWidget;
class QTreeWidget;
class QTreeWidgetItem;

class CExtMgrDlg : public QDialog {
    Q_OBJECT
public:
    CExtMgrDlg(QWidget* parent, bool* changed);
    ~CExtMgrDlg() override;

    QTreeWidget* list() const { return m_list; }
    const CExtTypeList& types() const { return m_types; }
    // The tooltip the last tooltip event showed ("" when it found no row).
    const QString& lastTooltip() const { return m_lastTooltip; }
    bool scanning() const { return m_scanWatcher.isRunning(); }

    // Tests: the probe of scans and sample files, the database writer and the lock's bound.
    void setProbe(CExtScan::Probe probe) { m_probe = std::move(probe); }
    void setWriter(CExtTypeList::CWriter* writer) { m_writer = writer; }
    void setLockWaitMs(int ms) { m_lockWaitMs = ms; }

signals:
    // A folder scan has ended and the list shows its outcome.
    void msgScanFinished();

protected:
    bool event(QEvent* e) override;

private slots:
    void onAddType();
    void onAddFolder();
    void onEdit();
    void onRemove();
    void onOK();
    void onCancel();
    void onPreviewTextRight();
    void onPreviewTextWrong();
    void onScanFinished();

private:
    QTreeWidgetItem* makeRow(const QString& ext, int statText, const QString& count, const QString& ruleXml);
    void tell(QMessageBox::Icon icon, int title, int text, const QStringList& args = {});

    bool* m_changed;
    QTreeWidget* m_list;
    QMap<int, QString> m_statNames;
    CExtTypeList m_types;
    quint8 m_previewVerdict = 0;
    QWidget* m_preview = nullptr;  // a text preview is never opened

    CExtScan::Probe m_probe;
    CExtTypeList::CWriter m_ownWriter;
    CExtTypeList::CWriter* m_writer = &m_ownWriter;
    int m_lockWaitMs = CExtTypeList::kLockWaitMs;
    CWaitingSpinnerWidget* m_spinner = nullptr;
    QFutureWatcher<CExtScan::Result> m_scanWatcher;
    std::atomic<bool> m_cancelScan{false};
    QString m_lastTooltip;
};
