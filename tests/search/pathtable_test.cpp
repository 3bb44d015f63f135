// The window's in-memory identifier-to-path table: every stored pair is found exactly as added, whatever the order
// of the identifiers (negative ones included: they are signed CRC-64 values), the script of the path or its length,
// and identifiers it does not hold are not found.
#include "search/pathtable.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <vector>

namespace {

struct Pair {
    kr::DocId id;
    QString path;
};

void addAll(CPathTable& table, const std::vector<Pair>& pairs) {
    for (const Pair& p : pairs) {
        const QByteArray utf8 = p.path.toUtf8();
        table.add(p.id, utf8.constData(), utf8.size());
    }
    table.finish();
}

TEST(PathTableTest, FindsEveryPairAsAddedInAnyOrder) {
    const QString longPath = "C:\\" + QString(300 * 1024, QChar(u'x'));  // larger than one block
    const std::vector<Pair> pairs = {
        {5, "C:\\a.txt"},
        {-9000000000000000000LL, "C:\\neg\\b.txt"},
        {42, QString::fromUtf8("C:\\Bücher\\日本語\\ファイル.txt")},
        {7, ""},
        {9000000000000000000LL, longPath},
        {-1, "C:\\after the long one.txt"},
        {0, "C:\\zero.txt"},
    };
    const struct {
        const char* name;
        std::vector<Pair> order;
    } cases[] = {
        {"as given (unordered)", pairs},
        {"ascending", {pairs[1], pairs[5], pairs[6], pairs[0], pairs[3], pairs[2], pairs[4]}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPathTable table;
        addAll(table, c.order);
        EXPECT_EQ(table.size(), qsizetype(pairs.size()));
        for (const Pair& p : pairs) {
            QString found = "untouched";
            ASSERT_TRUE(table.find(p.id, found)) << p.id;
            EXPECT_EQ(found, p.path) << p.id;
        }
        for (kr::DocId missing : {kr::DocId(-9000000000000000001LL), kr::DocId(6), kr::DocId(-2),
                                  kr::DocId(9000000000000000001LL)}) {
            QString found = "untouched";
            EXPECT_FALSE(table.find(missing, found)) << missing;
            EXPECT_EQ(found, "untouched");
        }
    }
}

TEST(PathTableTest, AnEmptyTableFindsNothing) {
    CPathTable table;
    table.finish();
    QString found;
    EXPECT_FALSE(table.find(0, found));
    EXPECT_EQ(table.size(), 0);
}

}  // namespace
