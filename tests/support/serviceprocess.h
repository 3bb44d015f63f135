// What the service's tests need once per process: an application object, a config.db of their own in a temporary
// folder, lock files in a runtime folder of their own (so that the config lock of the test is never the one
// another program takes), and the log lines of common/ captured for inspection.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace kr::test {

// Sets all of the above up on the first call; later calls do nothing. Call before any thread is started.
void startServiceTestProcess(const char* programName);

// The log lines written since the last clear. Thread-safe.
QStringList capturedLog();
void clearCapturedLog();

// Called with every new log line, outside the capture's lock (so it may log or block); empty to remove.
void setLogHook(std::function<void(const QString&)> hook);

}  // namespace kr::test
