// Where the shared utilities of common/ send their log lines: the program's log database (krLog, common/log.h)
// unless a sink is installed in its place (tests capture lines this way). Lines are plain English text.
#pragma once

#include <QString>

namespace kr {

using LogSinkFn = void (*)(const QString& line);

// Installs the sink (nullptr: back to the log database). Thread-safe; a line being written meanwhile may still
// reach the previous sink, which must therefore stay callable for the life of the process.
void setLogSink(LogSinkFn sink);

// Writes one line to the current sink. Thread-safe.
void writeLog(const QString& line);

}  // namespace kr
