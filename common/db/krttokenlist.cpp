/*
 * Records a tokenizer's output compactly so a krt cursor can replay it. For each token, build()
 * writes the gap since the previous token's end, the source length with a flag bit, and the folded
 * text only when it differs from the source bytes. Reader decodes this into views that point into
 * the list or into the input, so that input must be the very bytes the list was built from.
 */
#include "common/db/krttokenlist.h"

#include "common/db/krttokenizer.h"

#include <cstring>

namespace kr {

namespace {

// Base-128 varint, low 7 bits first, with the high bit meaning more follows: 300 is written as
// 0xAC 0x02.
void putVarint(QByteArray& out, quint32 v) {
    while (v >= 0x80) {
        out.append(char(v | 0x80));
        v >>= 7;
    }
    out.append(char(v));
}

quint32 getVarint(const unsigned char*& at, const unsigned char* end) {
    quint32 v = 0;
    // At most five bytes are read; a varint cut off at the end yields the bits read so far.
    for (int shift = 0; at < end && shift < 35; shift += 7) {
        const unsigned char b = *at++;
        v |= quint32(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
    }
    return v;
}

}  // namespace

bool CKrtTokenList::build(CKrtTokenizer& tokenizer, const char* utf8, int size) {
    m_data.clear();
    m_count = 0;
    m_locale = tokenizer.locale();
    // The list stays invalid until the loop ends, so a failed start leaves an empty, invalid list.
    m_valid = false;
    if (!tokenizer.start(utf8, size)) return false;
    // Most tokens take two bytes; reserving a quarter of the input avoids most regrowth on prose.
    m_data.reserve(size / 4 + 16);
    int lastEnd = 0;
    const CKrtTokenizer::Token* token = nullptr;
    while (tokenizer.next(token)) {
        const int length = token->end - token->begin;
        // "Word" folds to "word", so its text is stored; an already lower-case "word" stores only
        // its gap and length.
        const bool folded = token->text.size() != length ||
                            std::memcmp(token->text.constData(), utf8 + token->begin, size_t(length)) != 0;
        putVarint(m_data, quint32(token->begin - lastEnd));
        // The length sits above a flag bit: a folded 4-byte token is written as 9.
        putVarint(m_data, quint32(length) << 1 | (folded ? 1u : 0u));
        if (folded) {
            putVarint(m_data, quint32(token->text.size()));
            m_data.append(token->text);
        }
        lastEnd = token->end;
        ++m_count;
    }
    m_data.squeeze();
    m_valid = true;
    return true;
}

bool CKrtTokenList::build(const QByteArray& utf8) {
    // One tokenizer per thread spares an ICU break iterator per text; it keeps the working memory of ordinary
    // texts but not of the rare long one.
    constexpr std::size_t kKeepUnits = 64 * 1024;
    // A thread_local tokenizer, because build() runs on several extraction threads.
    thread_local CKrtTokenizer tokenizer;
    const bool built = build(tokenizer, utf8.constData(), int(utf8.size()));
    tokenizer.releaseMemory(kKeepUnits);
    return built;
}

CKrtTokenList::Reader::Reader(const CKrtTokenList& list, const char* input)
    : m_at(reinterpret_cast<const unsigned char*>(list.m_data.constData())),
      m_end(m_at + list.m_data.size()),
      m_input(input) {}

bool CKrtTokenList::Reader::next(View& out) {
    if (m_at >= m_end) return false;
    // Mirrors build(): the start is the previous end plus the stored gap.
    const int begin = m_lastEnd + int(getVarint(m_at, m_end));
    const quint32 lenFlag = getVarint(m_at, m_end);
    const int end = begin + int(lenFlag >> 1);
    if (lenFlag & 1) {
        const int size = int(getVarint(m_at, m_end));
        // Folded text points into the list's own bytes, so the list must outlive the view.
        out.text = reinterpret_cast<const char*>(m_at);
        out.size = size;
        m_at += size;
    } else {
        // Unfolded text is read straight from the input at its source offsets.
        out.text = m_input + begin;
        out.size = end - begin;
    }
    out.begin = begin;
    out.end = end;
    out.position = m_position++;
    m_lastEnd = end;
    return true;
}

}  // namespace kr
