// The read-only text of the document shown in the window's right-hand pane, with the hits of the search marked in
// bold blue. Implements IViewer; the extraction runs in a CTextExtractor, so a slow document never blocks the
// window, and a new document supersedes one still being read. GUI thread only.
#pragma once

#include "gui/viewer/iviewer.h"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QVector>

class CTextExtractor;

class CTextViewer : public QPlainTextEdit, public IViewer {
    Q_OBJECT
public:
    explicit CTextViewer(QWidget* parent = nullptr);
    ~CTextViewer() override;

    int setQuery(const QString& pattern) override;
    bool loadFile(const QString& path) override;
    void clear() override;
    void zoom(int delta) override;
    void setWrapMode(int mode) override;
    void prevHit(QLabel* hitLabel) override;
    void nextHit(QLabel* hitLabel) override;

    // Shows `text` as the document's text (what a finished extraction does).
    void setDocumentText(const QString& text);
    // Cancels the extraction and waits for its worker (the window's destructor).
    void stopExtraction();

    int hitCount() const { return int(m_hits.size()); }
    int currentHit() const { return m_current; }
    const QString& pattern() const { return m_pattern; }
    // Hit i as start and length in the plain text (tests).
    QPair<int, int> hit(int i) const;
    CTextExtractor* extractor() const { return m_extractor; }

signals:
    // The text of the document asked for by the last loadFile has arrived and is shown.
    void msgLoaded();

protected:
    void wheelEvent(QWheelEvent* event) override;

private:
    void highlight();
    void applyHitFormat(int pointSize);
    void showHit(int index);
    void tellNoHits();
    void tellEnd();

    int m_current = -1;
    QString m_pattern;
    QVector<QTextCursor> m_hits;
    CTextExtractor* m_extractor;
};
