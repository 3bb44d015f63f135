// The document text view as the window and the find row use it: load a document, mark a pattern's hits, step
// through them, zoom and wrap.
#pragma once

#include <QString>

class QLabel;

class IViewer {
public:
    // Stores the regular expression (see gui/viewer/highlight.h), marks all its matches and returns their number.
    virtual int setQuery(const QString& pattern) = 0;
    // Shows the text of the document at path (Windows form). The text is extracted in the background: the view
    // is emptied now and filled when the text arrives (CTextViewer::msgLoaded). Always true.
    virtual bool loadFile(const QString& path) = 0;
    // Empties the text and resets the character format; a running extraction is cancelled.
    virtual void clear() = 0;
    // Font size by delta points; 0 returns to the application's default font.
    virtual void zoom(int delta) = 0;
    // 0 no wrapping, 1 wrapping at the widget's width; other values are ignored.
    virtual void setWrapMode(int mode) = 0;
    // Moves to the previous / next hit and writes "current/total" into the label; past either end it stays on
    // the end hit and says so (box 1016/1171); without hits it says there are none (box 1100/1172).
    virtual void prevHit(QLabel* hitLabel) = 0;
    virtual void nextHit(QLabel* hitLabel) = 0;

protected:
    ~IViewer() = default;  // never deleted through the interface
};
