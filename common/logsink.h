// Where the shared utilities of common/ send their log lines: the program's log database (krLog, common/log.h)
// unless a sink is installed in its place (tests capture lines this way). Lines are plain English text.
// The log database hooks itself in here when a program opens it, so a program that never does (the document text
// helper) links none of it.
#pragma once

#include <QString>

namespace kr {

using LogSinkFn = void (*)(const QString& line);

// Installs the sink (nullptr: back to the log database). Thread-safe; a line being written meanwhile may still
// reach the previous sink, which must therefore stay callable for the life of the process.
void setLogSink(LogSinkFn sink);

// The sink used while none is installed: the process log sets it when it is opened (common/log.h); until then
// lines are dropped, as the log database does before it is opened. Thread-safe.
void setDefaultLogSink(LogSinkFn sink);

// Writes one line to the current sink. Thread-safe.
void writeLog(const QString& line);

}  // namespace kr
