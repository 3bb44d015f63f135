#include "support/logcapture.h"

#include "common/logsink.h"

#include <mutex>

namespace kr::test {

namespace {

std::mutex g_lock;
QStringList g_lines;  // guarded by g_lock

void collect(const QString& line) {
    std::lock_guard lk(g_lock);
    g_lines << line;
}

}  // namespace

void captureLogLines() { kr::setLogSink(&collect); }

QStringList capturedLogLines() {
    std::lock_guard lk(g_lock);
    // Element by element: a shared copy of the list would be detached by the logging threads in a way the race
    // checker cannot follow.
    QStringList copy;
    copy.reserve(g_lines.size());
    for (const QString& line : g_lines) copy << line;
    return copy;
}

QStringList takeCapturedLogLines() {
    std::lock_guard lk(g_lock);
    QStringList lines;
    lines.swap(g_lines);
    return lines;
}

}  // namespace kr::test
