/*
 * Classifies a byte buffer as binary or as text in some encoding, and decodes text files block by
 * block. detectTextEncoding checks byte-order marks, then utf8Test, then looksLikeUtf16 with
 * newlineTest, then zero-byte shares. codecForData maps those codes onto Qt encodings and adds the
 * UTF-32 marks. CTextDecoder either takes a QStringDecoder from codecForData or, for 8-bit text,
 * an ICU converter named through usableLegacyCodePage, whose isLegacyCodePage check opens the
 * converter and decodes ASCII through it. While UTF-8 is only assumed, decode tracks validity
 * across blocks, so the caller can ask notUtf8 and restart from the file's first byte after
 * restartAsLegacy.
 */
#include "common/documents/textencoding.h"

#include <unicode/ucnv.h>

#include <QMutex>
#include <QStringDecoder>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/logsink.h"

namespace {

using uchar8 = unsigned char;

// The strict UTF-8 test: kEncodingAscii, kEncodingUtf8, or -1 when undecided.
int utf8Test(const uchar8* p, qsizetype n) {
    // Empty data counts as ASCII, so an empty head is never taken as binary.
    if (n == 0) return kEncodingAscii;
    bool multiByte = false;
    qsizetype i = 0;
    while (i < n) {
        const uchar8 b = p[i];
        // A zero byte leaves the test undecided, so UTF-16 and binary data fall through to the
        // later checks.
        if (b == 0) return -1;
        if (b < 0x80) {
            ++i;
            continue;
        }
        // C0, C1 and F5-FF never start a sequence, and a stray continuation byte 80-BF also lands
        // in the final else and ends the test undecided.
        int follow = 0;
        if (b >= 0xC2 && b <= 0xDF) follow = 1;
        else if (b >= 0xE0 && b <= 0xEF) follow = 2;
        else if (b >= 0xF0 && b <= 0xF4) follow = 3;
        else return -1;
        multiByte = true;
        for (int k = 1; k <= follow; ++k) {
            // The head is only a prefix of the file: with E2 82 as the last two bytes, i + 2
            // reaches n and the result is UTF-8.
            if (i + k >= n) return kEncodingUtf8;  // cut off by the end of what was read
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return -1;
        }
        i += follow + 1;
    }
    return multiByte ? kEncodingUtf8 : kEncodingAscii;
}

// UTF-16 line ends: kEncodingUtf16Le, kEncodingUtf16Be, or -1 when undecided.
int newlineTest(const uchar8* p, qsizetype n) {
    // Only aligned pairs are counted, and an odd last byte is ignored. Example: 41 00 0D 00 0A 00
    // gives le = 2 and be = 0, so little-endian.
    qsizetype le = 0, be = 0;
    for (qsizetype k = 0; k + 1 < n; k += 2) {
        if ((p[k] == 0x0A || p[k] == 0x0D) && p[k + 1] == 0) ++le;
        else if (p[k] == 0 && (p[k + 1] == 0x0A || p[k + 1] == 0x0D)) ++be;
        // Line ends in both byte orders contradict each other, so the test gives up at once.
        if (le && be) return -1;
    }
    if (le) return kEncodingUtf16Le;
    if (be) return kEncodingUtf16Be;
    return -1;
}

}  // namespace

