/*
 * Holds two atomic function pointers. writeLog uses the installed sink, else the default one, and
 * drops the line when neither is set.
 */
#include "common/logsink.h"

#include <atomic>

namespace kr {
namespace {

std::atomic<LogSinkFn> g_sink{nullptr};
std::atomic<LogSinkFn> g_defaultSink{nullptr};

}  // namespace

void setLogSink(LogSinkFn sink) { g_sink.store(sink); }

void setDefaultLogSink(LogSinkFn sink) { g_defaultSink.store(sink); }

void writeLog(const QString& line) {
    if (LogSinkFn sink = g_sink.load()) sink(line);
    else if (LogSinkFn sink = g_defaultSink.load()) sink(line);
}

}  // namespace kr
