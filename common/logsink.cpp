#include "common/logsink.h"

#include <QDebug>
#include <atomic>

namespace kr {
namespace {

void writeToStderr(const QString& line) { qInfo().noquote() << line; }

std::atomic<LogSinkFn> g_sink{writeToStderr};

}  // namespace

void setLogSink(LogSinkFn sink) { g_sink.store(sink ? sink : writeToStderr); }

void writeLog(const QString& line) { g_sink.load()(line); }

}  // namespace kr