// Example: "AB" as little-endian, 41 00 42 00, gives evenSteps = 1 and oddSteps = 0; since 0 * 3 <
// 1, the result is true.
bool looksLikeUtf16(const char* data, qsizetype length) {
    // Odd lengths are refused outright, so a head cut at an odd byte never passes.
    if (length < 2 || length % 2 != 0) return false;
    const auto* p = reinterpret_cast<const uchar8*>(data);
    // Sum of the changes from one unit to the next, of the even-offset and of the odd-offset bytes.
    long long evenSteps = 0, oddSteps = 0;
    for (qsizetype k = 0; k + 1 < length; k += 2) {
        // A unit of two zero bytes makes the data not UTF-16, whatever the statistics would say.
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
    // Marks are checked first. FF FE is reported here as UTF-16LE even when it starts a UTF-32LE
    // mark; only codecForData tells the two apart.
    if (length >= 2 && p[0] == 0xFF && p[1] == 0xFE) return kEncodingUtf16LeBom;
    if (length >= 2 && p[0] == 0xFE && p[1] == 0xFF) return kEncodingUtf16BeBom;
    if (length >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return kEncodingUtf8Bom;

    // utf8Test returns -1 when undecided, so any non-negative code is final.
    const int utf8 = utf8Test(p, length);
    if (utf8 >= 0) return utf8;

    // newlineTest is asked only when the byte statistics already agree. UTF-16 without line ends
    // falls through to the zero-share test.
    if (length >= 2 && looksLikeUtf16(data, length)) {
        const int byNewline = newlineTest(p, length);
        if (byNewline >= 0) return byNewline;
    }

    qsizetype evenZeros = 0, oddZeros = 0;
    for (qsizetype i = 0; i < length; ++i)
        if (p[i] == 0) (i % 2 == 0 ? evenZeros : oddZeros)++;
    // Each share is taken over one half, since each offset class holds length / 2 bytes. Example:
    // 100 bytes with 40 zeros at odd offsets give oddShare 0.8 and evenShare 0; with the defaults,
    // 0.8 > 0.70 and 0 < 0.10, so little-endian.
    const double evenShare = 2.0 * double(evenZeros) / double(length);
    const double oddShare = 2.0 * double(oddZeros) / double(length);
    if (evenShare < params.unexpectedZeroShare && oddShare > params.expectedZeroShare) return kEncodingUtf16Le;
    if (oddShare < params.unexpectedZeroShare && evenShare > params.expectedZeroShare) return kEncodingUtf16Be;

    // With zeroByteMeansBinary false, data holding zeros but no UTF-16 evidence is still read as
    // 8-bit text.
    if (params.zeroByteMeansBinary && evenZeros + oddZeros > 0) return kEncodingNone;
    return kEncodingLocal;
}

QStringConverter::Encoding codecForData(const QByteArray& head) {
    const auto* p = reinterpret_cast<const uchar8*>(head.constData());
    const qsizetype n = head.size();
    // The UTF-32 marks come before the UTF-16 ones because FF FE 00 00 also begins with the
    // UTF-16LE mark FF FE.
    if (n > 3 && p[0] == 0x00 && p[1] == 0x00 && p[2] == 0xFE && p[3] == 0xFF) return QStringConverter::Utf32BE;
    if (n > 3 && p[0] == 0xFF && p[1] == 0xFE && p[2] == 0x00 && p[3] == 0x00) return QStringConverter::Utf32LE;
    if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) return QStringConverter::Utf16BE;
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) return QStringConverter::Utf16LE;
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return QStringConverter::Utf8;
    // This uses the default parameters. kEncodingAscii, kEncodingLocal and kEncodingNone all fall
    // to System, which CTextDecoder replaces with its own choice.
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
        // A character that fails the category test still passes when it is above 255, one of 0-3,
        // tab to carriage return, or DEL. The remaining controls 4-8, 14-31 and 128-159 stop the
        // scan.
        if (code > 255 || code <= 3 || (code >= 9 && code <= 13) || code == 127) continue;
        break;
    }
    if (i == n) return true;
    // A stray control near the end is tolerated. For n = 10, stopping at i = 7 leaves 3 < 5 and
    // gives true; stopping at i = 5 leaves 5 and gives false.
    return n > 5 && n - i < 5;
}

// ---- legacy code page ----------------------------------------------------------------------------------------

