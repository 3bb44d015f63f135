/*
 * Maps Windows privilege names to Linux capabilities and raises or drops them in the calling
 * thread through libcap. Each change reads the current capability state, edits the requested sets
 * and writes the whole state back.
 */
#include "platform/privileges.h"

#include <sys/capability.h>

namespace platform {
namespace {

// False both for a name capabilityFor does not know and for one libcap cannot turn into a value.
bool capabilityValue(const QString& privilegeName, cap_value_t* value) {
    const QString name = capabilityFor(privilegeName);
    return !name.isEmpty() && cap_from_name(name.toLatin1().constData(), value) == 0;
}

// Sets or clears `value` in the given sets of the calling thread.
bool changeCapability(cap_value_t value, const cap_flag_t* flags, int flagCount, cap_flag_value_t to,
                      bool requirePermitted) {
    // cap_get_proc returns a copy the caller owns; it is freed on every path after this point, and
    // nothing changes for the thread until cap_set_proc succeeds.
    cap_t caps = cap_get_proc();
    if (!caps) return false;
    bool ok = true;
    // The kernel admits a capability into the effective set only when it is in the permitted set,
    // so enabling checks that first and fails without touching anything.
    if (requirePermitted) {
        cap_flag_value_t permitted = CAP_CLEAR;
        ok = cap_get_flag(caps, value, CAP_PERMITTED, &permitted) == 0 && permitted == CAP_SET;
    }
    for (int i = 0; ok && i < flagCount; ++i) ok = cap_set_flag(caps, flags[i], 1, &value, to) == 0;
    ok = ok && cap_set_proc(caps) == 0;
    cap_free(caps);
    return ok;
}

}  // namespace

// Privilege names must match exactly, with case; other names are lowercased and kept only when
// they start with "cap_" and libcap knows them, so "CAP_SETUID" gives "cap_setuid" and an unknown
// privilege gives empty.
QString capabilityFor(const QString& privilegeName) {
    static const struct { const char* privilege; const char* capability; } map[] = {
        {"SeDebugPrivilege", "cap_sys_ptrace"},
        {"SeBackupPrivilege", "cap_dac_read_search"},
        {"SeRestorePrivilege", "cap_dac_override"},
        {"SeTcbPrivilege", "cap_setuid"},
    };
    for (const auto& m : map)
        if (privilegeName == QLatin1String(m.privilege)) return QLatin1String(m.capability);
    cap_value_t v;
    const QString lower = privilegeName.toLower();
    if (lower.startsWith("cap_") && cap_from_name(lower.toLatin1().constData(), &v) == 0) return lower;
    return {};
}

bool enablePrivilege(const QString& privilegeName) {
    cap_value_t value;
    if (!capabilityValue(privilegeName, &value)) return false;
    const cap_flag_t effective[] = {CAP_EFFECTIVE};
    return changeCapability(value, effective, 1, CAP_SET, true);
}

bool dropPrivilege(const QString& privilegeName) {
    cap_value_t value;
    if (!capabilityValue(privilegeName, &value)) return false;
    // Clearing the permitted set too means a later enablePrivilege for this capability fails its
    // permitted check.
    const cap_flag_t sets[] = {CAP_EFFECTIVE, CAP_PERMITTED, CAP_INHERITABLE};
    return changeCapability(value, sets, 3, CAP_CLEAR, false);
}

}  // namespace platform
