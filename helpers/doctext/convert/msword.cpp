// Word 97-2003 binary documents (doc, and wps files, which are the same format): the text of the piece table.
//
// The WordDocument stream opens with the FIB: FibBase (32 bytes: wIdent 0xA5EC, nFib, flags with fEncrypted 0x0100
// and fWhichTblStm 0x0200), then csw and FibRgW, cslw and FibRgLw (ccpText, ccpFtn, ccpHdd, ccpMcr, ccpAtn, ccpEdn,
// ccpTxbx, ccpHdrTxbx from its fourth value on), cbRgFcLcb and FibRgFcLcb, whose 34th pair (fcClx, lcbClx) places
// the Clx in the table stream ("0Table" or "1Table"). The Clx holds property groups (type 1) and then the piece
// table (type 2): n + 1 character positions and n piece descriptors, each with a file offset whose bit 30 marks an
// 8-bit piece (windows-1252 at offset / 2) and otherwise a UTF-16LE piece.
#include <string>
#include <vector>

#include "helpers/doctext/convert/codepage.h"
#include "helpers/doctext/convert/compoundfile.h"
#include "helpers/doctext/convert/formats.h"

namespace kr::doctext {

namespace {

constexpr std::uint16_t kWordIdent = 0xA5EC;
constexpr std::uint16_t kFirstWord97Fib = 0x0065;
constexpr std::size_t kClxPair = 33;

// Writes the document's characters, turning Word's special characters into layout and leaving out field codes.
class CWordText {
public:
    explicit CWordText(CTextSink& sink) : m_sink(sink) {}

    void unit(char16_t c) {
        switch (c) {
            case 0x13:  // field begin: its code follows
                if (m_fields.size() < 1000) m_fields.push_back(true);
                return;
            case 0x14:  // field separator: its result follows
                if (!m_fields.empty()) m_fields.back() = false;
                return;
            case 0x15:  // field end
                if (!m_fields.empty()) m_fields.pop_back();
                return;
            default:
                break;
        }
        for (const bool code : m_fields)
            if (code) return;
        const char16_t previous = m_previous;
        m_previous = c;
        switch (c) {
            case 0x0D:
            case 0x0B:
            case 0x0C:
                flush();
                m_sink.lineBreak();
                return;
            case 0x07:  // end of a table cell; right after another, end of the row
                flush();
                if (previous == 0x07)
                    m_sink.lineBreak();
                else
                    m_sink.tab();
                return;
            case 0x09:
                m_run += u'\t';
                return;
            case 0x1E:
                m_run += u'-';
                return;
            case 0xA0:
                m_run += u' ';
                return;
            default:
                if (c < 0x20) return;  // pictures, note marks and other anchors
                m_run += c;
                if (m_run.size() >= 64 * 1024 && (c < 0xD800 || c > 0xDBFF)) flush();
        }
    }
    void flush() {
        m_sink.appendUtf16(m_run);
        m_run.clear();
    }

private:
    CTextSink& m_sink;
    std::vector<bool> m_fields;  // per open field: true while in its code
    char16_t m_previous = 0;
    std::u16string m_run;
};

const int* windows1252() {
    static int table[256];
    static const bool ok = [] {
        if (!singleByteTable("windows-1252", table))
            for (int b = 0; b < 256; ++b) table[b] = b;
        return true;
    }();
    (void)ok;
    return table;
}

}  // namespace

bool convertWord(std::string_view bytes, CTextSink& sink) {
    CCompoundFile file;
    if (!file.open(bytes)) return false;
    std::string wordDocument;
    if (!file.readStream("WordDocument", wordDocument)) return false;
    CByteReader fib(wordDocument);
    if (fib.u16(0) != kWordIdent || !fib.ok()) return false;
    if (fib.u16(2) < kFirstWord97Fib) return false;  // Word 6/95: not this format
    const std::uint16_t flags = fib.u16(0x0A);
    if (flags & 0x0100) return true;  // encrypted: no text without the password

    const std::size_t rgW = 34;
    const std::size_t csw = fib.u16(32);
    const std::size_t rgLw = rgW + csw * 2 + 2;
    const std::size_t cslw = fib.u16(rgW + csw * 2);
    const std::size_t rgFcLcb = rgLw + cslw * 4 + 2;
    const std::size_t cbRgFcLcb = fib.u16(rgLw + cslw * 4);
    if (cslw < 11 || cbRgFcLcb <= kClxPair || !fib.ok()) return false;
    std::uint64_t total = 0;
    for (const std::size_t index : {3, 4, 5, 7, 8, 9, 10}) total += fib.u32(rgLw + index * 4);
    const std::uint32_t fcClx = fib.u32(rgFcLcb + kClxPair * 8);
    const std::uint32_t lcbClx = fib.u32(rgFcLcb + kClxPair * 8 + 4);
    if (!fib.ok()) return false;

    std::string table;
    if (!file.readStream((flags & 0x0200) ? "1Table" : "0Table", table)) return false;
    CByteReader clx(table);
    if (!clx.has(fcClx, lcbClx)) return false;
    std::size_t pos = fcClx;
    const std::size_t end = std::size_t(fcClx) + lcbClx;
    std::size_t plcPcd = 0, lcbPlcPcd = 0;
    while (pos < end) {
        const std::uint8_t type = clx.u8(pos);
        if (type == 1) {
            pos += 3 + clx.u16(pos + 1);
        } else if (type == 2) {
            lcbPlcPcd = clx.u32(pos + 1);
            plcPcd = pos + 5;
            break;
        } else {
            return false;
        }
    }
    if (!plcPcd || lcbPlcPcd < 4 || !clx.has(plcPcd, lcbPlcPcd)) return false;
    const std::size_t pieces = (lcbPlcPcd - 4) / 12;

    const int* cp1252 = windows1252();
    CWordText text(sink);
    CByteReader doc(wordDocument);
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < pieces && done < total && !sink.done(); ++i) {
        const std::uint32_t cpStart = clx.u32(plcPcd + i * 4);
        const std::uint32_t cpEnd = clx.u32(plcPcd + (i + 1) * 4);
        if (cpEnd <= cpStart) continue;
        const std::uint64_t count = std::min<std::uint64_t>(cpEnd - cpStart, total - done);
        const std::uint32_t fcValue = clx.u32(plcPcd + (pieces + 1) * 4 + i * 8 + 2);
        const bool compressed = fcValue & 0x40000000u;
        const std::uint32_t fc = fcValue & 0x3FFFFFFFu;
        done += count;
        if (compressed) {
            const std::string_view piece = doc.slice(fc / 2, std::size_t(count));
            for (const char b : piece) {
                const int cp = cp1252[static_cast<unsigned char>(b)];
                if (cp >= 0) text.unit(char16_t(cp));
            }
        } else {
            const std::string_view piece = doc.slice(fc, std::size_t(count) * 2);
            for (std::size_t k = 0; k + 1 < piece.size(); k += 2)
                text.unit(
                    char16_t(static_cast<unsigned char>(piece[k]) | (static_cast<unsigned char>(piece[k + 1]) << 8)));
        }
    }
    text.flush();
    return true;
}

}  // namespace kr::doctext