namespace {

QMutex g_legacyLock;
// Only the last name is kept, so a setting that is read again and again with the same unknown name
// is logged once.
QByteArray g_loggedUnknown;   // the last unknown name logged; guarded by g_legacyLock

// True for a converter ICU knows that is a code page of single or multiple bytes keeping ASCII as it is, the
// kind 8-bit text files are written in. UTF-16 or UTF-32 (whose text is recognised before), stateful encodings
// (ISO-2022, UTF-7) and EBCDIC would read every such file as garbage.
bool isLegacyCodePage(const QByteArray& name) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name.constData(), &status);
    if (!converter || U_FAILURE(status)) {
        if (converter) ucnv_close(converter);
        return false;
    }
    bool usable = false;
    switch (ucnv_getType(converter)) {
    case UCNV_SBCS:
    case UCNV_DBCS:
    case UCNV_MBCS:
    case UCNV_LATIN_1:
    case UCNV_US_ASCII:
        usable = true;
        break;
    default:
        break;
    }
    if (usable) {
        // Every printable ASCII byte, tab and line ends must read as themselves.
        char ascii[128];
        int n = 0;
        for (char c : {'\t', '\n', '\r'}) ascii[n++] = c;
        for (int c = 0x20; c < 0x7F; ++c) ascii[n++] = char(c);
        UChar decoded[256];
        // The probe is 3 + 95 = 98 bytes. A converter that turns any of them into a different
        // unit, or into more or fewer units, fails the length or the per-unit comparison.
        const int32_t length = ucnv_toUChars(converter, decoded, 256, ascii, n, &status);
        usable = U_SUCCESS(status) && length == n;
        for (int i = 0; usable && i < n; ++i) usable = decoded[i] == UChar(uchar(ascii[i]));
    }
    ucnv_close(converter);
    return usable;
}

}  // namespace

QByteArray usableLegacyCodePage(const QByteArray& name) {
    // An empty name asks for the default and is not logged.
    if (name.isEmpty()) return kDefaultLegacyCodePage;
    if (isLegacyCodePage(name)) return name;
    // The lock covers only the log bookkeeping; the ICU test above runs without it.
    QMutexLocker lock(&g_legacyLock);
    if (g_loggedUnknown != name) {
        g_loggedUnknown = name;
        kr::writeLog(QStringLiteral("Legacy code page \"%1\" is unknown; 8-bit text is read as %2.")
                         .arg(QString::fromLatin1(name), QLatin1String(kDefaultLegacyCodePage)));
    }
    return kDefaultLegacyCodePage;
}

// ---- CTextDecoder -----------------------------------------------------------------------------------------------

struct CTextDecoder::Impl {
    QByteArray legacyName;             // as the caller gave it
    // When set, the Qt decoder is in use and takes precedence over legacy in decode.
    std::optional<QStringDecoder> qt;  // UTF-8, -16, -32
    bool utf8WithoutMark = false;
    bool invalidUtf8 = false;          // utf8WithoutMark only: a byte that is not UTF-8 was seen
    // Kept between decode calls, so a sequence split across two blocks is checked on both sides.
    int continuations = 0;             // continuation bytes the current UTF-8 sequence still needs
    UConverter* legacy = nullptr;      // 8-bit text
    // Reused output buffer of the legacy path, resized to each block.
    std::vector<UChar> buffer;

    ~Impl() {
        if (legacy) ucnv_close(legacy);
    }
    // Clearing qt switches decode to the ICU path. When the checked name fails to open, the
    // default code page is opened instead.
    void openLegacy() {
        qt.reset();
        UErrorCode status = U_ZERO_ERROR;
        legacy = ucnv_open(usableLegacyCodePage(legacyName).constData(), &status);
        if (U_FAILURE(status)) {
            if (legacy) ucnv_close(legacy);
            status = U_ZERO_ERROR;
            legacy = ucnv_open(kDefaultLegacyCodePage, &status);
        }
    }
};

CTextDecoder::CTextDecoder(const QByteArray& head, const QByteArray& legacyCodePage)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->legacyName = legacyCodePage;
    const QStringConverter::Encoding encoding = codecForData(head);
    if (encoding != QStringConverter::System) {
        m_impl->qt.emplace(encoding);
        // Only unmarked UTF-8 is watched later by checkUtf8; marked UTF-8 and UTF-16/32 are
        // trusted as detected.
        m_impl->utf8WithoutMark = encoding == QStringConverter::Utf8 && !head.startsWith("\xEF\xBB\xBF");
    } else if (detectTextEncoding(head.constData(), head.size()) == kEncodingAscii) {
        // Plain ASCII so far: UTF-8 unless a later byte says otherwise.
        m_impl->qt.emplace(QStringConverter::Utf8);
        m_impl->utf8WithoutMark = true;
    } else {
        // Heads judged local or binary go straight to the legacy code page.
        m_impl->openLegacy();
    }
}

