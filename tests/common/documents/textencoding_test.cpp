// Encoding detection, encoding choice and the printable-text test over byte tables.
#include "common/documents/textencoding.h"

#include <gtest/gtest.h>

#include "common/documents/docfile.h"
#include "common/settings/configdb.h"
#include "platform/drivetable.h"
#include "support/logcapture.h"
#include "support/testutil.h"

namespace {

// Builds UTF-16 bytes one code unit at a time from its high and low bytes, so the flag alone sets
// the byte order, whatever the host's order; no mark is added.
QByteArray utf16(const QString& s, bool bigEndian) {
    QByteArray out;
    for (const QChar c : s) {
        const char hi = char(c.unicode() >> 8), lo = char(c.unicode() & 0xFF);
        out += bigEndian ? QByteArray{&hi, 1} + QByteArray{&lo, 1} : QByteArray{&lo, 1} + QByteArray{&hi, 1};
    }
    return out;
}

// Thirty Hangul syllables of one block: the high byte stays, the low byte varies like real text, and neither
// byte is zero or a line-end byte.
QString hangulLine() {
    QString s;
    // 0xAC10 plus a value from 0 to 239 stays within 0xAC10..0xACFF; for example i = 0 gives 11,
    // so 0xAC1B, and i = 1 gives 48, so 0xAC40; the low byte never falls below 0x10, so it is
    // never zero, LF or CR.
    for (int i = 0; i < 30; ++i) s += QChar(char16_t(0xAC10 + (i * 37 + 11) % 240));
    return s;
}

// Built once when the file is loaded and shared by the tests below.
const QString kHangul = hangulLine();

}  // namespace

TEST(TextEncoding, DetectsEncodingFromFirstBytes) {
    struct Row { const char* name; QByteArray bytes; int code; };
    // An incomplete UTF-8 sequence at the end of the bytes still counts as UTF-8; the lead bytes
    // C0 and F5 make the text local 8-bit, as does UTF-16 with no zero bytes and no line ends; any
    // zero byte inside ASCII makes it none.
    const Row rows[] = {
        {"empty", "", kEncodingAscii},
        {"ascii", "AB", kEncodingAscii},
        {"utf-8 two bytes", "\xC3\xA9", kEncodingUtf8},
        {"utf-8 in ascii", "caf\xC3\xA9 au lait", kEncodingUtf8},
        {"utf-8 four bytes", "x\xF0\x9F\x98\x80y", kEncodingUtf8},
        {"utf-8 cut off by the end", "abc\xE2\x82", kEncodingUtf8},
        {"utf-8 bom", "\xEF\xBB\xBFhi", kEncodingUtf8Bom},
        {"utf-16le bom", QByteArray("\xFF\xFE" "A\0", 4), kEncodingUtf16LeBom},
        {"utf-16be bom", QByteArray("\xFE\xFF\0A", 4), kEncodingUtf16BeBom},
        {"latin-1", "caf\xE9 au lait", kEncodingLocal},
        {"overlong lead byte", "\xC0\x80", kEncodingLocal},
        {"lead byte above F4", "\xF5\x80\x80\x80", kEncodingLocal},
        {"zero byte in ascii", QByteArray("AB\0CD", 5), kEncodingNone},
        {"binary", QByteArray("\x00\x01\x02\xFF\x10\x00\x7F\x80\x00\x00\x00\x05", 12), kEncodingNone},
        {"utf-16le ascii, no bom", utf16("Hello world", false), kEncodingUtf16Le},
        {"utf-16be ascii, no bom", utf16("Hello world", true), kEncodingUtf16Be},
        {"utf-16le ascii with crlf", utf16("Hello\r\nworld\r\n", false), kEncodingUtf16Le},
        // Hangul carries no zero bytes: only the line ends tell the byte order.
        {"utf-16le hangul with crlf", utf16(kHangul + "\r\n" + kHangul + "\r\n", false), kEncodingUtf16Le},
        {"utf-16be hangul with crlf", utf16(kHangul + "\r\n" + kHangul + "\r\n", true), kEncodingUtf16Be},
        {"utf-16le hangul, no line ends", utf16(kHangul, false), kEncodingLocal},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Detection takes a pointer and a length, so the bytes are passed without their
        // QByteArray.
        EXPECT_EQ(detectTextEncoding(r.bytes.constData(), r.bytes.size()), r.code);
    }
}

