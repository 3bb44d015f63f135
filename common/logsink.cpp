#include "common/logsink.h"

#include <atomic>

#include "common/log.h"

namespace kr {
namespace {

std::atomic<LogSinkFn> g_sink{nullptr};

}  // namespace

void setLogSink(LogSinkFn sink) { g_sink.store(sink); }

void writeLog(const QString& line) {
    if (LogSinkFn sink = g_sink.load()) sink(line);
    else krLog(line);
}

}  // namespace kr
