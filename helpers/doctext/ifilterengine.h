// The IFilter engine of the document text helper: a document read through the filter registered for its type
// (platform/ifilter.h), chunk by chunk, each piece folded by a fixed table that turns typographic punctuation,
// enclosed and compatibility forms into plain ASCII and blanks out what cannot be indexed.
#pragma once

#include <QString>
#include <cstdint>

// The most UTF-16 units collected; checked between pieces, so the text can exceed it by one piece and one break
// mark.
constexpr qsizetype kMaxFilterTextUnits = 0xA00000;
// Units asked of GetText at a time.
constexpr std::uint32_t kFilterReadUnits = 4096;

// Reads the document at `path` (Windows form) through its filter into `text`. Before each text chunk a break mark
// is written by its break type: a blank for a word break, CR LF for a sentence, paragraph or chapter break. True
// (with the text) when the filter ran to its end, to the size cap or to the helper's deadline; false with no text
// when the file is missing, no filter loads, initialisation fails or a chunk fails. Every coInitialize is balanced
// and every interface released on every path.
bool extractWithIFilter(const QString& path, QString& text);

// Stores a zero at buffer[count], then folds each of the `count` units in place by the fold table.
void normalizeFilterText(std::uint32_t count, char16_t* buffer);

// Keeps TAB, LF, CR, U+0020-U+D7FF and U+F8FF-U+FFFD; writes U+0020 over any other unit (other controls,
// surrogates, the private-use area up to U+F8FE, U+FFFE, U+FFFF).
void blankUnprintable(char16_t& unit);

// The fold of one unit (what normalizeFilterText writes for it).
char16_t foldFilterUnit(char16_t unit);
