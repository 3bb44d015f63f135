// Where a converter puts the text it finds: UTF-8, at most a given number of bytes, with the layout marks the
// formats share (line feed at a paragraph or row end, TAB between cells). Once full, or once the conversion
// deadline has passed, done() is true and converters stop reading; what was written stays.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "helpers/doctext/convert/limits.h"

namespace kr::doctext {

class CTextSink {
public:
    explicit CTextSink(std::size_t capBytes = kMaxTextBytes) : m_cap(capBytes) {}

    // Appends UTF-8 text; invalid sequences become U+FFFD. At the cap the text is cut before the first code point
    // that does not fit whole.
    void append(std::string_view utf8);
    // Appends one code point (surrogates and values above U+10FFFF become U+FFFD).
    void appendCodePoint(char32_t cp);
    // Appends UTF-16 text; unpaired surrogates become U+FFFD.
    void appendUtf16(std::u16string_view text);
    // A line feed, left out at the very start and after two line feeds in a row (more say nothing more). A blank
    // or TAB just before it is dropped.
    void lineBreak();
    // Ends the current line: a line feed unless the text is empty or already ends with one (a blank or TAB just
    // before it is dropped).
    void endLine();
    // A TAB, left out at the very start of the text and of a line. A blank or TAB just before it is dropped.
    void tab();
    // One blank, left out at the start and after white space.
    void blank();

    bool full() const { return m_full; }
    // Full, or the deadline has passed: stop converting.
    bool done() const { return m_full || deadlinePassed(); }

    // A position to return to: rollback(mark()) drops everything written after it (text of a part that turned
    // out to be refused).
    std::size_t mark() const { return m_text.size(); }
    void rollback(std::size_t mark);

    const std::string& text() const { return m_text; }
    std::string take() { return std::move(m_text); }

private:
    void put(std::string_view validUtf8);
    void dropTrailingBlank();

    std::string m_text;
    std::size_t m_cap;
    bool m_full = false;
};

// Encodes a code point as UTF-8 (invalid ones as U+FFFD) onto `out`.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace kr::doctext
