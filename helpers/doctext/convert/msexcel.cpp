// Excel 97-2003 binary workbooks (xls, and et files, which are the same format), BIFF8.
//
// The Workbook stream is a sequence of records (type u16, length u16, data). The workbook globals come first: BOF,
// FILEPASS when the workbook is encrypted, FORMAT and XF (number formats), BOUNDSHEET8 (one per sheet, with the
// stream offset of the sheet's BOF), SST with its CONTINUE records (the shared strings), EOF. Each worksheet is a
// substream from its BOF to its EOF holding the cell records.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "helpers/doctext/convert/compoundfile.h"
#include "helpers/doctext/convert/formats.h"

namespace kr::doctext {

namespace {

enum : std::uint16_t {
    kBof = 0x0809,
    kEof = 0x000A,
    kFilePass = 0x002F,
    kContinue = 0x003C,
    kBoundSheet = 0x0085,
    kSst = 0x00FC,
    kFormat = 0x041E,
    kXf = 0x00E0,
    kLabelSst = 0x00FD,
    kLabel = 0x0204,
    kRString = 0x00D6,
    kNumber = 0x0203,
    kRk = 0x027E,
    kMulRk = 0x00BD,
    kFormula = 0x0006,
    kString = 0x0207,
    kBoolErr = 0x0205,
};

struct Record {
    std::uint16_t type = 0;
    // The data begins 4 bytes after the record start (type and length), so the next record is at
    // offset + data.size().
    std::size_t offset = 0;  // of the record's data in the stream
    std::string_view data;
};

// Reads the record at `pos`; false at the end of the stream or when the record does not fit.
bool recordAt(std::string_view stream, std::size_t pos, Record& r) {
    if (pos + 4 > stream.size()) return false;
    CByteReader in(stream);
    r.type = in.u16(pos);
    const std::size_t length = in.u16(pos + 2);
    // A record longer than the stream left is rejected, so a truncated last record ends reading
    // rather than being read short.
    if (pos + 4 + length > stream.size()) return false;
    r.offset = pos + 4;
    r.data = stream.substr(pos + 4, length);
    return true;
}

// A string that may run on from a record into its CONTINUE records: at each record boundary inside the characters
// a new flags byte says whether the rest is 8-bit or UTF-16.
class CSegmentReader {
public:
    // The segments are a record's data followed by each CONTINUE record's data. Any read past the
    // end sets m_ok false and returns 0, so callers check ok() once after a whole string.
    explicit CSegmentReader(std::vector<std::string_view> segments) : m_segments(std::move(segments)) {}

    bool atEnd() const { return m_segment >= m_segments.size(); }
    std::uint8_t u8() {
        // Moves past used-up segments, so a length or flags field can straddle a boundary without
        // the flags byte that character data gets.
        normalise();
        if (atEnd()) {
            m_ok = false;
            return 0;
        }
        return static_cast<unsigned char>(m_segments[m_segment][m_offset++]);
    }
    std::uint16_t u16() {
        const std::uint16_t lo = u8();
        return std::uint16_t(lo | (u8() << 8));
    }
    std::uint32_t u32() {
        const std::uint32_t lo = u16();
        return lo | (std::uint32_t(u16()) << 16);
    }
    void skip(std::uint64_t n) {
        while (n > 0 && !atEnd()) {
            normalise();
            if (atEnd()) break;
            // Takes at most what is left of the current segment, then moves on; whatever cannot be
            // skipped marks the reader failed.
            const std::size_t step = std::size_t(std::min<std::uint64_t>(n, m_segments[m_segment].size() - m_offset));
            m_offset += step;
            n -= step;
        }
        if (n > 0) m_ok = false;
    }
    // `count` characters, 8-bit or UTF-16 as `highByte` says, switching at segment boundaries as the flags byte
    // there says.
    std::u16string characters(std::size_t count, bool highByte) {
        std::u16string out;
        while (out.size() < count && m_ok) {
            // A boundary inside the characters: the next segment starts with a flags byte, and its
            // bit 0 selects UTF-16 for the rest.
            if (m_offset >= currentSize()) {
                ++m_segment;
                m_offset = 0;
                if (atEnd()) {
                    m_ok = false;
                    break;
                }
                highByte = u8() & 0x01;
                continue;
            }
            // The raw reads do not cross segments: a UTF-16 unit whose second byte lies past the
            // segment end sets m_ok false.
            out += highByte ? char16_t(u16Raw()) : char16_t(static_cast<unsigned char>(u8Raw()));
        }
        return out;
    }
    bool ok() const { return m_ok; }

private:
    std::size_t currentSize() const { return atEnd() ? 0 : m_segments[m_segment].size(); }
    void normalise() {
        while (!atEnd() && m_offset >= m_segments[m_segment].size()) {
            ++m_segment;
            m_offset = 0;
        }
    }
    std::uint8_t u8Raw() {
        if (m_offset >= currentSize()) {
            m_ok = false;
            return 0;
        }
        return static_cast<unsigned char>(m_segments[m_segment][m_offset++]);
    }
    std::uint16_t u16Raw() {
        const std::uint16_t lo = u8Raw();
        return std::uint16_t(lo | (u8Raw() << 8));
    }

