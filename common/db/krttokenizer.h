// The word splitter behind the full-text tokenizer `krt`: ICU default case folding and ICU word boundaries.
//
// start() converts the UTF-8 input to UTF-16, case-folding every code point with ICU's default (simple) case
// folding and remembering for every UTF-16 unit its byte offset in the input, then opens an ICU word-break
// iterator over the folded text. next() takes the next segment between two boundaries, skips its leading white
// space, skips it entirely when nothing else is left, and returns anything else (punctuation included) as one
// token: the folded text in UTF-8 with the byte offsets [begin, end) of its source in the input. Invalid UTF-8 is
// read as U+FFFD (one replacement per maximal ill-formed subsequence).
//
// All programs use one pinned locale (kKrtDefaultLocale) so that the service and the window tokenise alike.
#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

struct UBreakIterator;

namespace kr {

// ICU locale of every krt tokenizer created without an argument (ICU's root locale).
inline constexpr char kKrtDefaultLocale[] = "root";

class CKrtTokenizer {
public:
    struct Token {
        QByteArray text;   // folded token, UTF-8
        int begin = 0;     // byte offset of the token's first byte in the input
        int end = 0;       // byte offset just past the token in the input
        int position = 0;  // 0 for the first token, then 1, 2, ...
        bool operator==(const Token&) const = default;
    };

    // locale: ICU locale name; null or empty gives kKrtDefaultLocale.
    explicit CKrtTokenizer(const char* locale = nullptr);
    CKrtTokenizer(const CKrtTokenizer&) = delete;
    CKrtTokenizer& operator=(const CKrtTokenizer&) = delete;
    ~CKrtTokenizer();

    // Starts over on `size` bytes of UTF-8 (size < 0: up to the NUL). The input must stay valid until the next
    // start() or the destruction. False when ICU fails (out of memory, unknown break rules).
    bool start(const char* utf8, int size);
    // The next token; false at the end. The token's text stays valid until the next call.
    bool next(const Token*& token);

    // All tokens of a text, for tests and tools.
    static std::vector<Token> tokenize(const QByteArray& utf8, const char* locale = nullptr);

    const QByteArray& locale() const { return m_locale; }

    // Gives back the working memory of a long text (about 6 bytes per UTF-16 unit) when it holds more than
    // `keepUnits`; the tokens of the current text are lost. For a tokenizer kept for many texts.
    void releaseMemory(std::size_t keepUnits);

private:
    QByteArray m_locale;
    std::vector<char16_t> m_folded;  // folded UTF-16 text
    std::vector<int> m_offsets;      // input byte offset of each UTF-16 unit, plus one entry for the end
    UBreakIterator* m_iter = nullptr;
    int m_position = 0;
    Token m_token;
};

}  // namespace kr