CTextDecoder::~CTextDecoder() = default;

// The strict test of utf8Test over a stream of blocks (zero bytes are text here).
static void checkUtf8(const uchar8* p, qsizetype n, int& continuations, bool& invalid) {
    // Unlike in utf8Test, a zero byte passes here, and once invalid is set the loop condition
    // skips all later bytes. Example: a block ending in C3 leaves continuations = 1, and an A9 at
    // the start of the next block completes it.
    for (qsizetype i = 0; i < n && !invalid; ++i) {
        const uchar8 b = p[i];
        if (continuations > 0) {
            if (b < 0x80 || b > 0xBF) invalid = true;
            --continuations;
        } else if (b >= 0x80) {
            if (b >= 0xC2 && b <= 0xDF) continuations = 1;
            else if (b >= 0xE0 && b <= 0xEF) continuations = 2;
            else if (b >= 0xF0 && b <= 0xF4) continuations = 3;
            else invalid = true;
        }
    }
}

QString CTextDecoder::decode(QByteArrayView bytes) {
    if (m_impl->qt) {
        // The check runs on every block before Qt decodes it, so notUtf8 already covers this
        // block.
        if (m_impl->utf8WithoutMark)
            checkUtf8(reinterpret_cast<const uchar8*>(bytes.data()), bytes.size(), m_impl->continuations,
                      m_impl->invalidUtf8);
        return m_impl->qt->decode(bytes);
    }
    if (!m_impl->legacy || bytes.isEmpty()) return {};
    QString text;
    std::vector<UChar>& out = m_impl->buffer;
    // The 16 extra units leave room for a character held back from the previous block.
    out.resize(size_t(bytes.size()) + 16);
    const char* source = bytes.data();
    const char* const end = bytes.data() + bytes.size();
    for (;;) {
        UChar* target = out.data();
        UErrorCode status = U_ZERO_ERROR;
        // With flush false, an incomplete multi-byte character stays in the converter for the next
        // block or for finish. On U_BUFFER_OVERFLOW_ERROR, source has advanced past what was
        // converted, and the loop converts the rest into the emptied buffer.
        ucnv_toUnicode(m_impl->legacy, &target, out.data() + out.size(), &source, end, nullptr, false, &status);
        text.append(reinterpret_cast<const QChar*>(out.data()), qsizetype(target - out.data()));
        if (status != U_BUFFER_OVERFLOW_ERROR) break;
    }
    return text;
}

QString CTextDecoder::finish() {
    if (m_impl->qt) {
        // A sequence still open at the end of the file makes the text not UTF-8.
        if (m_impl->utf8WithoutMark && m_impl->continuations > 0) m_impl->invalidUtf8 = true;
        return {};
    }
    if (!m_impl->legacy) return {};
    UChar out[64];
    UChar* target = out;
    const char* source = nullptr;
    UErrorCode status = U_ZERO_ERROR;
    // An empty source with flush true emits whatever the converter still holds from the last
    // block.
    ucnv_toUnicode(m_impl->legacy, &target, out + 64, &source, source, nullptr, true, &status);
    return QString(reinterpret_cast<const QChar*>(out), qsizetype(target - out));
}

bool CTextDecoder::notUtf8() const {
    // An error reported by Qt's decoder also counts, covering bytes that the lead and continuation
    // ranges alone allow but Qt rejects.
    return m_impl->utf8WithoutMark && (m_impl->invalidUtf8 || (m_impl->qt && m_impl->qt->hasError()));
}

// The flags are cleared so notUtf8 is false for the new pass, and openLegacy drops the Qt decoder.
// Text already returned keeps its old decoding, so the caller must feed the file again from its
// first byte.
void CTextDecoder::restartAsLegacy() {
    if (m_impl->legacy) ucnv_close(m_impl->legacy);
    m_impl->legacy = nullptr;
    m_impl->utf8WithoutMark = false;
    m_impl->invalidUtf8 = false;
    m_impl->continuations = 0;
    m_impl->openLegacy();
}

bool CTextDecoder::isLegacy() const { return m_impl->legacy != nullptr; }
