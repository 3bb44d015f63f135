/*
 * Read-only plain-text view of a document's extracted text. loadFile empties the view and asks the
 * extractor for the text. The extractor's msgTextReady fills the view and emits msgLoaded. After
 * that, setQuery marks every match in blue bold and keeps one selecting cursor per hit. nextHit
 * and prevHit move m_current over those cursors and update the label. zoom, also reached by
 * Ctrl+wheel, changes the font and gives the hit marks the same point size.
 */
#include "gui/viewer/textviewer.h"

#include "common/langtext.h"
#include "gui/viewer/highlight.h"
#include "gui/viewer/textextractor.h"
#include "gui/window/dpiscale.h"
#include "gui/window/uiseam.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBlock>
#include <QWheelEvent>

using namespace kr::gui;

namespace {

void inform(QWidget* parent, int title, int message) {
    QMessageBox box(QMessageBox::Information, langText(title), langText(message), QMessageBox::NoButton, parent);
    box.addButton(langText(kTextOk), QMessageBox::AcceptRole);
    uiSeam().execBox(box);
}

}  // namespace

CTextViewer::CTextViewer(QWidget* parent) : QPlainTextEdit(parent), m_extractor(new CTextExtractor(this)) {
    setReadOnly(true);
    setCenterOnScroll(true);
    // The tab stop is four blank widths, scaled by dpiScale and truncated to whole pixels.
    setTabStopDistance(double(int(4 * fontMetrics().horizontalAdvance(u' ') * dpiScale())));
    appendHtml(QStringLiteral("<font color=\"#808080\">%1</font>").arg(langText(kTextViewerHint).toHtmlEscaped()));
    QPalette pal = palette();
    const QColor highlight = pal.color(QPalette::Active, QPalette::Highlight);
    // Every colour group gets the active highlight with white text, so a selected hit looks the
    // same when the window or view is not active.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Highlight, highlight);
        pal.setColor(group, QPalette::HighlightedText, Qt::white);
    }
    setPalette(pal);
    // The request id is ignored, because the extractor only reports the newest request.
    connect(m_extractor, &CTextExtractor::msgTextReady, this,
            [this](quint64, const QString& text) { setDocumentText(text); });
}

CTextViewer::~CTextViewer() { stopExtraction(); }

void CTextViewer::stopExtraction() {
    // Deleting the extractor cancels its worker (its helper program is killed) and waits for it.
    delete m_extractor;
    // Once this is null, loadFile and clear, which both check m_extractor, no longer use it.
    m_extractor = nullptr;
}

bool CTextViewer::loadFile(const QString& path) {
    // clear cancels any earlier request and empties the view at once; the text fills in later.
    clear();
    if (m_extractor) m_extractor->request(path);
    return true;
}

void CTextViewer::setDocumentText(const QString& text) {
    // Resets the hits, the current index and the character format, so the new text starts
    // unmarked.
    clear();
    setPlainText(text);
    emit msgLoaded();
}

void CTextViewer::clear() {
    if (m_extractor) m_extractor->cancel();
    m_hits.clear();
    m_current = -1;
    QPlainTextEdit::clear();
    setCurrentCharFormat(QTextCharFormat());
}

int CTextViewer::setQuery(const QString& pattern) {
    m_pattern = pattern;
    highlight();
    return int(m_hits.size());
}

void CTextViewer::highlight() {
    // At -1, the first nextHit lands on index 0.
    m_current = -1;
    m_hits.clear();
    QTextCursor cursor(document());
    // The view sits at the document start both before and after the marking.
    cursor.setPosition(0);
    setTextCursor(cursor);

    QTextCharFormat format = cursor.charFormat();
    format.setForeground(QBrush(Qt::blue));
    QFont bold = font();
    bold.setBold(true);
    format.setFont(bold);

    // The hit positions come from the plain text and are used as document positions.
    const auto hits = findHits(document()->toPlainText(), m_pattern);
    m_hits.reserve(hits.size());
    QTextCursor marker(document());
    // beginEditBlock works on the whole document, so every format change below becomes one edit
    // block.
    marker.beginEditBlock();
    for (const auto& [start, length] : hits) {
        QTextCursor hit(document());
        hit.setPosition(int(start));
        hit.setPosition(int(start + length), QTextCursor::KeepAnchor);
        hit.setCharFormat(format);
        // The hit cursors are kept, so showHit can select a hit and applyHitFormat can restyle it.
        m_hits.append(hit);
    }
    marker.endEditBlock();
    setTextCursor(cursor);
}

