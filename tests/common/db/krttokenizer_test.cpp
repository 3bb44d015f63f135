// The krt word splitter on its own: case folding, word boundaries, punctuation tokens and byte offsets.
#include "common/db/krttokenizer.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <string>

namespace {

using Token = kr::CKrtTokenizer::Token;

std::string describe(const std::vector<Token>& tokens) {
    std::string out;
    for (const Token& t : tokens)
        out += "'" + t.text.toStdString() + "'" + std::to_string(t.begin) + "-" + std::to_string(t.end) + " ";
    return out;
}

TEST(KrtTokenizerTest, TokensWithTheirByteOffsets) {
    struct Row {
        const char* name;
        QByteArray input;
        std::vector<Token> tokens;
    };
    const Row rows[] = {
        {"empty", "", {}},
        {"only white space", " \t\r\n\u00A0\u3000", {}},
        {"words and punctuation",
         "Hello, World!",
         {{"hello", 0, 5, 0}, {",", 5, 6, 1}, {"world", 7, 12, 2}, {"!", 12, 13, 3}}},
        {"leading and trailing blanks", "  lead  ", {{"lead", 2, 6, 0}}},
        {"tabs, newlines, no-break space", "a\t\nb\u00A0c", {{"a", 0, 1, 0}, {"b", 3, 4, 1}, {"c", 6, 7, 2}}},
        // Simple default folding: ß stays, capital sharp s folds to it, no expansion to "ss".
        {"sharp s", "STRASSE straße ẞ", {{"strasse", 0, 7, 0}, {"straße", 8, 15, 1}, {"ß", 16, 19, 2}}},
        // Capital and final sigma both fold to σ, so the two spellings are one word.
        {"greek sigma", "ΣΊΣΥΦΟΣ σίσυφος", {{"σίσυφοσ", 0, 14, 0}, {"σίσυφοσ", 15, 29, 1}}},
        // Outside the BMP: Deseret capitals fold to small letters, 4 bytes and 2 UTF-16 units each.
        {"supplementary planes", "𐐀𐐀x", {{"𐐨𐐨x", 0, 9, 0}}},
        {"combining marks stay", "E\u0301cole", {{"e\u0301cole", 0, 7, 0}}},
        {"numbers and apostrophes",
         "v1.2.3 3.14 don't",
         {{"v1.2.3", 0, 6, 0}, {"3.14", 7, 11, 1}, {"don't", 12, 17, 2}}},
        {"symbols one by one", "c++", {{"c", 0, 1, 0}, {"+", 1, 2, 1}, {"+", 2, 3, 2}}},
        // Invalid UTF-8 reads as U+FFFD (a token of its own) with the offsets of the bad bytes.
        {"invalid byte",
         "ab\xFF"
         "cd",
         {{"ab", 0, 2, 0}, {"\xEF\xBF\xBD", 2, 3, 1}, {"cd", 3, 5, 2}}},
        {"truncated sequence at the end", "ab\xE6\x97", {{"ab", 0, 2, 0}, {"\xEF\xBF\xBD", 2, 4, 1}}},
        {"encoded surrogate",
         "x\xED\xA0\x80y",
         {{"x", 0, 1, 0},
          {"\xEF\xBF\xBD", 1, 2, 1},
          {"\xEF\xBF\xBD", 2, 3, 2},
          {"\xEF\xBF\xBD", 3, 4, 3},
          {"y", 4, 5, 4}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<Token> tokens = kr::CKrtTokenizer::tokenize(r.input);
        EXPECT_EQ(tokens, r.tokens) << describe(tokens);
    }
}

// Scripts without spaces are split by ICU's dictionaries; what matters here is that every token maps back to its
// own bytes of the input and that the text is split at all.
TEST(KrtTokenizerTest, DictionaryScriptsSplitOnCodePointBoundaries) {
    const QByteArray inputs[] = {"東京都に住んでいます", "สวัสดีครับ", "안녕하세요 세계", "日本語とenglish混在"};
    for (const QByteArray& input : inputs) {
        SCOPED_TRACE(input.toStdString());
        const std::vector<Token> tokens = kr::CKrtTokenizer::tokenize(input);
        ASSERT_GE(tokens.size(), 2u) << describe(tokens);
        int expectedBegin = 0;
        for (const Token& t : tokens) {
            // No white space in these inputs but the one blank of the Korean text.
            if (input.at(expectedBegin) == ' ') ++expectedBegin;
            EXPECT_EQ(t.begin, expectedBegin);
            EXPECT_EQ(input.mid(t.begin, t.end - t.begin), t.text);  // nothing here changes with folding
            expectedBegin = t.end;
        }
        EXPECT_EQ(expectedBegin, input.size());
    }
}

TEST(KrtTokenizerTest, LongRuns) {
    const QByteArray word(200000, 'A');
    std::vector<Token> tokens = kr::CKrtTokenizer::tokenize(word);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].text, QByteArray(200000, 'a'));
    EXPECT_EQ(tokens[0].end, 200000);

    const QByteArray many = QByteArray("Wörter ").repeated(50000);
    tokens = kr::CKrtTokenizer::tokenize(many);
    ASSERT_EQ(tokens.size(), 50000u);
    EXPECT_EQ(tokens.back().text, "wörter");
    EXPECT_EQ(tokens.back().begin, 8 * 49999);
    EXPECT_EQ(tokens.back().position, 49999);

    const QByteArray blanks = QByteArray(100000, ' ') + "x";
    tokens = kr::CKrtTokenizer::tokenize(blanks);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].begin, 100000);
}

TEST(KrtTokenizerTest, OneObjectRestartsAndHonoursItsLocale) {
    EXPECT_EQ(kr::CKrtTokenizer().locale(), kr::kKrtDefaultLocale);
    for (const char* locale : {"th", "en_US_POSIX", "xx_NOT_A_LOCALE"}) {
        SCOPED_TRACE(locale);
        kr::CKrtTokenizer tokenizer(locale);
        for (const QByteArray& text : {QByteArray("Erster Text"), QByteArray(""), QByteArray("Zweiter")}) {
            ASSERT_TRUE(tokenizer.start(text.constData(), int(text.size())));
            std::vector<Token> got;
            const Token* t = nullptr;
            while (tokenizer.next(t)) got.push_back(*t);
            EXPECT_EQ(got, kr::CKrtTokenizer::tokenize(text));
        }
    }
    // A NUL-terminated input with a negative size.
    kr::CKrtTokenizer tokenizer;
    ASSERT_TRUE(tokenizer.start("eins zwei", -1));
    const Token* t = nullptr;
    ASSERT_TRUE(tokenizer.next(t));
    ASSERT_TRUE(tokenizer.next(t));
    EXPECT_EQ(t->text, "zwei");
    EXPECT_FALSE(tokenizer.next(t));
}

}  // namespace
