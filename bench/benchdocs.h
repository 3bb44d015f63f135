// Plain-text documents for the pipeline benchmarks: generated into a folder, or collected from one (the corpus).
#pragma once

#include "platform/paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QString>

#include <vector>

namespace kr::bench {

struct Doc {
    QString native;
    QString windows;  // as the drive table maps `native`
    qint64 mtime = 0;
    qint64 bytes = 0;
};

// `files` text files of about `size` bytes of numbered words (500 a subfolder), the same for every run.
inline void generateTextFiles(const QString& dir, int files, int size) {
    static const char* words[] = {"index", "search", "document", "drive", "service", "queue", "thread", "writer",
                                  "extract", "commit", "folder", "window", "result", "snippet", "token", "word"};
    QRandomGenerator rng(42);
    for (int i = 0; i < files; ++i) {
        QByteArray text;
        text.reserve(size + 16);
        while (text.size() < size) {
            text += words[rng.bounded(16)];
            text += QByteArray::number(rng.bounded(5000));
            text += (rng.bounded(12) == 0) ? '\n' : ' ';
        }
        const QString sub = QStringLiteral("%1/g%2").arg(dir, QString::number(i / 500));
        QDir().mkpath(sub);
        QFile f(QStringLiteral("%1/f%2.txt").arg(sub, QString::number(i)));
        if (f.open(QIODevice::WriteOnly)) f.write(text);
    }
}

// Every regular file below `dir` that the drive table can name.
inline std::vector<Doc> collectDocuments(const QString& dir) {
    std::vector<Doc> docs;
    for (QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        it.next();
        const QFileInfo& info = it.fileInfo();
        const QString windows = platform::toWindowsPath(info.absoluteFilePath());
        if (windows.isEmpty()) continue;
        docs.push_back({info.absoluteFilePath(), windows, info.lastModified().toSecsSinceEpoch(), info.size()});
    }
    return docs;
}

// ---- figures of the running process ----

// Bytes the process has written through write calls so far (Linux: wchar of /proc/self/io): the WAL frames and
// the checkpoints' copies, a measure of the database work that does not depend on the machine's load.
inline qint64 writtenBytes() {
    QFile f(QStringLiteral("/proc/self/io"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("wchar:")) return line.mid(6).trimmed().toLongLong();
    return 0;
}

// Starts the peak-memory figure over from the current resident size (Linux: writing 5 to clear_refs).
inline void resetPeakRss() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly)) f.write("5");
}

// A figure in KiB of /proc/<process>/status ("VmRSS:", "VmHWM:", ...); `process` is "self" or a process id.
inline qint64 statusKiB(const QString& process, const QByteArray& field) {
    QFile f(QStringLiteral("/proc/%1/status").arg(process));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

inline qint64 peakRssKiB() { return statusKiB(QStringLiteral("self"), "VmHWM:"); }

}  // namespace kr::bench
