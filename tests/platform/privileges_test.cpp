// Privileges as capabilities: names, enabling what the process holds, refusing what it does not.
#include "platform/privileges.h"

#include <gtest/gtest.h>
#include <sys/capability.h>

#include "platform/process.h"
#include "support/testutil.h"

using namespace platform;

namespace {

// Reads the capability directly from the process's permitted set through libcap, without the code
// under test; a name that libcap does not know gives false.
bool permitted(const char* capName) {
    cap_value_t v;
    if (cap_from_name(capName, &v) != 0) return false;
    cap_t caps = cap_get_proc();
    cap_flag_value_t set = CAP_CLEAR;
    cap_get_flag(caps, v, CAP_PERMITTED, &set);
    cap_free(caps);
    return set == CAP_SET;
}

TEST(Privileges, MapsWindowsNames) {
    const struct { const char* in; const char* out; } rows[] = {
        {"SeDebugPrivilege", "cap_sys_ptrace"},   {"SeBackupPrivilege", "cap_dac_read_search"},
        {"SeRestorePrivilege", "cap_dac_override"}, {"SeTcbPrivilege", "cap_setuid"},
        {"CAP_KILL", "cap_kill"},                  {"sedebugprivilege", ""},
        {"SeNoSuchPrivilege", ""},                 {"cap_nonsense", ""},
    };
    // An empty expected name means no mapping: Windows names match only in their exact case, while
    // a capability name such as CAP_KILL comes back in lower case.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(capabilityFor(r.in), QString(r.out));
    }
    EXPECT_FALSE(enablePrivilege("SeNoSuchPrivilege"));
}

TEST(Privileges, EnablesOnlyWhatIsHeld) {
    // Holds with or without cap_dac_read_search, so the same check serves both root and
    // unprivileged runs.
    EXPECT_EQ(enablePrivilege("SeBackupPrivilege"), permitted("cap_dac_read_search"));
    // A child drops the capability for good and must then fail to enable it.
    const ProcessId pid = spawnProcess(kr::test::binPath("privtool"), {"SeDebugPrivilege"});
    ASSERT_GT(pid, 0);
    const ProcessExit e = waitForProcess(pid, 60000);
    // The helper must have ended by exit, not by a signal, within the minute, and only exit code 0
    // passes.
    ASSERT_TRUE(e.finished && e.exited);
    EXPECT_EQ(e.code, 0);
}

}  // namespace
