// Where the shared utilities of common/ send their log lines until, and after, the program's log database is open.
//
// A program's log database installs itself as the sink; before that (and in tests) lines go to the standard error
// stream through Qt's message handler. Lines are plain English text, written as they are.
#pragma once

#include <QString>

namespace kr {

using LogSinkFn = void (*)(const QString& line);

// Installs the sink (nullptr: back to the default). Thread-safe; a line being written meanwhile may still reach
// the previous sink, which must therefore stay callable for the life of the process.
void setLogSink(LogSinkFn sink);

// Writes one line to the current sink. Thread-safe.
void writeLog(const QString& line);

}  // namespace kr