TEST(TextEncoding, StatisticsTellUtf16FromEightBitText) {
    // Both byte orders of the Hangul line pass the statistics, though neither has a zero byte or a
    // line end.
    EXPECT_TRUE(looksLikeUtf16(utf16(kHangul, false).constData(), utf16(kHangul, false).size()));
    EXPECT_TRUE(looksLikeUtf16(utf16(kHangul, true).constData(), utf16(kHangul, true).size()));
    const QByteArray plain = "The quick brown fox jumps over the lazy dog.";
    // Plain ASCII, an odd byte count and a zero code unit each make the statistics fail.
    EXPECT_FALSE(looksLikeUtf16(plain.constData(), plain.size()));
    const QByteArray odd = utf16(kHangul, false) + "x";
    EXPECT_FALSE(looksLikeUtf16(odd.constData(), odd.size()));
    const QByteArray nulUnit = utf16(kHangul, false) + QByteArray(2, '\0');
    EXPECT_FALSE(looksLikeUtf16(nulUnit.constData(), nulUnit.size()));
}

TEST(TextEncoding, ChoosesCodecFromMarksThenDetection) {
    struct Row { const char* name; QByteArray head; QStringConverter::Encoding encoding; };
    // A UTF-32 mark needs all four bytes: with only three, FF FE is taken as the UTF-16LE mark;
    // ASCII and binary data both give the system codec, since this function never reports "no
    // encoding".
    const Row rows[] = {
        {"utf-32be bom", QByteArray("\0\0\xFE\xFF", 4), QStringConverter::Utf32BE},
        {"utf-32le bom", QByteArray("\xFF\xFE\0\0", 4), QStringConverter::Utf32LE},
        {"utf-32le bom needs four bytes", QByteArray("\xFF\xFE\0", 3), QStringConverter::Utf16LE},
        {"utf-16be bom", "\xFE\xFFxy", QStringConverter::Utf16BE},
        {"utf-8 bom", "\xEF\xBB\xBFxy", QStringConverter::Utf8},
        {"utf-8", "\xC3\xA9t\xC3\xA9", QStringConverter::Utf8},
        {"ascii", "plain", QStringConverter::System},
        {"utf-16le, no bom", utf16("Hello", false), QStringConverter::Utf16LE},
        {"utf-16be, no bom", utf16("Hello", true), QStringConverter::Utf16BE},
        {"binary", QByteArray("\x01\0\x02\0\0\0\x07", 7), QStringConverter::System},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // codecForData receives the head bytes as a QByteArray and returns a QStringConverter
        // encoding.
        EXPECT_EQ(codecForData(r.head), r.encoding);
    }
}

