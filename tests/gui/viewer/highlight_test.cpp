// The patterns of the text view: the builders' output for the examples of the two search types, what each
// pattern marks in a text, escaping, the separator class, the ordering of candidates and patterns that could
// match the empty string.
#include "gui/viewer/highlight.h"

#include <gtest/gtest.h>

namespace {

using namespace kr::gui;

std::string u8(const QString& s) { return s.toStdString(); }

QStringList marked(bool wordMode, const QString& query, const QString& text) {
    QStringList out;
    for (const auto& [start, length] : findHits(text, buildPattern(wordMode, query))) out.append(text.mid(start, length));
    return out;
}

TEST(Highlight, BuildersGiveTheDocumentedPatterns) {
    EXPECT_EQ(u8(buildPattern(true, "annual report")), R"((\bannual report|\bannual\s*report|\bannual\b|\breport))");
    EXPECT_EQ(u8(buildPattern(true, "report")), R"(\breport)");
    EXPECT_EQ(u8(buildPattern(false, "annual report")), R"((annual report|annual\s*report))");
    EXPECT_EQ(u8(buildPattern(false, "report")), "report");
    EXPECT_EQ(u8(buildPattern(true, "日本語")), "日本語");  // no boundary before non-ASCII text
    EXPECT_EQ(u8(buildPattern(true, "a.b")), R"(\ba\.b)");  // one ICU word
    EXPECT_EQ(u8(buildPattern(true, "a(b")), R"((\ba\(b|\ba\s*\(\s*b|\ba\b|\bb))");
}

struct MarkCase {
    const char* name;
    bool wordMode;
    const char* query;
    const char* text;
    QStringList hits;
};

TEST(Highlight, PatternsMarkWhatWasSearched) {
    const MarkCase cases[] = {
        {"prefix", true, "report", "report Reports reporting nonreport", {"report", "Report", "report"}},
        {"phrase with blanks", false, "annual report", "Annual  report, annualreport, annual report",
         {"Annual  report", "annualreport", "annual report"}},
        {"prefix words", true, "annual report", "the annual report; annually; reports",
         {"annual report", "report"}},
        {"apostrophe", true, "don't", "I don't know, dont", {"don't"}},
        {"cjk", true, "日本語", "これは日本語のテキスト日本語", {"日本語", "日本語"}},
        {"case-insensitive unicode", true, "émile", "ÉMILE and émile", {"ÉMILE", "émile"}},
    };
    for (const MarkCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(marked(c.wordMode, QString::fromUtf8(c.query), QString::fromUtf8(c.text)), c.hits);
    }
}

TEST(Highlight, EscapingIsExactlyTheRegExpSet) {
    EXPECT_EQ(regExpEscape(R"($()*+.?[\]^{|})"), R"(\$\(\)\*\+\.\?\[\\\]\^\{\|\})");
    EXPECT_EQ(regExpEscape("a-b#c@d/e'f\"g"), "a-b#c@d/e'f\"g");  // every other character stays
    EXPECT_EQ(highlightSeparatorClass(), R"([-!\$%\^&\*\(\)_\+\|~=`\{\}\[\]:";'<>\?,\./ ])");
    EXPECT_EQ(splitByPunctuation("a-b  c/d#e\te"), QStringList({"a", "b", "c", "d#e\te"}));
}

TEST(Highlight, CandidatesOrderLongNonAsciiFirstAndKeepTheRestInOrder) {
    EXPECT_FALSE(compareByLength("abc", "a"));
    EXPECT_FALSE(compareByLength("a", "abc"));
    EXPECT_TRUE(compareByLength("日本語", "日本"));
    EXPECT_FALSE(compareByLength("日本", "日本語"));
    // "x 日本語 y 中": the stable sort keeps x before y.
    EXPECT_EQ(u8(buildPattern(true, QString::fromUtf8("x 日本語 y 中"))),
              R"((\bx 日本語 y 中|\bx\s*日本語\s*y\s*中|日本語|\bx\b|\by\b|中))");
}

TEST(Highlight, BlankOrEmptyTextMarksNothingAndEnds) {
    EXPECT_EQ(u8(buildPattern(true, "")), "");
    EXPECT_EQ(u8(buildPattern(true, "   ")), "");
    EXPECT_EQ(u8(buildPattern(false, "   ")), "");
    EXPECT_TRUE(findHits("some text", "").isEmpty());
    // A pattern that matches the empty string everywhere steps on and yields only its real matches.
    const auto hits = findHits("aXbXc", "X*");
    ASSERT_EQ(hits.size(), 2);
    EXPECT_EQ(hits[0], qMakePair(qsizetype(1), qsizetype(1)));
    EXPECT_TRUE(findHits("text", "(").isEmpty());  // invalid: nothing
}

TEST(Highlight, WordsAreCutAtIcuBoundaries) {
    EXPECT_EQ(splitWords("  annual   report, don't "), QStringList({"annual", "report", ",", "don't"}));
    EXPECT_TRUE(splitWords("").isEmpty());
}

}  // namespace
