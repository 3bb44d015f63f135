// The patterns with which the document text view marks what was searched. A search text becomes a regular
// expression (Qt's QRegularExpression, case-insensitive, with Unicode-aware \b and \s) whose matches are the hits:
//  - prefix search (buildHighlightPattern): the whole text, the words run together with optional white space,
//    then each word and each piece of the text between separators on its own; every ASCII word gets a word
//    boundary before it and, unless it is the last alternative, after it, so the last one stays a prefix.
//      "annual report" -> (\bannual report|\bannual\s*report|\bannual\b|\breport)
//      "report"        -> \breport        (report, Reports, reporting; not nonreport)
//  - exact phrase (buildPhrasePattern): the phrase, or its words with optional white space between them.
//      "annual report" -> (annual report|annual\s*report)
// Text that begins with a character above 127 (CJK, accented letters) gets no boundary before it.
// Escaping is exactly a backslash before each of $ ( ) * + . ? [ \ ] ^ { | }; alternatives that come out empty
// are dropped, and a text without words gives the empty pattern, which marks nothing. Thread-safe.
#pragma once

#include <QList>
#include <QPair>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace kr::gui {

// A backslash before each of $ ( ) * + . ? [ \ ] ^ { | }; every other character stays.
QString regExpEscape(const QString& text);

// "[...]": one separator character: - ! $ % ^ & * ( ) _ + | ~ = ` { } [ ] : " ; ' < > ? , . / and the blank
// (not the tab, #, @ or the backslash).
const QString& highlightSeparatorClass();

// The words of a text, cut at ICU word boundaries (the programs' pinned locale), each simplified; white-space
// pieces disappear, punctuation pieces stay as words of their own.
QStringList splitWords(const QString& text);
// The text split at every separator character, empty parts dropped.
QStringList splitByPunctuation(const QString& text);
// a before b: never when both begin with a character below 128; otherwise when a is longer. Used with a stable
// sort, so words of equal rank keep their order.
bool compareByLength(const QString& a, const QString& b);

QString buildHighlightPattern(const QStringList& words, const QString& phrase);
QString buildPhrasePattern(const QStringList& words, const QString& phrase);
// The pattern of a search or find text: prefix form when wordMode, else phrase form, over splitWords(text).
QString buildPattern(bool wordMode, const QString& text);

// The compiled form every hit search uses: case-insensitive, Unicode properties.
QRegularExpression hitExpression(const QString& pattern);
// Start and length of every non-empty match, in text order; the scan goes on after each match (a pattern that
// can match the empty string steps on without a hit). Nothing for an empty or invalid pattern.
QList<QPair<qsizetype, qsizetype>> findHits(const QString& text, const QString& pattern);

}  // namespace kr::gui
