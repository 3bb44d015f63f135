// Installs the crash handler while the program's static objects are initialised, before its entry runs.
// The object file is pulled into a program only by linking the CMake target kr_crashguard, which asks the linker
// for the symbol below; tests and libraries that do not link it keep the default signal handling.
#include "common/sysutils.h"

extern "C" {
int kr_crash_guard_anchor = 0;
}

namespace {

struct CrashGuard {
    CrashGuard() { kr::installCrashHandler(); }
};

const CrashGuard g_crashGuard;

}  // namespace
