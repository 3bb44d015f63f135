/*
 * Builds the viewer pane and ties the find row to the text view. showFile stores the search,
 * builds its pattern and starts loading the document. The view's msgLoaded then leads to onLoaded,
 * which applies the pattern, jumps to the first hit and emits msgShown. Text typed into the find
 * box builds a new pattern over the same text. The buttons step through the hits, and each step
 * rewrites the counter label.
 */
#include "gui/viewer/fileviewer.h"

#include "common/langtext.h"
#include "common/settings/configdb.h"
#include "gui/viewer/highlight.h"
#include "gui/viewer/textviewer.h"
#include "gui/window/dpiscale.h"
#include "gui/window/uiseam.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

using namespace kr::gui;

CFileViewer::CFileViewer(QWidget* parent) : QWidget(parent) {
    m_textView = new CTextViewer(this);
    // Loading, marking and stepping all go through the IViewer interface. m_textView is kept for
    // the layout, the msgLoaded connection and the accessor.
    m_viewer = m_textView;
    m_findEdit = new QLineEdit(this);
    m_findEdit->setFixedHeight(scaled(22));
    m_findEdit->setPlaceholderText(langText(kTextFindHint));
    m_prevButton = new QPushButton(langText(kTextFindPrevious), this);
    m_nextButton = new QPushButton(langText(kTextFindNext), this);
    m_hitLabel = new QLabel(this);

    auto* findRow = new QHBoxLayout;
    findRow->setSpacing(2);
    findRow->setContentsMargins(0, 0, 0, 0);
    findRow->addWidget(m_findEdit);
    findRow->addWidget(m_prevButton);
    findRow->addWidget(m_hitLabel);
    findRow->addWidget(m_nextButton);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 2, 0, 0);
    layout->addWidget(m_textView);
    layout->addLayout(findRow);

    // The connections are queued, so the slots run from the event loop after the button or edit
    // handler has returned.
    connect(m_prevButton, &QPushButton::clicked, this, &CFileViewer::onPrev, Qt::QueuedConnection);
    connect(m_nextButton, &QPushButton::clicked, this, &CFileViewer::onNext, Qt::QueuedConnection);
    connect(m_findEdit, &QLineEdit::editingFinished, this, &CFileViewer::onEditFinish, Qt::QueuedConnection);
    connect(m_textView, &CTextViewer::msgLoaded, this, &CFileViewer::onLoaded);

    // The wrap mode is 1 (wrap at widget width) unless the setting supplies another value. A
    // non-numeric value gives toUInt 0, which means no wrapping.
    QString wrap = QStringLiteral("1");
    kr::getSetting(QString::fromLatin1(kr::kSettingWrapMode), wrap);
    m_viewer->setWrapMode(int(wrap.toUInt()));
}

IViewer* CFileViewer::viewer() const { return m_viewer; }

void CFileViewer::showFile(bool wordMode, const QString& query, const QString& path) {
    m_wordMode = wordMode;
    m_findEdit->setText(query);
    m_query = query;
    // The pattern is only stored here. It is applied in onLoaded, because marking needs the text,
    // and the text arrives later.
    m_pattern = buildPattern(wordMode, query);
    m_hitLabel->clear();
    m_viewer->loadFile(path);
}

void CFileViewer::onLoaded() {
    m_viewer->setQuery(m_pattern);
    m_viewer->nextHit(m_hitLabel);
    emit msgShown();
}

void CFileViewer::clear() {
    m_viewer->clear();
    m_findEdit->clear();
    m_query.clear();
    m_pattern.clear();
    m_hitLabel->setText(QString());
}

void CFileViewer::onEditFinish() {
    const QString text = m_findEdit->text();
    // The text is compared with the query given to showFile, not with an earlier find text, and
    // case is ignored. For example, after showFile with "Report", typing "report" does nothing.
    if (text.isEmpty() || text.compare(m_query, Qt::CaseInsensitive) == 0) return;
    m_pattern = buildPattern(m_wordMode, text);
    // With hits, the first one is shown. With none, a message box says so.
    if (m_viewer->setQuery(m_pattern) != 0) {
        m_viewer->nextHit(m_hitLabel);
        return;
    }
    QMessageBox box(QMessageBox::Information, langText(kTextWarningTitle), langText(kTextNoHits),
                    QMessageBox::NoButton, this);
    box.addButton(langText(kTextOk), QMessageBox::AcceptRole);
    uiSeam().execBox(box);
}

void CFileViewer::onPrev() { m_viewer->prevHit(m_hitLabel); }

void CFileViewer::onNext() { m_viewer->nextHit(m_hitLabel); }
