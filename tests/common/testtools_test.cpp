// The shared test helper that runs a tool to its end: the exit code it gives, and that a thread which ran a tool
// still has its lock hand-overs seen by ThreadSanitizer (the sanitizer build halts on a race report).
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QString>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace {

using kr::test::runTool;

TEST(RunTool, GivesTheToolsExitCode) {
    const struct {
        const char* name;
        QString program;
        QStringList args;
        int code;
    } cases[] = {
        {"success", "true", {}, 0},
        {"failure", "false", {}, 1},
        {"its own code", "sh", {"-c", "exit 3"}, 3},
        {"killed", "sh", {"-c", "kill -9 $$"}, -1},
        {"not on PATH", "kr-no-such-tool", {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runTool(c.program, c.args), c.code);
    }
}

// The read below is ordered before the other thread's write by the lock alone: the thread is made while this one
// holds the lock for reading and cannot take it for writing before this one lets go.
TEST(RunTool, LeavesTheCallersLockOrderedAccessesFreeOfRaceReports) {
    ASSERT_EQ(runTool("true", {}), 0);
    std::shared_mutex lock;
    QHash<QString, QString> values{{"key", "old"}};
    QString seen;
    std::thread writer;
    {
        std::shared_lock reading(lock);
        writer = std::thread([&] {
            const QHash<QString, QString> fresh{{"key", "new"}};
            std::unique_lock writing(lock);
            values = fresh;
        });
        seen = values.value("key");
    }
    writer.join();
    EXPECT_EQ(seen, "old");
    EXPECT_EQ(values.value("key"), "new");
}

}  // namespace
