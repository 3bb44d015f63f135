// A VFS beneath the encryption shim: registered as SQLite's default before the shim layers itself over the default
// VFS, it forwards every call to the real VFS and lets a test see the bytes written to each file (encrypted or not,
// temporary files included) and fail the calls it chooses.
#pragma once

#include <sqlite3.h>

#include <functional>

namespace kr::test {

// The calls a test can fail.
enum class LowerCall { Read, Write, Sync, Truncate };

struct LowerVfsHooks {
    // Before each read, write, sync and truncate of any file: SQLITE_OK lets the call through, any other code is
    // returned instead of making it.
    std::function<int(LowerCall)> before;
    // After each write that reached the real file: the file's name (null for some temporary files), the flags it
    // was opened with, and the bytes.
    std::function<void(const char* name, int openFlags, const void* data, int bytes, sqlite3_int64 offset)> written;
};

// Registers the VFS as the default (once; later calls do nothing) and returns its hooks, empty at first. REQUIRES:
// called before kr::crypt::vfsName() is first called in the process. The hooks are read without a lock: set them
// while no connection is in use.
LowerVfsHooks& installLowerVfs();

}  // namespace kr::test
