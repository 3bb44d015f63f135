// The compact token list the extraction team hands to the writer: reading it back gives exactly what the word
// splitter gives for the same bytes (text, offsets, positions).
#include "common/db/krttokenlist.h"

#include "common/db/krttokenizer.h"
#include "support/krtfixtures.h"

#include <gtest/gtest.h>

namespace {

using kr::CKrtTokenizer;
using kr::CKrtTokenList;

std::vector<CKrtTokenizer::Token> replayed(const CKrtTokenList& list, const QByteArray& input) {
    std::vector<CKrtTokenizer::Token> out;
    CKrtTokenList::Reader reader(list, input.constData());
    CKrtTokenList::View v;
    while (reader.next(v)) out.push_back({QByteArray(v.text, v.size), v.begin, v.end, v.position});
    return out;
}

TEST(KrtTokenListTest, ReadsBackWhatTheSplitterGives) {
    for (const kr::test::KrtFixture& f : kr::test::krtFixtures()) {
        SCOPED_TRACE(f.name);
        CKrtTokenList list;
        ASSERT_TRUE(list.build(f.utf8));
        EXPECT_TRUE(list.isValid());
        EXPECT_EQ(list.locale(), QByteArray(kr::kKrtDefaultLocale));
        const std::vector<CKrtTokenizer::Token> expected = CKrtTokenizer::tokenize(f.utf8);
        EXPECT_EQ(list.count(), int(expected.size()));
        EXPECT_EQ(replayed(list, f.utf8), expected);
    }
}

// A tokenizer of another locale, and one reused for many texts of different lengths (the team's case).
TEST(KrtTokenListTest, KeepsTheLocaleAndSurvivesReuse) {
    CKrtTokenizer thai("th");
    CKrtTokenList list;
    const QByteArray text = "ภาษาไทย Straße";
    ASSERT_TRUE(list.build(thai, text.constData(), int(text.size())));
    EXPECT_EQ(list.locale(), QByteArray("th"));
    EXPECT_EQ(replayed(list, text), CKrtTokenizer::tokenize(text, "th"));

    for (const kr::test::KrtFixture& f : kr::test::krtFixtures()) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(list.build(f.utf8));
        EXPECT_EQ(replayed(list, f.utf8), CKrtTokenizer::tokenize(f.utf8));
    }
}

}  // namespace