QPair<int, int> CTextViewer::hit(int i) const {
    const QTextCursor& c = m_hits.at(i);
    // Returns the start and length of hit i; i must be a valid index.
    return {c.selectionStart(), c.selectionEnd() - c.selectionStart()};
}

void CTextViewer::showHit(int index) { setTextCursor(m_hits.at(index)); }

void CTextViewer::tellNoHits() { inform(this, kTextWarningTitle, kTextNoHits); }

void CTextViewer::tellEnd() { inform(this, kTextMessageTitle, kTextNoMoreHits); }

void CTextViewer::nextHit(QLabel* hitLabel) {
    if (m_hits.isEmpty()) {
        tellNoHits();
        return;
    }
    // With 3 hits and m_current at 2, the next step gives 3. That is clamped back to 2, so hit 3
    // is shown again with the end message, and the label reads "3/3".
    ++m_current;
    if (m_current < m_hits.size()) {
        showHit(m_current);
    } else {
        m_current = int(m_hits.size()) - 1;
        showHit(m_current);
        tellEnd();
    }
    if (hitLabel) hitLabel->setText(QStringLiteral("%1/%2").arg(m_current + 1).arg(m_hits.size()));
}

void CTextViewer::prevHit(QLabel* hitLabel) {
    if (m_hits.isEmpty()) {
        tellNoHits();
        return;
    }
    --m_current;
    // Right after setQuery, m_current goes from -1 to -2. It is clamped to 0, so the first hit is
    // shown together with the end message.
    if (m_current < 0) {
        m_current = 0;
        showHit(m_current);
        tellEnd();
    } else {
        showHit(m_current);
    }
    if (hitLabel) hitLabel->setText(QStringLiteral("%1/%2").arg(m_current + 1).arg(m_hits.size()));
}

void CTextViewer::zoom(int delta) {
    if (delta == 0) {
        setFont(QApplication::font());
        // The hit marks carry their own point size, so they are reset as well; otherwise they
        // would keep the old size.
        applyHitFormat(font().pointSize());
        return;
    }
    const int size = font().pointSize() + delta;
    // A step that would bring the size to 0 or below is ignored.
    if (size <= 0) return;
    QFont f = font();
    f.setPointSize(size);
    setFont(f);
    applyHitFormat(size);
}

void CTextViewer::applyHitFormat(int pointSize) {
    if (m_hits.isEmpty()) return;
    // All hits share one format, so the first hit's format serves for all of them.
    QTextCharFormat format = m_hits.first().charFormat();
    format.setFontPointSize(pointSize);
    QTextCursor marker(document());
    marker.beginEditBlock();
    for (QTextCursor& hit : m_hits) hit.setCharFormat(format);
    marker.endEditBlock();
}

void CTextViewer::setWrapMode(int mode) {
    if (mode == 0)
        setLineWrapMode(QPlainTextEdit::NoWrap);
    else if (mode == 1)
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
}

void CTextViewer::wheelEvent(QWheelEvent* event) {
    // Only Ctrl+wheel on a read-only view zooms. Each event is one point up or down, whatever the
    // size of the wheel delta.
    if (!isReadOnly() || !(event->modifiers() & Qt::ControlModifier)) {
        QPlainTextEdit::wheelEvent(event);
        return;
    }
    const int delta = event->angleDelta().y();
    if (delta < 0)
        zoom(-1);
    else if (delta > 0)
        zoom(1);
    event->accept();
}
