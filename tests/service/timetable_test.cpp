// The identifier -> time table keeps the answers of a plain map through additions, changes and removals, across
// the merges of its recent additions into its sorted array.
#include "service/timetable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

enum class Op { Insert, SetTime, Remove, RemoveDrive };
struct Step {
    Op op;
    kr::DocId id;
    qint64 mtime;
    char drive;
};

using Model = std::map<kr::DocId, CTimeTable::Value>;

// Applies one step to both the table and the model map, so each return value the table gives is
// checked against what the map says at that same moment.
void apply(CTimeTable& table, Model& model, const Step& s) {
    const QChar drive = QLatin1Char(s.drive);
    switch (s.op) {
    case Op::Insert:
        table.insert(s.id, s.mtime, drive);
        // Inserting an identifier that is already present replaces both its time and its drive, as
        // the "add, change, add again" case does when it moves id 5 to drive 'D'.
        model[s.id] = {s.mtime, drive};
        break;
    case Op::SetTime: {
        auto it = model.find(s.id);
        // setTime must report whether the identifier was known. The model changes only the time,
        // and only for a known identifier, so its drive stays the same.
        EXPECT_EQ(it != model.end(), table.setTime(s.id, s.mtime)) << s.id;
        if (it != model.end()) it->second.mtime = s.mtime;
        break;
    }
    case Op::Remove:
        // map::erase returns 1 only when the key was present, and table.remove must give the same
        // answer.
        EXPECT_EQ(model.erase(s.id) == 1, table.remove(s.id)) << s.id;
        break;
    case Op::RemoveDrive:
        table.removeDrive(drive);
        // Removing a drive drops every entry on that drive letter, whatever its identifier.
        std::erase_if(model, [&](const auto& kv) { return kv.second.drive == drive; });
        break;
    }
}

// Every identifier the steps named, and a few never named, answer as the map does.
void expectSame(const CTimeTable& table, const Model& model, const std::vector<kr::DocId>& ids) {
    // Sizes are compared first, so stray entries that the ids list never names still show up as a
    // mismatch.
    ASSERT_EQ(model.size(), table.size());
    for (kr::DocId id : ids) {
        auto it = model.find(id);
        const std::optional<CTimeTable::Value> found = table.find(id);
        ASSERT_EQ(it != model.end(), found.has_value()) << id;
        if (found) {
            EXPECT_EQ(it->second.mtime, found->mtime) << id;
            EXPECT_EQ(it->second.drive, found->drive) << id;
        }
        EXPECT_EQ(it != model.end(), table.contains(id)) << id;
    }
}

TEST(TimeTable, AnswersAsAMapThroughAdditionsChangesAndRemovals) {
    // INT32_MIN + 1 is -2147483647, a negative time that must round-trip unchanged.
    const qint64 mark = qint64(std::numeric_limits<qint32>::min()) + 1;  // a read mark, far below any file's time
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"empty", {}},
        {"add, change, add again", {{Op::Insert, 5, 100, 'C'}, {Op::SetTime, 5, 99, 'C'}, {Op::Insert, 5, 300, 'D'}}},
        {"unknown ones", {{Op::SetTime, 7, 1, 'C'}, {Op::Remove, 7, 0, 'C'}, {Op::Insert, 8, 1, 'C'}, {Op::Remove, 9, 0, 'C'}}},
        {"negative identifiers and times, read marks",
         {{Op::Insert, -1, -5, 'C'}, {Op::Insert, std::numeric_limits<qint64>::min(), mark, 'C'},
          {Op::Insert, std::numeric_limits<qint64>::max(), 0, 'Z'}, {Op::SetTime, -1, mark, 'C'}}},
        {"removed, then added again", {{Op::Insert, 1, 10, 'C'}, {Op::Remove, 1, 0, 'C'}, {Op::Insert, 1, 20, 'D'}}},
        {"a drive forgotten", {{Op::Insert, 1, 10, 'C'}, {Op::Insert, 2, 10, 'D'}, {Op::Insert, 3, 10, 'C'}, {Op::RemoveDrive, 0, 0, 'C'}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTimeTable table;
        Model model;
        // 0, 42 and -42 are looked up in every case, so the table is also compared for identifiers
        // that no step added.
        std::vector<kr::DocId> ids{0, 42, -42};
        for (const Step& s : c.steps) {
            apply(table, model, s);
            ids.push_back(s.id);
        }
        expectSame(table, model, ids);
    }
}

// Enough steps for many merges, with removals, re-additions and forgotten drives between them.
TEST(TimeTable, AnswersAsAMapAcrossMerges) {
    // A fixed seed makes every run take the same 60000 steps.
    std::mt19937_64 random(7);
    CTimeTable table;
    Model model;
    std::vector<kr::DocId> ids;
    for (int i = 0; i < 60000; ++i) {
        const int kind = int(random() % 100);
        // Only 40000 distinct identifiers exist, so later steps often change or remove ones
        // already added.
        const kr::DocId id = kr::DocId(random() % 40000) * 0x9E3779B97F4A7C15LL;  // spread over the whole range
        // Times run from -100 to 1999999899, so some are negative.
        const qint64 mtime = qint64(random() % 2000000000) - 100;
        const char drive = char('C' + random() % 3);
        // Steps 30000 and 45000 always remove a whole drive. Otherwise 60% of steps insert, 15%
        // change a time and 25% remove.
        const Op op = i == 30000 || i == 45000 ? Op::RemoveDrive
                      : kind < 60                ? Op::Insert
                      : kind < 75                ? Op::SetTime
                                                 : Op::Remove;
        apply(table, model, {op, id, mtime, drive});
        ids.push_back(id);
        if (i % 10000 == 0) expectSame(table, model, ids);
    }
    expectSame(table, model, ids);
    EXPECT_GT(model.size(), CTimeTable::kMinRecent * 2);
}

// Beyond four million years a time is kept as the nearest that fits.
TEST(TimeTable, TimesBeyondTheRangeAreKeptAsItsEnds) {
    // 2^47 - 1 = 140737488355327. For example, limit + 1 is kept as limit, and INT64_MIN is kept
    // as -limit.
    const qint64 limit = (qint64(1) << 47) - 1;
    CTimeTable table;
    const struct {
        qint64 given, kept;
    } cases[] = {{limit, limit}, {-limit, -limit}, {limit + 1, limit}, {std::numeric_limits<qint64>::min(), -limit},
                 {std::numeric_limits<qint64>::max(), limit}};
    for (const auto& c : cases) {
        table.insert(1, c.given, QLatin1Char('C'));
        // Each case reinserts id 1, overwriting the previous case's value, so find always sees the
        // latest one.
        EXPECT_EQ(c.kept, table.find(1)->mtime) << c.given;
        EXPECT_EQ(QLatin1Char('C'), table.find(1)->drive);
    }
}

}  // namespace
