/*
 * Computes CRC-64 document identifiers. A table is built once per process and then drives a
 * byte-at-a-time update, most significant bit first. documentIdUtf8 builds the table before each
 * hash, so callers need not call crc64InitTable themselves.
 */
#include "common/db/crc64.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <mutex>

namespace {

std::array<quint64, 256> g_table;
std::once_flag g_tableOnce;

void buildTable() {
    for (quint64 i = 0; i < 256; ++i) {
        quint64 r = i << 56;
        // Shifts the register left eight times, XORing in the polynomial whenever a 1 leaves bit
        // 63.
        for (int bit = 0; bit < 8; ++bit) r = (r & (quint64(1) << 63)) ? (r << 1) ^ kr::kCrc64Poly : (r << 1);
        g_table[i] = r;
    }
}

}  // namespace

namespace kr {

void crc64InitTable() { std::call_once(g_tableOnce, buildTable); }

quint64 crc64Update(quint64 crc, const void* data, qsizetype size) {
    const auto* p = static_cast<const unsigned char*>(data);
    // The register's top byte XOR the input byte selects the entry that stands for all eight
    // shifts at once.
    for (qsizetype i = 0; i < size; ++i) crc = g_table[(crc >> 56) ^ p[i]] ^ (crc << 8);
    return crc;
}

DocId documentIdUtf8(const QByteArray& utf8Path) {
    if (utf8Path.isEmpty()) return 0;
    crc64InitTable();
    return DocId(crc64Update(kCrc64Init, utf8Path.constData(), utf8Path.size()));
}

DocId documentId(const QString& path) { return documentIdUtf8(path.toUtf8()); }

}  // namespace kr
