// Turns what the user typed into the search box into the full-text expression every drive is searched with,
// decides whether a new search starts at all, and keeps the search box's history. The window's search slot
// feeds it the three boxes and acts on the answer (message boxes, title, the search itself); nothing here
// touches a widget. GUI thread only.
//
// The expression is bound as a parameter of the MATCH clause, never pasted into SQL; the cleaning passes words and
// keeps the FTS syntax out:
//  - asterisks, double quotes and carets always, parentheses in prefix mode, become blanks; so does a single quote
//    unless it stands between two letters or digits (don't, it's, O'Brien: the tokenizer keeps such words whole);
//  - the index's tokenizer returns punctuation as tokens of their own, which a search would then require: a token
//    of punctuation only is dropped at the edges of a word (prefix mode) or of the phrase (phrase mode), and kept
//    inside, as the index holds it ("cat." searches cat, "the cat: sat" finds the cat: sat, a leading "-" is no
//    operator but a dropped edge);
//  - a word starting with a column name and a colon ("ext:pdf") would search that column only: in prefix mode the
//    column name and colon go ("ext:pdf" searches the word pdf); inside a phrase a colon is no syntax.
// The upper-case operator words are lowered. Any length of text is cleaned in one pass over it.
#pragma once

#include <QString>
#include <QStringList>

class CQueryBuilder {
public:
    static constexpr int kMinLength = 2;     // shorter texts are refused (box 1017 with %1 = 2)
    static constexpr int kMaxLength = 64;    // UTF-16 units kept after cleaning
    static constexpr int kMaxHistory = 15;   // entries of the search box's list

    enum class Outcome {
        TooShort,   // show box 1016/1017/1069 with %1 = kMinLength; nothing else changes
        Unchanged,  // same text, type and scope with rows on screen: nothing to do
        Start,      // start the search with ftsQuery, scope, ext
    };

    struct Request {
        Outcome outcome = Outcome::TooShort;
        bool charsRemoved = false;  // show box 1016/1018/1069 before going on
        QString shownText;          // cleaned text as the search box and the window title show it
        QString ftsQuery;           // Start only: the expression to search with
        QString scope;              // Start only: "*" or a drive such as "C:"
        QString ext;                // Start only: "*" or an extension without dot
    };

    // matchType: 0 = prefix search, anything else = exact phrase (the setting MatchType).
    explicit CQueryBuilder(int matchType = 0) : m_matchType(matchType) {}

    int matchType() const { return m_matchType; }
    // A change of the search type; the window clears its results with it, so the next search runs.
    void setMatchType(int matchType) { m_matchType = matchType; }

    // The search slot's decision for the search box text, the type box text and the scope box text;
    // resultsShown tells whether the result list holds rows. On Start the state below is updated and the
    // history gets the shown text when it lacks the search text.
    Request prepare(const QString& boxText, const QString& typeText, const QString& scopeText, bool resultsShown);

    // State of the last started search (empty until then).
    const QString& type() const { return m_type; }
    const QString& scope() const { return m_scope; }
    const QString& query() const { return m_query; }       // cleaned, operator words lowered (for highlighting)
    const QString& ftsQuery() const { return m_ftsQuery; } // for the snippets
    // The search box's list, oldest first; the window mirrors it into its combo box.
    const QStringList& history() const { return m_history; }
    void setHistory(const QStringList& history) { m_history = history; }

    // Removes what FTS would read as syntax and the punctuation at the edges (see above); the result is simplified.
    // removed tells whether syntax characters were taken out (the "characters removed" box). No length cut.
    static QString cleanText(const QString& text, int matchType, bool* removed = nullptr);
    // "OR", "AND", "NOT", "NEAR" -> lower case, as plain substring replacement (inside words too).
    static QString lowerOperators(QString text);
    // matchType 0: "<text>*" (all words, the last as a prefix); otherwise "\"<text>\"" (one phrase).
    static QString buildFtsQuery(const QString& text, int matchType);
    // The part of a type entry after its last "." ("*.*" -> "*", "*.txt" -> "txt", "txt" -> "txt").
    static QString extOfType(const QString& type);

private:
    int m_matchType;
    QString m_type;
    QString m_scope;
    QString m_query;
    QString m_ftsQuery;
    QStringList m_history;
};
