// Index rules: the prefix tests of every rule type and the XML archive form (writing, reading, old archives).
#include "common/settings/indexrule.h"

#include <gtest/gtest.h>

namespace {

// One row of the table below; type holds the raw rule type passed to the constructor.
struct MatchCase {
    const char* name;
    int type;
    QStringList paths;
    QString path;
    bool expected;
};

// Type 0 matches every path and type 1 matches only paths under a listed one. Type 2 matches
// everything except paths under a listed one, and any other type matches nothing. Matching ignores
// case, non-ASCII too, and is a plain string prefix, so C:\Windows also covers C:\WindowsApps. An
// empty folder is a prefix of every path.
TEST(IndexRule, MatchTable) {
    const QString win = QStringLiteral("C:\\Windows");
    const MatchCase cases[] = {
        {"all paths", 0, {}, "C:\\any\\x.txt", true},
        {"all paths ignores the list", 0, {"C:\\any"}, "C:\\any\\x.txt", true},
        {"only listed, empty list", 1, {}, "C:\\a\\x.txt", false},
        {"only listed, under a folder", 1, {"C:\\Data", "D:\\"}, "d:\\docs\\x.txt", true},
        {"only listed, elsewhere", 1, {"C:\\Data"}, "C:\\Other\\x.txt", false},
        {"all but listed, empty list", 2, {}, "C:\\a\\x.txt", true},
        {"all but listed, case ignored", 2, {win}, "c:\\windows\\system32\\x.txt", false},
        {"all but listed, plain prefix", 2, {win}, "C:\\WindowsApps\\x.txt", false},
        {"all but listed, elsewhere", 2, {win}, "C:\\Users\\x.txt", true},
        {"empty folder is a prefix of all", 1, {""}, "E:\\x", true},
        {"empty folder excludes all", 2, {""}, "E:\\x", false},
        {"non-ASCII case folding", 1, {"C:\\Ärger"}, "c:\\ärger\\x.txt", true},
        {"unknown type", 3, {}, "C:\\x", false},
        {"negative type", -1, {"C:\\"}, "C:\\x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CIndexRule(c.type, c.paths).match(c.path), c.expected);
    }
}

TEST(IndexRule, ConstructorAndSettersNormalise) {
    // Paths are sorted and duplicates dropped, comparing case-sensitively. "B" and "b" are both
    // kept, and "B" comes first because its code point is lower than that of "a".
    CIndexRule r(1, {"b", "a", "b", "B"});
    EXPECT_EQ(r.paths(), QStringList({"B", "a", "b"}));
    // Switching to type 2 replaces the list with C:\Windows; switching back to type 1 empties it.
    r.setRuleType(2);
    EXPECT_EQ(r.paths(), QStringList({"C:\\Windows"}));
    r.setRuleType(1);
    EXPECT_TRUE(r.paths().isEmpty());
    EXPECT_EQ(r.ruleType(), 1);
}

TEST(IndexRule, XmlLayout) {
    CIndexRule r(1, {"b", "a", "b"});
    const QString xml = CIndexRule::toXml(r);
    EXPECT_TRUE(xml.contains("<dataObj class_id=\"0\" tracking_level=\"0\" version=\"0\">")) << xml.toStdString();
    EXPECT_TRUE(xml.contains("<m_ruleType>1</m_ruleType>"));
    EXPECT_TRUE(xml.contains("<m_qslPaths class_id=\"1\" tracking_level=\"0\" version=\"0\">"));
    EXPECT_TRUE(xml.contains("<stdList class_id=\"2\" tracking_level=\"0\" version=\"0\">"));
    // The count is 2 because the duplicate "b" is dropped, and the sorted order puts "a" before
    // "b".
    EXPECT_TRUE(xml.contains("<count>2</count>"));
    EXPECT_TRUE(xml.contains("<item_version>0</item_version>"));
    const int a = xml.indexOf("<stdString>a</stdString>");
    const int b = xml.indexOf("<stdString>b</stdString>");
    EXPECT_GE(a, 0);
    EXPECT_GT(b, a);
    // "<item_version" also starts with "<item", hence three occurrences for two paths.
    EXPECT_EQ(xml.count("<item"), 3);  // item_version plus two items
}

TEST(IndexRule, XmlRoundTrip) {
    const CIndexRule rules[] = {
        CIndexRule(),
        CIndexRule::defaultRule(),
        CIndexRule(1, {"C:\\a&b", "C:\\<x>", "C:\\it's", "C:\\\"q\"", "C:\\Ünïcødé 文档", "b", "a", "b"}),
        CIndexRule(7, {}),
    };
    for (const auto& original : rules) {
        // Paths are compared with source, the rule as stored after normalising, not with the raw
        // list given to the constructor.
        CIndexRule source(original);
        const QString xml = CIndexRule::toXml(source);
        ASSERT_FALSE(xml.isEmpty());
        // The target starts as type 2 with "keep", so a read that did nothing would fail the
        // comparisons. Type 7 must also survive, even though match treats it as unknown.
        CIndexRule read(2, {"keep"});
        ASSERT_TRUE(CIndexRule::fromXml(read, xml)) << xml.toStdString();
        EXPECT_EQ(read.ruleType(), original.ruleType());
        EXPECT_EQ(read.paths(), source.paths());
    }
}

// An archive as the older library wrote it (library version 13), with another outer element name.
const char kOldArchive[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
    "<!DOCTYPE boost_serialization>\n"
    "<boost_serialization signature=\"serialization::archive\" version=\"13\">\n"
    "<%1 class_id=\"0\" tracking_level=\"0\" version=\"0\">\n"
    "\t<m_ruleType>2</m_ruleType>\n"
    "\t<m_qslPaths class_id=\"1\" tracking_level=\"0\" version=\"0\">\n"
    "\t\t<stdList class_id=\"2\" tracking_level=\"0\" version=\"0\">\n"
    "\t\t\t<count>3</count>\n"
    "\t\t\t<item_version>0</item_version>\n"
    "\t\t\t<item class_id=\"3\" tracking_level=\"0\" version=\"0\">\n"
    "\t\t\t\t<stdString>C:\\Windows</stdString>\n"
    "\t\t\t</item>\n"
    "\t\t\t<item>\n"
    "\t\t\t\t<stdString>C:\\A &amp; B&apos;s</stdString>\n"
    "\t\t\t</item>\n"
    "\t\t\t<item>\n"
    "\t\t\t\t<stdString>C:\\Windows</stdString>\n"
    "\t\t\t</item>\n"
    "\t\t</stdList>\n"
    "\t</m_qslPaths>\n"
    "</%1>\n"
    "</boost_serialization>\n";

TEST(IndexRule, ReadsOldArchivesUnderAnyOuterName) {
    const QString old = QString::fromUtf8(kOldArchive);
    // The same object under two outer names, without the closing root tag, and with junk where
    // that tag was.
    const QString texts[] = {
        old.arg("dataObj"), old.arg("otherName"),
        old.arg("dataObj").replace("</boost_serialization>", ""),             // no closing root tag
        old.arg("dataObj").replace("</boost_serialization>", "junk <x> &"),  // text after the object
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        CIndexRule r;
        ASSERT_TRUE(CIndexRule::fromXml(r, text));
        EXPECT_EQ(r.ruleType(), 2);
        // Three stored items become two paths. The entities are decoded, the duplicate C:\Windows
        // is dropped, and "C:\A & B's" sorts first.
        EXPECT_EQ(r.paths(), QStringList({"C:\\A & B's", "C:\\Windows"}));
    }
}

TEST(IndexRule, BadTextLeavesRuleUnchanged) {
    const QString good = QString::fromUtf8(kOldArchive).arg("dataObj");
    QString wrongInner = good;
    wrongInner.replace("m_ruleType", "m_type");
    QString newer = good;
    newer.replace("version=\"13\"", "version=\"99\"");
    // The text stops before the count of the path list.
    QString cut = good.left(good.indexOf("<count>"));
    const struct {
        const char* name;
        QString text;
    } cases[] = {
        {"empty", ""}, {"not xml", "hello"}, {"wrong inner name", wrongInner}, {"newer library", newer},
        {"cut short", cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every failure must leave both the type and the paths as they were.
        CIndexRule r(1, {"x"});
        EXPECT_FALSE(CIndexRule::fromXml(r, c.text));
        EXPECT_EQ(r.ruleType(), 1);
        EXPECT_EQ(r.paths(), QStringList({"x"}));
    }
}

}  // namespace
