// Process privileges as Linux capabilities. The system asks for Windows privileges by name; each has a capability
// that grants the same kind of right on Linux:
//   SeDebugPrivilege   -> CAP_SYS_PTRACE       (inspect and signal other users' processes)
//   SeBackupPrivilege  -> CAP_DAC_READ_SEARCH  (read any file and folder)
//   SeRestorePrivilege -> CAP_DAC_OVERRIDE     (write any file)
//   SeTcbPrivilege     -> CAP_SETUID           (act as another user)
// Capability names ("cap_sys_ptrace") are accepted as they are.
#pragma once

#include <QString>

namespace platform {

// The capability name ("cap_dac_read_search") for a privilege or capability name; empty when there is none.
QString capabilityFor(const QString& privilegeName);

// Raises the capability into the process's effective set. True when it is now effective; false for an unknown
// name and for a capability the process does not hold in its permitted set (a privilege the token does not hold).
// Affects the calling thread's credentials (on Linux, capabilities are per thread); call it before starting
// threads that need it.
bool enablePrivilege(const QString& privilegeName);

// Drops the capability from the effective and permitted sets for good (it cannot be enabled again). True on
// success, also when it was not held.
bool dropPrivilege(const QString& privilegeName);

}  // namespace platform
