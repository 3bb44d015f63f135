// Query building: cleaning, operator words, the expression per search type, the start condition and history.
#include "search/querybuilder.h"

#include <gtest/gtest.h>

namespace {

// One row of the parameterized cleaning table; its name becomes the test's suffix, so each row
// must have a name unique within its suite.
struct CleanCase {
    const char* name;
    // 0 is the prefix search (the cleaned text with a trailing star) and 1 the phrase search (the
    // cleaned text inside double quotes), as the two suites below show.
    int matchType;
    QString typed;
    QString shown;    // what the search box shows afterwards
    QString fts;      // the expression searched
    bool removed;     // the "characters removed" box is due
};

class CleanTable : public ::testing::TestWithParam<CleanCase> {};

// The type " *.*" and scope " *" come back as "*" for both, so their leading blank is dropped and
// "*.*" means any extension. The request's expression and the builder's own ftsQuery() must agree.
TEST_P(CleanTable, ShowsAndSearchesTheCleanedText) {
    const CleanCase& c = GetParam();
    CQueryBuilder builder(c.matchType);
    // The last argument says whether rows are on screen; with false the search is always expected
    // to start.
    const CQueryBuilder::Request r = builder.prepare(c.typed, QStringLiteral(" *.*"), QStringLiteral(" *"), false);
    ASSERT_EQ(r.outcome, CQueryBuilder::Outcome::Start);
    EXPECT_EQ(r.shownText, c.shown);
    EXPECT_EQ(r.ftsQuery, c.fts);
    EXPECT_EQ(builder.ftsQuery(), c.fts);
    EXPECT_EQ(r.charsRemoved, c.removed);
    EXPECT_EQ(r.scope, QStringLiteral("*"));
    EXPECT_EQ(r.ext, QStringLiteral("*"));
}

// One hundred characters, well past the 64 the box keeps, so the cut can be seen.
const QString k100 = QString(100, u'x');

// In prefix mode, operator words are lowered so they are searched as ordinary words. Cutting comes
// before dropping edge punctuation: 63 x's plus ". more" is cut to 63 x's and a full stop, and
// that stop is then dropped. The 30000-character runs check that long stretches of removable
// characters still leave the word.
INSTANTIATE_TEST_SUITE_P(
    Prefix, CleanTable,
    ::testing::Values(
        CleanCase{"Blanks", 0, "  annual   report ", "annual report", "annual report*", false},
        CleanCase{"Operators", 0, "cats OR dogs", "cats OR dogs", "cats or dogs*", false},
        CleanCase{"AllOperators", 0, "a AND b NOT c NEAR d", "a AND b NOT c NEAR d", "a and b not c near d*", false},
        CleanCase{"InsideWords", 0, "ORANGE", "ORANGE", "orANGE*", false},
        CleanCase{"ParensGo", 0, "it's (final)", "it's final", "it's final*", true},
        CleanCase{"Apostrophes", 0, "don't O'Brien", "don't O'Brien", "don't O'Brien*", false},
        CleanCase{"StrayQuotes", 0, "'quoted' words'", "quoted words", "quoted words*", true},
        CleanCase{"DoubledQuote", 0, "it''s", "it s", "it s*", true},
        CleanCase{"Star", 0, "a*b**", "a b", "a b*", true},
        CleanCase{"OnlyRemovable", 0, "\"\"", "", "*", true},
        CleanCase{"CutAt64", 0, k100, QString(64, u'x'), QString(64, u'x') + u'*', false},
        // Punctuation the tokenizer splits off is dropped at word edges, kept inside words; a column
        // name with its colon goes; carets never reach FTS.
        CleanCase{"FullStop", 0, "cat.", "cat", "cat*", false},
        CleanCase{"SentenceEnd", 0, "annual report.", "annual report", "annual report*", false},
        CleanCase{"Colon", 0, "the cat: sat", "the cat sat", "the cat sat*", false},
        CleanCase{"ColumnName", 0, "ext:pdf", "pdf", "pdf*", false},
        CleanCase{"ColumnNameAnyCase", 0, "TXT:hello world", "hello world", "hello world*", false},
        CleanCase{"ColonInsideAWord", 0, "at 10:30", "at 10:30", "at 10:30*", false},
        CleanCase{"LeadingMinus", 0, "-minus word", "minus word", "minus word*", false},
        CleanCase{"Caret", 0, "^first", "first", "first*", true},
        CleanCase{"HyphenInside", 0, "e-mail", "e-mail", "e-mail*", false},
        CleanCase{"PunctuationOnly", 0, "... !", "", "*", false},
        CleanCase{"ManyQuotes", 0, QString(30000, u'"') + "cat", "cat", "cat*", true},
        CleanCase{"ManyParentheses", 0, QString(30000, u'(') + "cat" + QString(30000, u')'), "cat", "cat*", true},
        CleanCase{"ManyStrayQuotes", 0, QString(30000, u'\'') + "cat", "cat", "cat*", true},
        CleanCase{"CutLeavesAFullStop", 0, QString(63, u'x') + ". more", QString(63, u'x'), QString(63, u'x') + u'*',
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// In phrase mode, parentheses and colons stay inside the quotes and a column name is plain text.
// Double quotes, stray single quotes and carets still go. An empty result gives an empty phrase,
// not a bare star.
INSTANTIATE_TEST_SUITE_P(
    Phrase, CleanTable,
    ::testing::Values(
        CleanCase{"ParensStay", 1, "it's (final)", "it's (final)", "\"it's (final)\"", false},
        CleanCase{"DoubleQuotes", 1, "say \"hi\" now", "say hi now", "\"say hi now\"", true},
        CleanCase{"OnlyRemovable", 1, "\"\"", "", "\"\"", true},
        CleanCase{"Operators", 1, "war AND peace", "war AND peace", "\"war and peace\"", false},
        CleanCase{"StraySingle", 1, "'tis O'Neil'", "tis O'Neil", "\"tis O'Neil\"", true},
        CleanCase{"FullStop", 1, "cat.", "cat", "\"cat\"", false},
        CleanCase{"ColonInsideThePhrase", 1, "the cat: sat.", "the cat: sat", "\"the cat: sat\"", false},
        CleanCase{"ColumnNameIsText", 1, "ext:pdf", "ext:pdf", "\"ext:pdf\"", false},
        CleanCase{"BracketsAtTheEnds", 1, "(final)", "(final)", "\"(final)\"", false},
        CleanCase{"Caret", 1, "^first word", "first word", "\"first word\"", true},
        CleanCase{"ManyQuotes", 1, QString(30000, u'"') + "cat", "cat", "\"cat\"", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Empty text, one character and one character between blanks all count as too short. The query and
// history from the last started search stay as they were.
TEST(QueryBuilder, TooShortStartsNothingAndKeepsState) {
    CQueryBuilder builder;
    ASSERT_EQ(builder.prepare("annual", " *.*", " *", false).outcome, CQueryBuilder::Outcome::Start);
    for (const QString& typed : {QString(), QStringLiteral("a"), QStringLiteral("   b  ")}) {
        SCOPED_TRACE(typed.toStdString());
        EXPECT_EQ(builder.prepare(typed, " *.*", " *", true).outcome, CQueryBuilder::Outcome::TooShort);
        EXPECT_EQ(builder.query(), QStringLiteral("annual"));
        EXPECT_EQ(builder.history(), QStringList{"annual"});
    }
}

// Blanks around the text are trimmed before comparing, so " report " matches "report". Only a
// search that differs in text, type or scope, or one made with no rows on screen, starts again.
TEST(QueryBuilder, StartConditionAndScopeAndType) {
    CQueryBuilder builder;
    CQueryBuilder::Request r = builder.prepare("report", " *.txt", " C:", false);
    ASSERT_EQ(r.outcome, CQueryBuilder::Outcome::Start);
    EXPECT_EQ(r.ext, "txt");
    EXPECT_EQ(r.scope, "C:");
    // Same search with rows on screen: nothing; no history entry either.
    EXPECT_EQ(builder.prepare(" report ", " *.txt", " C:", true).outcome, CQueryBuilder::Outcome::Unchanged);
    // The list was cleared (no rows): the same search runs again.
    EXPECT_EQ(builder.prepare("report", " *.txt", " C:", false).outcome, CQueryBuilder::Outcome::Start);
    // Another type or scope runs with rows on screen.
    EXPECT_EQ(builder.prepare("report", " *.*", " C:", true).outcome, CQueryBuilder::Outcome::Start);
    // Runs that only change type or scope add no second "report" entry.
    EXPECT_EQ(builder.prepare("report", " *.*", " *", true).outcome, CQueryBuilder::Outcome::Start);
    EXPECT_EQ(builder.history(), QStringList{"report"});
}

// Sixteen searches leave fifteen entries, oldest first: word0 is dropped, word1 is first and
// word15 last.
TEST(QueryBuilder, HistoryKeepsFifteenAndComparesLoweredText) {
    CQueryBuilder builder;
    for (int i = 0; i < 16; ++i) builder.prepare(QStringLiteral("word%1").arg(i), " *.*", " *", false);
    ASSERT_EQ(builder.history().size(), 15);
    EXPECT_EQ(builder.history().first(), "word1");
    EXPECT_EQ(builder.history().last(), "word15");

    // With operator words, the same text typed twice is expected to give two entries, unlike
    // "report" above.
    CQueryBuilder ops;
    ops.prepare("cats OR dogs", " *.*", " *", false);
    ops.prepare("cats OR dogs", " *.*", " *", false);
    EXPECT_EQ(ops.history(), (QStringList{"cats OR dogs", "cats OR dogs"}));
}

// The extension is taken after the last dot, so "*.tar.gz" gives "gz". Text without a dot is
// returned whole.
TEST(QueryBuilder, ExtensionOfTypeEntry) {
    EXPECT_EQ(CQueryBuilder::extOfType("*.*"), "*");
    EXPECT_EQ(CQueryBuilder::extOfType("*.txt"), "txt");
    EXPECT_EQ(CQueryBuilder::extOfType("*.tar.gz"), "gz");
    EXPECT_EQ(CQueryBuilder::extOfType("docx"), "docx");
}

}  // namespace
