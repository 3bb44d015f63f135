// Collects the lines the process writes through its log seam (common/logsink.h), for tests that check them.
#pragma once

#include <QStringList>

namespace kr::test {

// Sends the process's log lines to the collection from now on (the first call installs the sink).
void captureLogLines();

// A copy of the lines collected so far; a list of its own, never shared with the threads that log.
QStringList capturedLogLines();
// The lines collected so far, which are forgotten.
QStringList takeCapturedLogLines();

}  // namespace kr::test