TEST(TextEncoding, PrintableTextToleratesOnlyTextControlsAndATrailingStop) {
    struct Row { const char* name; QString text; bool printable; };
    // Controls 1 to 3, tab to carriage return, DEL and NUL are all tolerated; BEL passes only as
    // the last of six characters; code 5 passes four from the end but not five; escape and the C1
    // code 0x85 fail, while the soft hyphen and every character above 255 pass.
    const Row rows[] = {
        {"empty", "", false},
        {"plain", "hello", true},
        {"text controls", QString::fromUtf8("\x01\x02\x03\t\n\x0b\x0c\r\x7f") + QChar(0), true},
        {"bell last of six", QString("abcde") + QChar(7), true},
        {"bell last of five", QString("abcd") + QChar(7), false},
        {"bell at index 1 of six", QString("a") + QChar(7) + "cdef", false},
        {"stop four from the end", QString("abcdefghij") + QChar(5) + "xyz", true},
        {"stop five from the end", QString("abcdefghi") + QChar(5) + "wxyz", false},
        {"escape", QString("ab") + QChar(0x1b) + "cdefgh", false},
        {"c1 control", QString("ab") + QChar(0x85) + "cdefgh", false},
        {"soft hyphen", QString("ab") + QChar(0xAD) + "cdefgh", true},
        {"above 255", QString::fromUtf8("日本語") + QChar(0xFFFF) + QChar(0xE000) + "abc", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(isPrintableText(r.text), r.printable);
    }
}

// The legacy code page comes from the setting LegacyCodePage; a missing name, an unknown one or one that is not an
// ASCII-keeping code page of single or multiple bytes gives windows-1252, and all but the missing one are logged.
TEST(TextEncoding, LegacyCodePageFollowsTheSetting) {
    kr::test::TempDir dir;
    // A configuration database in a temporary directory lets the test write the setting, and log
    // capture starts before the first read.
    kr::openConfigDb(dir.file("config.db"));
    ASSERT_NE(kr::configDb(), nullptr);
    kr::test::captureLogLines();
    // Before the setting is ever written, the default code page is used.
    EXPECT_EQ(legacyCodePage(), kDefaultLegacyCodePage);
    struct Row {
        QString setting;
        QByteArray used;
        bool logged;
    } rows[] = {
        {"ISO-8859-7", "ISO-8859-7", false},
        {" koi8-r ", "koi8-r", false},
        {"Shift_JIS", "Shift_JIS", false},
        {"GB18030", "GB18030", false},
        {"no-such-code-page", kDefaultLegacyCodePage, true},
        {"UTF-16", kDefaultLegacyCodePage, true},
        {"UTF-16LE", kDefaultLegacyCodePage, true},
        {"UTF-32", kDefaultLegacyCodePage, true},
        {"ibm-37", kDefaultLegacyCodePage, true},
        {"ISO-2022-JP", kDefaultLegacyCodePage, true},
        {"UTF-7", kDefaultLegacyCodePage, true},
        {"", kDefaultLegacyCodePage, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.setting.toStdString());
        ASSERT_TRUE(kr::setSetting(kr::kSettingLegacyCodePage, r.setting));
        // Discards any lines logged while writing the setting, so only the lines from the next
        // legacyCodePage() call are compared.
        kr::test::takeCapturedLogLines();
        EXPECT_EQ(legacyCodePage(), r.used);
        const QStringList expected =
            r.logged ? QStringList{QStringLiteral("Legacy code page \"%1\" is unknown; 8-bit text is read as windows-1252.")
                                       .arg(r.setting)}
                     : QStringList{};
        // A rejected name appears in the log exactly as it was set, and each row produces one line
        // at most.
        EXPECT_EQ(expected, kr::test::takeCapturedLogLines());
    }
    ASSERT_TRUE(kr::setSetting(kr::kSettingLegacyCodePage, "koi8-r"));
    CTextDecoder decoder("\xF0\xD2\xC9\xD7\xC5\xD4", legacyCodePage());  // "Привет" in KOI8-R
    // The decoder is built from a sample of the bytes and the code page name; isLegacy shows it
    // took the 8-bit path.
    EXPECT_TRUE(decoder.isLegacy());
    // finish() flushes whatever the decoder still holds, so the full string is the sum of both
    // calls.
    EXPECT_EQ(decoder.decode("\xF0\xD2\xC9\xD7\xC5\xD4") + decoder.finish(), QString::fromUtf8("Привет"));
    // A document read as plain text takes the setting too.
    platform::CDriveTable::setInstance(platform::parseDriveList("C=" + dir.path()));
    ASSERT_TRUE(kr::test::writeFile(dir.file("privet.txt"), "\xF0\xD2\xC9\xD7\xC5\xD4"));
    CDocFile doc(0, "C:\\privet.txt", "txt", false);
    ASSERT_TRUE(doc.readPlainText());
    EXPECT_EQ(doc.text(), QString::fromUtf8("Привет"));
}
