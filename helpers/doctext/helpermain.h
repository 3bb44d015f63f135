// KRDHelper2, the document text helper: started once per document by the program that wants its text, it turns the
// document into UTF-8 text with one of two engines and leaves the text in the shared-memory block the caller made.
//
// Command line: exactly two arguments, the block's name ("KRSM<n>-<pid>-<counter>", see common/documents/docfile.h) and
// the document's path in Windows form ("C:\docs\report.pdf"), mapped to a native path through the drive table (the
// caller passes its own as KR_DRIVES). A path ending in ".pdf" (any case) is read by the IFilter engine first and by
// the Outside In engine only when that gives no text; every other document the other way round. Only an empty text
// makes an engine hand over to the other; whether it reports success does not matter.
//
// The block (opened, never created, mapped at its whole size): the text is written at offset 4, then its byte count
// n, a little-endian int32, at offset 0; n = min(text bytes, block size - 4), so a text longer than the block is cut
// at that byte (possibly inside a UTF-8 sequence). Bytes after 4 + n are left as they were.
//
// Exit code 0: the block was written (n may be 0 when neither engine gave text). Exit code 1: not two arguments, the
// block is missing or smaller than 4 bytes, or an exception (the block is then not written). There is no crash
// handler: a damaged document that crashes a library ends the helper by its signal and leaves no report.
#pragma once

#include <QByteArray>
#include <QString>

namespace platform {
class CSharedMemory;
}

int helperMain(int argc, char** argv);

// The IFilter text as UTF-8; when that is empty, the Outside In text instead.
QByteArray extractIFilterFirst(const QString& path);
// The Outside In text as UTF-8; when that is empty, the IFilter text instead.
QByteArray extractOutsideInFirst(const QString& path);

// Writes `text` into the mapped block as described above (text first, count last). The block must be at least 4
// bytes. Returns n.
qint64 writeHandOff(platform::CSharedMemory& block, const QByteArray& text);
