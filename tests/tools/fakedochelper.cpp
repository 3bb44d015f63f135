// Stands in for the document text helpers in tests. Installed (as a symlink) under a helper's name in a test
// application folder, it reads what to do from "<its name>.mode" beside it and appends one line per run to
// "runs.log" there: "<name> <block name> <path> <block size> <OIT_DATA_PATH or ->".
// The mode file's first line is "<mode> [number]", the rest of the file is the payload:
//   text [ms]  wait ms (default 0), then leave the payload as text     repeat n  leave the payload n times
//   path       leave the document path as text                          zero      write a count of 0
//   oversize   write a count larger than the block allows              none      write nothing
//   hang       leave the payload as text, then never end               crash     abort without writing
//   meet n     leave a marker in "meet/" beside it, wait until n markers are there (helpers running at the same
//              time), then leave "met"; "alone" when they do not come within 60 s
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QtEndian>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/sharedmemory.h"

namespace {

void leave(platform::CSharedMemory& block, const QByteArray& text) {
    const qint64 room = qint64(block.size()) - 4;
    const qint32 n = qint32(std::min<qint64>(text.size(), room));
    std::memcpy(static_cast<char*>(block.data()) + 4, text.constData(), size_t(n));
    const qint32 le = qToLittleEndian(n);
    std::memcpy(block.data(), &le, sizeof le);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const QFileInfo self(QString::fromLocal8Bit(argv[0]));
    const QString dir = self.absolutePath();
    const QString blockName = QString::fromLocal8Bit(argv[1]);
    const QByteArray path = argv[2];

    platform::CSharedMemory block;
    const bool opened = block.open(blockName, 0, platform::CSharedMemory::Mode::OpenOnly);

    QFile log(dir + "/runs.log");
    if (log.open(QIODevice::Append)) {
        const QByteArray oit = qgetenv("OIT_DATA_PATH");
        log.write(self.fileName().toUtf8() + ' ' + argv[1] + ' ' + path + ' ' +
                  QByteArray::number(qulonglong(opened ? block.size() : 0)) + ' ' + (oit.isEmpty() ? "-" : oit) +
                  '\n');
        log.close();
    }
    if (!opened) return 3;

    QFile control(dir + "/" + self.fileName() + ".mode");
    QByteArray order = control.open(QIODevice::ReadOnly) ? control.readAll() : QByteArray("none");
    const qsizetype eol = order.indexOf('\n');
    const QList<QByteArray> words = order.left(eol < 0 ? order.size() : eol).split(' ');
    const QByteArray payload = eol < 0 ? QByteArray() : order.mid(eol + 1);
    const QByteArray mode = words.value(0);
    const long number = words.size() > 1 ? words[1].toLong() : 0;

    if (mode == "text") {
        std::this_thread::sleep_for(std::chrono::milliseconds(number));
        leave(block, payload);
    } else if (mode == "repeat") {
        leave(block, payload.repeated(number));
    } else if (mode == "path") {
        leave(block, path);
    } else if (mode == "zero") {
        std::memset(block.data(), 0, 4);
    } else if (mode == "oversize") {
        leave(block, payload);
        const qint32 le = qToLittleEndian(qint32(block.size() - 3));
        std::memcpy(block.data(), &le, sizeof le);
    } else if (mode == "hang") {
        leave(block, payload);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (mode == "meet") {
        const QString markers = dir + "/meet";
        QDir().mkpath(markers);
        QFile mine(QStringLiteral("%1/%2").arg(markers).arg(QCoreApplication::applicationPid()));
        (void)mine.open(QIODevice::WriteOnly);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool met = false;
        while (!(met = QDir(markers).entryList(QDir::Files).size() >= number) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        leave(block, met ? "met" : "alone");
    } else if (mode == "crash") {
        std::abort();
    }
    return 0;
}
