// The krt tokens of one text, kept compact so that a document can carry them from the extraction team to the
// serial writer, whose krt cursor then replays them instead of splitting the text again (common/db/krtmodule.h).
//
// A list is made by CKrtTokenizer over the exact UTF-8 bytes the index will receive and is only valid for those
// bytes: the replay checks them byte for byte. Positions are implicit (0, 1, 2, ..., as krt numbers its tokens).
// Encoding, one record per token, all numbers as LEB128 varints:
//   gap      = begin - end of the previous token (0 for the first: begin itself)
//   lenFlag  = (end - begin) << 1 | folded
//   folded only: the folded text's length, then its bytes
// A token whose folded text equals its source bytes (lower-case words, digits, punctuation, most scripts without
// case) stores no text: the replay hands out the source bytes themselves. English text takes about two bytes per
// token this way.
#pragma once

#include <QByteArray>
#include <cstddef>

namespace kr {

class CKrtTokenizer;

class CKrtTokenList {
public:
    // One token as the replay hands it out. `text` points into the tokenized input or into the list; it stays valid
    // while both do.
    struct View {
        const char* text = nullptr;
        int size = 0;
        int begin = 0;
        int end = 0;
        int position = 0;
    };

    // Reads the tokens back in order.
    class Reader {
    public:
        // `input` must be the bytes the list was built from.
        Reader(const CKrtTokenList& list, const char* input);
        // The next token; false at the end.
        bool next(View& out);

    private:
        const unsigned char* m_at;
        const unsigned char* m_end;
        const char* m_input;
        int m_lastEnd = 0;
        int m_position = 0;
    };

    // Splits `size` bytes of UTF-8 with `tokenizer` and keeps the tokens; the list remembers the tokenizer's
    // locale. False when the tokenizer failed (the list is then invalid and must not be replayed).
    bool build(CKrtTokenizer& tokenizer, const char* utf8, int size);
    // The same with a tokenizer of kKrtDefaultLocale kept per thread (the extraction team's case).
    bool build(const QByteArray& utf8);

    bool isValid() const { return m_valid; }
    int count() const { return m_count; }
    const QByteArray& locale() const { return m_locale; }
    // Bytes held by the encoded tokens.
    std::size_t memoryBytes() const { return std::size_t(m_data.capacity()); }

private:
    QByteArray m_data;
    QByteArray m_locale;
    int m_count = 0;
    bool m_valid = false;
};

}  // namespace kr
