// Telling text from binary data and choosing the encoding of a text file from its first bytes.
//
// The indexer and the search window read any file that is not a known document type as plain text. Whether a
// file is text, and how it is encoded, is decided from its first bytes only (a byte-order mark, a strict UTF-8
// test, UTF-16 evidence from line ends and zero bytes), then the decoded text is checked for control characters
// that do not occur in text. All functions here are pure and thread-safe.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringConverter>
#include <memory>

// Results of detectTextEncoding.
enum TextEncodingCode : int {
    kEncodingNone = 0,         // binary
    kEncodingLocal = 1,        // 8-bit text in the local code page
    kEncodingAscii = 2,
    kEncodingUtf8Bom = 3,
    kEncodingUtf8 = 4,
    kEncodingUtf16LeBom = 5,
    kEncodingUtf16Le = 6,
    kEncodingUtf16BeBom = 7,
    kEncodingUtf16Be = 8,
};

// Parameters of the detection as the system uses them.
struct TextDetectParams {
    bool zeroByteMeansBinary = true;  // a zero byte without UTF-16 evidence makes the data binary
    double expectedZeroShare = 0.70;  // share of zero bytes in the half of UTF-16 data that carries them
    double unexpectedZeroShare = 0.10;  // share of zero bytes allowed in the other half
};

// Classifies `length` bytes at `data`, checking in this order (the first that decides wins):
//  1. byte-order marks FF FE (5), FE FF (7), EF BB BF (3);
//  2. a strict UTF-8 test (no zero byte, lead bytes C2-DF/E0-EF/F0-F4 with 1/2/3 continuation bytes 80-BF; a
//     sequence cut off by the end of the data counts): 2 when only ASCII was seen, 4 with any multi-byte sequence;
//     empty data gives 2;
//  3. when looksLikeUtf16 agrees, UTF-16 line ends: pairs (0A|0D, 00) give 6, pairs (00, 0A|0D) give 8, both kinds
//     leave it undecided;
//  4. zero-byte shares of the even and odd offsets: 6 when zeros sit in the odd half, 8 in the even half;
//  5. any zero byte gives 0 (binary), else 1 (local code page).
int detectTextEncoding(const char* data, qsizetype length, const TextDetectParams& params = {});

// The code page 8-bit text files are read in is the ICU name of a single- or multi-byte code page that keeps ASCII,
// "windows-1252" by default; the caller says which (the documents take the setting "LegacyCodePage",
// common/documents/docfile.h). usableLegacyCodePage gives `name` when it is such a code page, else the default: an
// empty name silently, a name ICU does not know or one of another kind of encoding (UTF-16, EBCDIC, ISO-2022) logged
// once as unknown. Thread-safe.
inline constexpr char kDefaultLegacyCodePage[] = "windows-1252";
QByteArray usableLegacyCodePage(const QByteArray& name);

// Decodes the bytes of one text file as they are read, block after block (a character cut at a block's end is
// completed by the next block). The encoding is chosen from the file's first bytes, as codecForData does, with one
// difference: 8-bit text (no byte-order mark, neither UTF-8 nor UTF-16) is decoded with the legacy code page rather
// than as the system's (UTF-8 on Linux), in the code page `legacyCodePage` as usableLegacyCodePage makes it. Text taken as UTF-8 without a mark that turns out not to be UTF-8 further
// on is reported by notUtf8(); the caller then decodes the whole file again after restartAsLegacy(). A byte-order
// mark is not part of the text. One object per file; not thread-safe.
class CTextDecoder {
public:
    explicit CTextDecoder(const QByteArray& head, const QByteArray& legacyCodePage = {});
    ~CTextDecoder();
    CTextDecoder(const CTextDecoder&) = delete;
    CTextDecoder& operator=(const CTextDecoder&) = delete;

    // The text of the next bytes of the file.
    QString decode(QByteArrayView bytes);
    // The end of the file: the text of what the last bytes left pending. A UTF-8 sequence cut off by the end of the
    // file counts as not UTF-8 (a short 8-bit text ending in an accented letter looks like one).
    QString finish();
    // True when the bytes were taken as UTF-8 for want of a mark and some were not.
    bool notUtf8() const;
    // Starts over with the legacy code page, for the bytes from the start of the file.
    void restartAsLegacy();
    // True while decoding with the legacy code page.
    bool isLegacy() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Our stand-in for the Windows text-statistics test: true when the data reads as UTF-16 of either byte order.
// Data of odd length or holding a U+0000 unit is not UTF-16; otherwise the high bytes of UTF-16 text vary much
// less from unit to unit than the low bytes do (checked in both byte orders).
bool looksLikeUtf16(const char* data, qsizetype length);

// The encoding for a file whose first bytes are `head` (the system reads 1024): a byte-order mark (UTF-32 only
// when more than 3 bytes are given, then UTF-16, UTF-8) or else detectTextEncoding: UTF-8 for codes 3-4, UTF-16LE
// for 5-6, UTF-16BE for 7-8, and the local code page (QStringConverter::System) for every other code.
QStringConverter::Encoding codecForData(const QByteArray& head);

// True when `text` reads as text: scanning from the start, any character but the controls 4-8, 14-31 and 128-159
// continues the scan (control characters 0-3, 9-13 and 127, unassigned code points and everything above 255 are let
// through). True when the scan reaches the end, or when the text is longer than 5 characters and the scan stopped
// within its last four; false for an empty text and otherwise.
bool isPrintableText(const QString& text);
