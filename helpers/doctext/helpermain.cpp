/*
 * Runs one hand-off: apply the limits, open the caller's existing block, register the filters,
 * extract with the engine order chosen by the extension, and write the text with its count last.
 * The limits come first, so every later step already runs under them.
 */
#include "helpers/doctext/helpermain.h"

#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <limits>

#include "helpers/doctext/helperlimits.h"
#include "helpers/doctext/ifilterengine.h"
#include "helpers/doctext/oitengine.h"
#include "helpers/doctext/pdffilter.h"
#include "platform/sharedmemory.h"

QByteArray extractIFilterFirst(const QString& path) {
    QString text;
    extractWithIFilter(path, text);
    if (text.isEmpty()) extractWithOutsideIn(path, text);
    return text.toUtf8();
}

QByteArray extractOutsideInFirst(const QString& path) {
    QString text;
    extractWithOutsideIn(path, text);
    if (text.isEmpty()) extractWithIFilter(path, text);
    return text.toUtf8();
}

qint64 writeHandOff(platform::CSharedMemory& block, const QByteArray& text) {
    const qint64 room = qint64(block.size()) - 4;
    // With a 10-byte text and an 8-byte block, room is 4 and n is 4. A block of exactly 4 bytes
    // gives n = 0.
    const qint64 n = std::clamp<qint64>(std::min<qint64>(text.size(), room), 0, std::numeric_limits<qint32>::max());
    char* data = static_cast<char*>(block.data());
    std::memcpy(data + 4, text.constData(), std::size_t(n));
    // The count goes last, so that a reader never sees a count before its text.
    const qint32 count = qToLittleEndian(qint32(n));
    std::memcpy(data, &count, sizeof count);
    return n;
}

int helperMain(int argc, char** argv) {
    if (argc != 3) return 1;
    try {
        applyHelperLimits();
        platform::CSharedMemory block;
        if (!block.open(QString::fromLocal8Bit(argv[1]), 0, platform::CSharedMemory::Mode::OpenOnly) ||
            block.size() < 4)
            return 1;
        // The filters are registered only after the block is known to be usable.
        registerDocumentFilters();
        const QString path = QString::fromUtf8(argv[2]);
        const QByteArray text = path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive) ? extractIFilterFirst(path)
                                                                                          : extractOutsideInFirst(path);
        writeHandOff(block, text);
        block.close();
        return 0;
    } catch (...) {
        return 1;
    }
}