    std::vector<std::string_view> m_segments;
    std::size_t m_segment = 0, m_offset = 0;
    bool m_ok = true;
};

// XLUnicodeRichExtendedString (SST) or, with `simple`, XLUnicodeString (LABEL, STRING).
std::u16string readString(CSegmentReader& in, bool simple) {
    // The flag bits are: bit 0 for UTF-16 characters, bit 3 for a count of 4-byte rich-text runs,
    // and bit 2 for a byte count of extension data. Both extras follow the characters and are
    // skipped, so the next SST string starts right. For example, cch 3 with flags 0x08 and 2 runs
    // reads 3 characters, then skips 8 bytes.
    const std::uint16_t cch = in.u16();
    const std::uint8_t flags = in.u8();
    std::uint16_t runs = 0;
    std::uint32_t ext = 0;
    if (!simple && (flags & 0x08)) runs = in.u16();
    if (!simple && (flags & 0x04)) ext = in.u32();
    std::u16string text = in.characters(cch, flags & 0x01);
    in.skip(std::uint64_t(runs) * 4 + ext);
    return text;
}

std::string utf8Of(const std::u16string& s) {
    // Sized for at most 3 UTF-8 bytes per UTF-16 unit.
    CTextSink sink(s.size() * 3 + 8);
    sink.appendUtf16(s);
    return sink.take();
}

// The number as a cell of that number format would show it: general (up to 15 significant digits), fixed
// decimals, percent, thousands separators; dates as yyyy-mm-dd.
std::string showNumber(double value, const std::string& format) {
    if (!std::isfinite(value)) return {};
    char buf[64];
    // A format counts as a date when it has y or d and no digit placeholder. For example,
    // "yyyy-mm-dd" is a date, while "0.00" and "#,##0" are not.
    const bool isDate = format.find_first_of("yd") != std::string::npos && format.find('0') == std::string::npos &&
                        format.find('#') == std::string::npos;
    // Values outside 1..2958465 fall through to the number formats below.
    if (isDate && value >= 1 && value < 2958466) {
        // Serial 1 is 1900-01-01; the format counts a 1900-02-29 (serial 60) that never was.
        const long serial = long(std::floor(value));
        if (serial == 60) return "1900-02-29";
        // Maps the serial to days counted from 0000-03-01; serials past 60 subtract one more for
        // the fictitious day. For example, serial 1 gives z = 693901, which the steps below turn
        // into 1900-01-01, and serial 61 gives 693960, which is 1900-03-01.
        long z = serial - (serial > 60 ? 25569 : 25568) + 719468;  // days since 0000-03-01
        const long era = (z >= 0 ? z : z - 146096) / 146097;
        const long doe = z - era * 146097;
        const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const long mp = (5 * doy + 2) / 153;
        const long d = doy - (153 * mp + 2) / 5 + 1;
        const long m = mp < 10 ? mp + 3 : mp - 9;
        const long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
        std::snprintf(buf, sizeof buf, "%04ld-%02ld-%02ld", y, m, d);
        return buf;
    }
    const bool percent = format.find('%') != std::string::npos;
    const std::size_t dot = format.find('.');
    // This covers an empty format, "General", and any format without '0' or '%', such as "@".
    // %.15G rounds to 15 significant digits, e.g. 0.30000000000000004 shows as "0.3".
    if (format.empty() || format == "General" || (format.find('0') == std::string::npos && !percent)) {
        std::snprintf(buf, sizeof buf, "%.15G", value);
        return buf;
    }
    // Counts the zeros right after the first '.', e.g. 2 for "0.00%". A percent value is scaled by
    // 100, so 0.125 shows as "12.50%".
    int decimals = 0;
    if (dot != std::string::npos)
        while (dot + 1 + std::size_t(decimals) < format.size() && format[dot + 1 + std::size_t(decimals)] == '0')
            ++decimals;
    std::snprintf(buf, sizeof buf, "%.*f", decimals, percent ? value * 100 : value);
    std::string s = buf;
    // Grouping applies only when a ',' comes before the dot, or there is no dot. For example,
    // "#,##0.00" turns 1234567.5 into "1234567.50" and then "1,234,567.50"; a leading '-' stays
    // outside the groups.
    if (format.find(',') != std::string::npos && (dot == std::string::npos || format.find(',') < dot)) {
        std::size_t end = s.find('.');
        if (end == std::string::npos) end = s.size();
        const std::size_t first = (s[0] == '-') ? 1 : 0;
        std::string grouped = s.substr(0, first);
        for (std::size_t i = first; i < end; ++i) {
            if (i > first && (end - i) % 3 == 0) grouped += ',';
            grouped += s[i];
        }
        s = grouped + s.substr(end);
    }
    return percent ? s + "%" : s;
}

// With bit 1 set, the upper 30 bits are a signed integer; otherwise they are the top bits of a
// double whose low 34 bits are zero. Bit 0 divides by 100. For example, 0x192 gives 100, and 0x193
// gives 1.
double rkValue(std::uint32_t rk) {
    double v;
    if (rk & 0x02) {
        v = double(std::int32_t(rk) >> 2);
    } else {
        const std::uint64_t bits = std::uint64_t(rk & 0xFFFFFFFCu) << 32;
        std::memcpy(&v, &bits, sizeof v);
    }
    return (rk & 0x01) ? v / 100 : v;
}

double doubleAt(CByteReader& in, std::size_t at) {
    // The low 32-bit word comes first, then the high one.
    std::uint64_t bits = std::uint64_t(in.u32(at)) | (std::uint64_t(in.u32(at + 4)) << 32);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Only these ids are mapped; any other id without a FORMAT record shows as General. Every date id
// becomes "yyyy-mm-dd", which showNumber takes as a date.
std::string builtInFormat(std::uint16_t id) {
    switch (id) {
        case 1:
            return "0";
        case 2:
            return "0.00";
        case 3:
            return "#,##0";
        case 4:
            return "#,##0.00";
        case 9:
            return "0%";
        case 10:
            return "0.00%";
        case 11:
            return "0.00E+00";
        case 14:
        case 15:
        case 16:
        case 17:
        case 22:
            return "yyyy-mm-dd";
        default:
            return "General";
    }
}

class CWorkbook {
public:
    CWorkbook(std::string_view stream, CTextSink& sink) : m_stream(stream), m_sink(sink) {}

    bool run() {
        Record r;
        // The stream must open with a BOF of BIFF version 0x0600; otherwise false is returned, so
        // the caller treats the file as unreadable.
        if (!recordAt(m_stream, 0, r) || r.type != kBof) return false;
        CByteReader bof(r.data);
        if (bof.u16(0) != 0x0600) return false;  // BIFF5 and older: not this format
        std::vector<std::uint32_t> sheets;
        std::size_t pos = 0;
        while (recordAt(m_stream, pos, r)) {
            // pos moves past the record before it is handled, so readSst can collect the CONTINUE
            // records that follow it.
            pos = r.offset + r.data.size();
            CByteReader in(r.data);
            if (r.type == kFilePass) return true;  // encrypted: no text without the password
            if (r.type == kEof) break;
            if (r.type == kBoundSheet) {
                // The u32 at offset 0 is the sheet's BOF position in the stream. Sheets are read
                // in the order they are listed here.
                if (in.u8(5) == 0 && sheets.size() < 10000) sheets.push_back(in.u32(0));  // worksheets only
            } else if (r.type == kFormat) {
                CSegmentReader s({r.data.substr(std::min<std::size_t>(2, r.data.size()))});
                // The format id comes first; its string starts at offset 2. A later FORMAT with
                // the same id replaces the earlier one.
                if (m_formats.size() < 10000) m_formats[in.u16(0)] = utf8Of(readString(s, true));
            } else if (r.type == kXf) {
                // The XF index is the record's position among XF records; its format id is at
                // offset 2.
                if (m_xfFormats.size() < 100000) m_xfFormats.push_back(in.u16(2));
            } else if (r.type == kSst) {
                readSst(r, pos);
            }
        }
        for (const std::uint32_t sheet : sheets) {
            if (m_sink.done()) break;
            readSheet(sheet);
            m_sink.lineBreak();
        }
        return true;
    }

private:
    void readSst(const Record& sst, std::size_t next) {
        // The SST header holds two u32 counts; the second (the unique count) bounds the loop. The
        // strings start at offset 8.
        std::vector<std::string_view> segments{sst.data.substr(std::min<std::size_t>(8, sst.data.size()))};
        Record r;
        while (recordAt(m_stream, next, r) && r.type == kContinue) {
            segments.push_back(r.data);
            next = r.offset + r.data.size();
        }
        CByteReader head(sst.data);
        const std::uint32_t unique = head.u32(4);
        CSegmentReader in(std::move(segments));
        std::size_t bytes = 0;
        const std::uint32_t count = std::min<std::uint32_t>(unique, kMaxSharedStrings);
        // Stops at the count, on a read failure, at the end of the data, or after 10 MiB of text.
        // A LABELSST index past what was read shows as an empty cell.
        for (std::uint32_t i = 0; i < count && in.ok() && !in.atEnd() && bytes < kMaxTextBytes; ++i) {
            m_strings.push_back(utf8Of(readString(in, false)));
            bytes += m_strings.back().size();
        }
    }

    void cell(std::uint16_t row, const std::string& shown) {
        // m_row starts at 0xFFFF, so the first cell always opens a row. A new row number ends the
        // previous line only if that row showed a cell.
        if (row != m_row) {
            if (m_cellsInRow) m_sink.lineBreak();
            m_row = row;
            m_cellsInRow = 0;
        }
        // Empty values add neither text nor TAB, so columns do not line up. For example, a row
        // with A empty and B "x" gives just "x".
        if (shown.empty()) return;
        if (m_cellsInRow++) m_sink.tab();
        m_sink.append(shown);
    }

    std::string number(std::uint16_t xf, double value) const {
        std::string format = "General";
        // The XF index leads to a format id, which leads to a FORMAT string or the built-in table;
        // an unknown XF index shows as General.
        if (xf < m_xfFormats.size()) {
            const std::uint16_t id = m_xfFormats[xf];
            const auto it = m_formats.find(id);
            format = it != m_formats.end() ? it->second : builtInFormat(id);
        }
        return showNumber(value, format);
    }

    void readSheet(std::uint32_t start) {
        Record r;
        if (!recordAt(m_stream, start, r) || r.type != kBof) return;
        // Reset per sheet, so a sheet's first cell does not continue the previous sheet's last
        // row.
        m_row = 0xFFFF;
        m_cellsInRow = 0;
        std::size_t pos = r.offset + r.data.size();
        bool stringPending = false;
        std::uint16_t pendingRow = 0;
        std::size_t steps = 0;
        while (recordAt(m_stream, pos, r) && r.type != kEof) {
            // The sink is checked only every 4096 records, to keep the loop cheap.
            if (++steps % 4096 == 0 && m_sink.done()) break;
            pos = r.offset + r.data.size();
            CByteReader in(r.data);
            // Every cell record starts with row (offset 0), column (2) and XF index (4); the other
            // record types ignore this row value.
            const std::uint16_t row = in.u16(0);
            switch (r.type) {
                case kLabelSst: {
                    // The shared-string index is at offset 6.
                    const std::uint32_t index = in.u32(6);
                    cell(row, index < m_strings.size() ? m_strings[index] : std::string());
                    break;
                }
                case kLabel:
                case kRString: {
                    CSegmentReader s({r.data.substr(std::min<std::size_t>(6, r.data.size()))});
                    cell(row, utf8Of(readString(s, true)));
                    break;
                }
                case kNumber:
                    cell(row, number(in.u16(4), doubleAt(in, 6)));
                    break;
                case kRk:
                    cell(row, number(in.u16(4), rkValue(in.u32(6))));
                    break;
                case kMulRk: {
                    // The 6-byte entries (XF u16, RK u32) start at offset 4, and a 2-byte
                    // last-column field ends the record. For example, 18 bytes give entries at 4
                    // and 10, then the loop stops at 16.
                    for (std::size_t at = 4; at + 6 + 2 <= r.data.size(); at += 6)
                        cell(row, number(in.u16(at), rkValue(in.u32(at + 2))));
                    break;
                }
                case kFormula: {
                    // 0xFFFF in bytes 12-13 means the 8-byte result is not a double; byte 6 then
                    // gives its kind. Kinds other than 0 and 1 produce no cell.
                    if (in.u16(12) == 0xFFFF) {
                        const std::uint8_t kind = in.u8(6);
                        if (kind == 0) {
                            stringPending = true;  // the result follows in a STRING record
                            pendingRow = row;
                        } else if (kind == 1) {
                            cell(row, in.u8(8) ? "TRUE" : "FALSE");
                        }
                    } else {
                        cell(row, number(in.u16(4), doubleAt(in, 6)));
                    }
                    break;
                }
                case kString: {
                    // A STRING record counts only right after a string-result FORMULA; any other
                    // STRING is ignored.
                    if (!stringPending) break;
                    stringPending = false;
                    CSegmentReader s({r.data});
                    cell(pendingRow, utf8Of(readString(s, true)));
                    break;
                }
                case kBoolErr:
                    // Byte 7 is 0 for a boolean and non-zero for an error; errors produce no cell.
                    if (in.u8(7) == 0) cell(row, in.u8(6) ? "TRUE" : "FALSE");
                    break;
                default:
                    break;
            }
        }
        // Ends the line of the sheet's last row when it showed any cell.
        if (m_cellsInRow) m_sink.lineBreak();
    }

    std::string_view m_stream;
    CTextSink& m_sink;
    std::vector<std::string> m_strings;
    std::map<std::uint16_t, std::string> m_formats;
    std::vector<std::uint16_t> m_xfFormats;
    std::uint16_t m_row = 0xFFFF;
    int m_cellsInRow = 0;
};

}  // namespace

bool convertExcel(std::string_view bytes, CTextSink& sink) {
    CCompoundFile file;
    // Returns false when the bytes are not a compound file or have no "Workbook" stream; otherwise
    // the result comes from run().
    if (!file.open(bytes)) return false;
    std::string stream;
    if (!file.readStream("Workbook", stream)) return false;
    return CWorkbook(stream, sink).run();
}

}  // namespace kr::doctext
