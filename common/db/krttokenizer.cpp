/*
 * Splits UTF-8 text into case-folded word tokens. start() folds the input into a UTF-16 buffer,
 * keeps a parallel table of source byte offsets, and points one reusable ICU word-break iterator
 * at that buffer. next() walks the boundaries, trims leading white space and re-encodes each
 * segment to UTF-8. start() must come before next(); after a failed start no iterator is left, so
 * next() yields nothing.
 */
#include "common/db/krttokenizer.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace kr {

CKrtTokenizer::CKrtTokenizer(const char* locale)
    : m_locale(locale && *locale ? QByteArray(locale) : QByteArray(kKrtDefaultLocale)) {}

CKrtTokenizer::~CKrtTokenizer() {
    if (m_iter) ubrk_close(m_iter);
}

bool CKrtTokenizer::start(const char* utf8, int size) {
    if (!utf8) utf8 = "";
    if (size < 0) size = int(qstrlen(utf8));
    m_folded.clear();
    m_offsets.clear();
    m_folded.reserve(size_t(size) + 1);
    // The extra slot holds the closing entry that start() appends after the loop.
    m_offsets.reserve(size_t(size) + 1);
    m_position = 0;

    const auto* in = reinterpret_cast<const uint8_t*>(utf8);
    int32_t i = 0;
    while (i < size) {
        const int begin = i;
        UChar32 c;
        U8_NEXT(in, i, size, c);
        if (c < 0) c = 0xFFFD;  // one replacement per maximal ill-formed subsequence
        c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
        if (U_IS_BMP(c)) {
            m_folded.push_back(char16_t(c));
            m_offsets.push_back(begin);
        } else {
            // Both units of a supplementary code point share its start offset: a 4-byte character
            // at byte 10 gives offsets 10, 10.
            m_folded.push_back(char16_t(U16_LEAD(c)));
            m_folded.push_back(char16_t(U16_TRAIL(c)));
            m_offsets.push_back(begin);
            m_offsets.push_back(begin);
        }
    }
    // Closing entry, so a token ending at the last unit maps to the input size.
    m_offsets.push_back(size);

    UErrorCode status = U_ZERO_ERROR;
    // An empty vector may have no buffer, so ICU gets a valid empty string instead.
    const UChar* text = m_folded.empty() ? u"" : reinterpret_cast<const UChar*>(m_folded.data());
    // A tokenizer reused across texts keeps its iterator and only swaps the text; the locale is
    // fixed at construction.
    if (m_iter) {
        ubrk_setText(m_iter, text, int32_t(m_folded.size()), &status);
    } else {
        m_iter = ubrk_open(UBRK_WORD, m_locale.constData(), text, int32_t(m_folded.size()), &status);
    }
    if (U_FAILURE(status)) {
        // Closing and nulling the iterator makes next() return false, and a later start() opens a
        // fresh one.
        if (m_iter) ubrk_close(m_iter);
        m_iter = nullptr;
        return false;
    }
    ubrk_first(m_iter);
    return true;
}

void CKrtTokenizer::releaseMemory(std::size_t keepUnits) {
    if (m_folded.capacity() <= keepUnits) return;
    if (m_iter) {
        UErrorCode status = U_ZERO_ERROR;
        // The iterator still points into m_folded, so it is detached before that buffer is freed.
        ubrk_setText(m_iter, u"", 0, &status);
    }
    std::vector<char16_t>().swap(m_folded);
    std::vector<int>().swap(m_offsets);
}

bool CKrtTokenizer::next(const Token*& token) {
    if (!m_iter) return false;
    const UChar* text = reinterpret_cast<const UChar*>(m_folded.data());
    for (;;) {
        int32_t begin = ubrk_current(m_iter);
        const int32_t end = ubrk_next(m_iter);
        if (end == UBRK_DONE) return false;
        // Leading white space of a segment is not part of the token; an all-white segment is no token.
        while (begin < end) {
            int32_t j = begin;
            UChar32 c;
            U16_NEXT(text, j, end, c);
            if (!u_isspace(c)) break;
            begin = j;
        }
        // Skipped segments consume no position.
        if (begin >= end) continue;

        // Folding never leaves a lone surrogate, so every code point here is valid and takes at most 3 bytes per
        // UTF-16 unit.
        QByteArray& out = m_token.text;
        // Worst case: a BMP unit needs 3 bytes and a surrogate pair needs 4 for 2 units, so 3
        // bytes per unit always suffices.
        out.resize((end - begin) * 3);
        char* p = out.data();
        int32_t n = 0;
        for (int32_t j = begin; j < end;) {
            UChar32 c;
            U16_NEXT(text, j, end, c);
            U8_APPEND_UNSAFE(p, n, c);
        }
        out.resize(n);
        // Boundaries map back through the offset table: input "Ab" folds to "ab" with offsets
        // [0,1,2], so the token [0,2) becomes bytes 0 to 2.
        m_token.begin = m_offsets[size_t(begin)];
        m_token.end = m_offsets[size_t(end)];
        m_token.position = m_position++;
        token = &m_token;
        return true;
    }
}

std::vector<CKrtTokenizer::Token> CKrtTokenizer::tokenize(const QByteArray& utf8, const char* locale) {
    std::vector<Token> tokens;
    CKrtTokenizer tokenizer(locale);
    // When start() fails, the result is an empty list.
    if (!tokenizer.start(utf8.constData(), int(utf8.size()))) return tokens;
    const Token* token = nullptr;
    while (tokenizer.next(token)) tokens.push_back(*token);
    return tokens;
}

}  // namespace kr
