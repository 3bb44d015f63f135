/*
 * Guesses the encoding of a text buffer from its first bytes. detectTextEncoding tries, in order,
 * a byte-order mark, a strict UTF-8 scan, a UTF-16 byte-variation test confirmed by line ends,
 * then the shares of zero bytes at even and odd offsets. It falls back to the local encoding or,
 * when the caller asks, to no text. codecForData maps that verdict to a Qt converter after
 * checking UTF-32 marks itself.
 */
#include "common/textencoding.h"

#include <cstdlib>

namespace {

using uchar8 = unsigned char;

// The strict UTF-8 test: kEncodingAscii, kEncodingUtf8, or -1 when undecided.
int utf8Test(const uchar8* p, qsizetype n) {
    // An empty buffer counts as ASCII; a zero byte anywhere leaves the test undecided, so the
    // UTF-16 checks get their turn.
    if (n == 0) return kEncodingAscii;
    bool multiByte = false;
    qsizetype i = 0;
    while (i < n) {
        const uchar8 b = p[i];
        if (b == 0) return -1;
        if (b < 0x80) {
            ++i;
            continue;
        }
        int follow = 0;
        // Lead bytes C2–DF, E0–EF and F0–F4 announce 1, 2 or 3 continuation bytes; C0, C1, F5–FF
        // and stray continuation bytes leave it undecided.
        if (b >= 0xC2 && b <= 0xDF) follow = 1;
        else if (b >= 0xE0 && b <= 0xEF) follow = 2;
        else if (b >= 0xF0 && b <= 0xF4) follow = 3;
        else return -1;
        multiByte = true;
        for (int k = 1; k <= follow; ++k) {
            if (i + k >= n) return kEncodingUtf8;  // cut off by the end of what was read
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return -1;
        }
        i += follow + 1;
    }
    return multiByte ? kEncodingUtf8 : kEncodingAscii;
}

// UTF-16 line ends: kEncodingUtf16Le, kEncodingUtf16Be, or -1 when undecided.
int newlineTest(const uchar8* p, qsizetype n) {
    qsizetype le = 0, be = 0;
    // Only aligned pairs count: 0D 00 0A 00 (CR LF little-endian) gives le = 2; once both orders
    // have been seen the test gives up.
    for (qsizetype k = 0; k + 1 < n; k += 2) {
        if ((p[k] == 0x0A || p[k] == 0x0D) && p[k + 1] == 0) ++le;
        else if (p[k] == 0 && (p[k + 1] == 0x0A || p[k + 1] == 0x0D)) ++be;
        if (le && be) return -1;
    }
    if (le) return kEncodingUtf16Le;
    if (be) return kEncodingUtf16Be;
    return -1;
}

}  // namespace

bool looksLikeUtf16(const char* data, qsizetype length) {
    if (length < 2 || length % 2 != 0) return false;
    const auto* p = reinterpret_cast<const uchar8*>(data);
    // Sum of the changes from one unit to the next, of the even-offset and of the odd-offset bytes.
    long long evenSteps = 0, oddSteps = 0;
    // An all-zero unit rejects UTF-16. For "Hi" little-endian, 48 00 69 00, the even bytes step by
    // 33 and the odd ones by 0, and 0 * 3 < 33 accepts it.
    for (qsizetype k = 0; k + 1 < length; k += 2) {
        if (p[k] == 0 && p[k + 1] == 0) return false;
        if (k >= 2) {
            evenSteps += std::abs(int(p[k]) - int(p[k - 2]));
            oddSteps += std::abs(int(p[k + 1]) - int(p[k - 1]));
        }
    }
    // Little-endian text keeps its high bytes at odd offsets, big-endian at even ones.
    return oddSteps * 3 < evenSteps || evenSteps * 3 < oddSteps;
}

int detectTextEncoding(const char* data, qsizetype length, const TextDetectParams& params) {
    const auto* p = reinterpret_cast<const uchar8*>(data);
    if (length >= 2 && p[0] == 0xFF && p[1] == 0xFE) return kEncodingUtf16LeBom;
    if (length >= 2 && p[0] == 0xFE && p[1] == 0xFF) return kEncodingUtf16BeBom;
    if (length >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return kEncodingUtf8Bom;

    const int utf8 = utf8Test(p, length);
    if (utf8 >= 0) return utf8;

    // The variation test alone does not decide: without a line end in exactly one byte order it
    // falls through to the zero counts.
    if (length >= 2 && looksLikeUtf16(data, length)) {
        const int byNewline = newlineTest(p, length);
        if (byNewline >= 0) return byNewline;
    }

    qsizetype evenZeros = 0, oddZeros = 0;
    for (qsizetype i = 0; i < length; ++i)
        if (p[i] == 0) (i % 2 == 0 ? evenZeros : oddZeros)++;
    // Each share is the fraction of that offset's bytes that are zero: 100 bytes with 50 zeros at
    // odd offsets give oddShare 1.0.
    const double evenShare = 2.0 * double(evenZeros) / double(length);
    const double oddShare = 2.0 * double(oddZeros) / double(length);
    if (evenShare < params.unexpectedZeroShare && oddShare > params.expectedZeroShare) return kEncodingUtf16Le;
    if (oddShare < params.unexpectedZeroShare && evenShare > params.expectedZeroShare) return kEncodingUtf16Be;

    if (params.zeroByteMeansBinary && evenZeros + oddZeros > 0) return kEncodingNone;
    return kEncodingLocal;
}

QStringConverter::Encoding codecForData(const QByteArray& head) {
    const auto* p = reinterpret_cast<const uchar8*>(head.constData());
    const qsizetype n = head.size();
    // UTF-32 marks go first because FF FE 00 00 also begins with the UTF-16 little-endian mark.
    if (n > 3 && p[0] == 0x00 && p[1] == 0x00 && p[2] == 0xFE && p[3] == 0xFF) return QStringConverter::Utf32BE;
    if (n > 3 && p[0] == 0xFF && p[1] == 0xFE && p[2] == 0x00 && p[3] == 0x00) return QStringConverter::Utf32LE;
    if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) return QStringConverter::Utf16BE;
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) return QStringConverter::Utf16LE;
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return QStringConverter::Utf8;
    switch (detectTextEncoding(head.constData(), n)) {
    case kEncodingUtf8Bom:
    case kEncodingUtf8:
        return QStringConverter::Utf8;
    case kEncodingUtf16LeBom:
    case kEncodingUtf16Le:
        return QStringConverter::Utf16LE;
    case kEncodingUtf16BeBom:
    case kEncodingUtf16Be:
        return QStringConverter::Utf16BE;
    default:
        return QStringConverter::System;
    }
}

bool isPrintableText(const QString& text) {
    const qsizetype n = text.size();
    if (n == 0) return false;
    qsizetype i = 0;
    for (; i < n; ++i) {
        const QChar c = text[i];
        if (c.unicode() >= 0x20 && c.unicode() < 0x7F) continue;  // printable ASCII, the common case
        const auto category = c.category();
        const bool printable = category != QChar::Other_Control && category != QChar::Other_NotAssigned;
        if (printable) continue;
        const ushort code = c.unicode();
        // Controls and unassigned code points still pass above 255 and at 0–3, 9–13 and 127, so
        // the loop stops only at codes 4–8, 14–31 and 128–159.
        if (code > 255 || code <= 3 || (code >= 9 && code <= 13) || code == 127) continue;
        break;
    }
    if (i == n) return true;
    // A stop within the last four characters is forgiven for texts longer than five: with n = 10 a
    // stop at i = 7 leaves 3 and still passes.
    return n > 5 && n - i < 5;
}
