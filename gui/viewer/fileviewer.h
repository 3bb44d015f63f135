// The right-hand pane of the window: the document text (CTextViewer) and under it the find row (find box,
// previous, hit counter "3/17", next). showFile shows a result's document with the searched words marked and
// jumps to the first hit once its text has arrived; the find box looks for other words in the same text.
// GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

class CTextViewer;
class IViewer;
class QLabel;
class QLineEdit;
class QPushButton;

class CFileViewer : public QWidget {
    Q_OBJECT
public:
    explicit CFileViewer(QWidget* parent = nullptr);

    // wordMode: the search was a prefix search (patterns word by word), else an exact phrase. query: the search
    // text; path: the document (Windows form).
    void showFile(bool wordMode, const QString& query, const QString& path);
    // Empties the text, the find box and the counter; a running extraction is cancelled.
    void clear();

    IViewer* viewer() const;
    CTextViewer* textView() const { return m_textView; }
    QLineEdit* findEdit() const { return m_findEdit; }
    QLabel* hitLabel() const { return m_hitLabel; }
    QPushButton* prevButton() const { return m_prevButton; }
    QPushButton* nextButton() const { return m_nextButton; }
    const QString& pattern() const { return m_pattern; }

signals:
    // The document asked for by showFile is shown with its hits marked.
    void msgShown();

public slots:
    void onPrev();
    void onNext();
    void onEditFinish();

private slots:
    void onLoaded();

private:
    bool m_wordMode = true;
    QString m_query;
    QString m_pattern;
    QLineEdit* m_findEdit;
    QPushButton* m_prevButton;
    QPushButton* m_nextButton;
    QLabel* m_hitLabel;
    IViewer* m_viewer;
    CTextViewer* m_textView;
};
