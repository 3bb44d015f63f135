// The 64-bit document identifier of the index: a CRC-64 of the UTF-8 bytes of the document's full path
// (Windows form, "C:\dir\a.txt"). Polynomial 0x42F0E1EBA9EA3693, most significant bit first, no reflection,
// initial value all ones, no final XOR; the empty path has identifier 0. The 64 bits are stored unchanged as a
// signed integer (files.crc, files_dic.docid).
#pragma once

#include <QtGlobal>

class QByteArray;
class QString;

namespace kr {

// The document identifier as every part of the system holds it: the 64 bits of the CRC-64 of the path, read as the
// signed integer the databases store (files.crc, the row id, files_dic.docid). 0 for the empty path.
using DocId = qint64;

inline constexpr quint64 kCrc64Poly = 0x42F0E1EBA9EA3693ULL;
inline constexpr quint64 kCrc64Init = 0xFFFFFFFFFFFFFFFFULL;

// Builds the 256-entry table once per process; later calls return at once. Thread-safe.
void crc64InitTable();
// Updates the register over `size` bytes. REQUIRES: crc64InitTable() has been called.
quint64 crc64Update(quint64 crc, const void* data, qsizetype size);

// The document identifier of a path: 0 when the path gives no UTF-8 bytes, else the CRC-64 above. Every caller
// computes identifiers through these two. Thread-safe.
DocId documentId(const QString& path);
DocId documentIdUtf8(const QByteArray& utf8Path);

}  // namespace kr
