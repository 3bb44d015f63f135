/*
 * Converts legacy text through ICU converters opened by name, each closed by a unique_ptr deleter
 * when it leaves scope. Windows code-page numbers map to ICU names, and RTF font character sets
 * map to code pages, by fixed tables. singleByteTable probes a single-byte converter one byte at a
 * time to build a byte-to-code-point map.
 */
#include "helpers/doctext/convert/codepage.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <memory>

namespace kr::doctext {

namespace {

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter openConverter(const std::string& charset) {
    // An empty name returns null without calling ICU; any ICU failure status also gives null.
    if (charset.empty()) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    Converter c(ucnv_open(charset.c_str(), &status));
    if (U_FAILURE(status)) return nullptr;
    return c;
}

}  // namespace

bool decodeCharset(std::string_view bytes, const std::string& charset, std::string& out) {
    Converter conv = openConverter(charset);
    if (!conv) return false;
    UErrorCode status = U_ZERO_ERROR;
    // The UnicodeString constructor decodes through the opened converter.
    icu::UnicodeString text(bytes.data(), int32_t(bytes.size()), conv.get(), status);
    if (U_FAILURE(status)) return false;
    // out is cleared only after a successful decode, so a failure leaves it untouched.
    out.clear();
    text.toUTF8String(out);
    return true;
}

std::string codePageName(int codePage) {
    if (codePage <= 0) return {};
    switch (codePage) {
        case 65001:
            return "UTF-8";
        case 1200:
            return "UTF-16LE";
        case 1201:
            return "UTF-16BE";
        case 10000:
            return "macintosh";
        case 20127:
            return "US-ASCII";
        case 28591:
            return "ISO-8859-1";
        default:
            break;
    }
    // Code pages in the 1250 to 1258 range become "windows-" plus the number, e.g. 1252 gives
    // "windows-1252". Every other number becomes "cp" plus the number, e.g. 932 gives "cp932".
    if (codePage >= 1250 && codePage <= 1258) return "windows-" + std::to_string(codePage);
    return "cp" + std::to_string(codePage);
}

int codePageOfCharset(int charset) {
    switch (charset) {
        case 77:
            return 10000;
        case 128:
            return 932;
        case 129:
            return 949;
        case 130:
            return 1361;
        case 134:
            return 936;
        case 136:
            return 950;
        case 161:
            return 1253;
        case 162:
            return 1254;
        case 163:
            return 1258;
        case 177:
            return 1255;
        case 178:
            return 1256;
        case 186:
            return 1257;
        case 204:
            return 1251;
        case 222:
            return 874;
        case 238:
            return 1250;
        case 254:
            return 437;
        case 255:
            return 850;
        default:
            // A character set missing from the table gives 0.
            return 0;
    }
}

bool singleByteTable(const std::string& charset, int (&table)[256]) {
    Converter conv = openConverter(charset);
    // Converters that can produce more than one byte per character are refused, and the table is
    // then left unfilled.
    if (!conv || ucnv_getMaxCharSize(conv.get()) != 1) return false;
    for (int b = 0; b < 256; ++b) {
        const char byte = char(b);
        UChar out[4];
        UErrorCode status = U_ZERO_ERROR;
        // The converter is reset before each byte so no state from the previous byte carries over.
        ucnv_reset(conv.get());
        const int32_t n = ucnv_toUChars(conv.get(), out, 4, &byte, 1, &status);
        // A byte maps to -1 when conversion fails, yields other than one code unit, or yields
        // U+FFFD or U+001A.
        table[b] = (U_SUCCESS(status) && n == 1 && out[0] != 0xFFFD && out[0] != 0x1A) ? int(out[0]) : -1;
        // The exception is byte 0x1A when it decodes to itself: it keeps its mapping, so only
        // other bytes that land on U+001A count as undefined.
        if (b == 0x1A && U_SUCCESS(status) && n == 1 && out[0] == 0x1A) table[b] = 0x1A;
    }
    return true;
}

}  // namespace kr::doctext
