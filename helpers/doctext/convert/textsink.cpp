/*
 * Implements the sink. Text arrives as UTF-8, UTF-16 or single code points and is checked or
 * encoded into valid UTF-8. All of it then passes through put, which enforces the byte cap and
 * sets the full flag. The layout marks look at the last byte written to drop a trailing blank and
 * to collapse repeated breaks. rollback cuts the text back to an earlier mark and clears the full
 * flag.
 */
#include "helpers/doctext/convert/textsink.h"

namespace kr::doctext {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t validSequence(std::string_view s, std::size_t i) {
    // The caller guarantees i < s.size(); later indexes are read only after the length check
    // below.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 (overlong two-byte forms) and F5..FF fall through to the rejecting branch.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // The narrowed second-byte ranges reject overlong forms after E0 and F0, UTF-16 surrogates
        // after ED (so ED A0 80 gives 0), and values above U+10FFFF after F4.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void appendUtf8(std::string& out, char32_t cp) {
    // Example: U+00E9 takes the two-byte branch and gives C3 A9.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

void CTextSink::put(std::string_view valid) {
    if (m_full || valid.empty()) return;
    const std::size_t room = m_cap - m_text.size();
    if (valid.size() <= room) {
        m_text.append(valid);
        // Reaching the cap exactly also counts as full, so later writes are dropped.
        if (m_text.size() == m_cap) m_full = true;
        return;
    }
    // Cut before the first code point that does not fit whole.
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(valid[cut]) & 0xC0) == 0x80) --cut;
    m_text.append(valid.substr(0, cut));
    m_full = true;
}

void CTextSink::append(std::string_view s) {
    std::size_t start = 0, i = 0;
    while (i < s.size() && !m_full) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = validSequence(s, i);
        if (n) {
            i += n;
            continue;
        }
        // The valid run before the bad byte goes first. Then that single byte becomes one U+FFFD,
        // and scanning resumes right after it, so each invalid byte yields one replacement.
        put(s.substr(start, i - start));
        put(kReplacement);
        start = ++i;
    }
    // Writes the valid tail. When the loop stopped because the sink is full, put returns at once.
    if (start < s.size()) put(s.substr(start, std::min(i, s.size()) - start));
}

void CTextSink::appendCodePoint(char32_t cp) {
    std::string buf;
    appendUtf8(buf, cp);
    put(buf);
}

void CTextSink::appendUtf16(std::u16string_view t) {
    std::string buf;
    buf.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        char32_t cp = t[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (t[i + 1] - 0xDC00);
            ++i;
        }
        // Unpaired surrogates reach appendUtf8 unchanged, and it turns them into U+FFFD.
        appendUtf8(buf, cp);
    }
    put(buf);
}

void CTextSink::dropTrailingBlank() {
    if (!m_text.empty() && (m_text.back() == ' ' || m_text.back() == '\t')) {
        m_text.pop_back();
        // Removing a byte frees room, so the sink is no longer full.
        m_full = false;
    }
}

void CTextSink::lineBreak() {
    dropTrailingBlank();
    const std::size_t n = m_text.size();
    if (n == 0) return;
    // At most two line feeds in a row, that is, one empty line.
    if (n >= 2 && m_text[n - 1] == '\n' && m_text[n - 2] == '\n') return;
    put("\n");
}

void CTextSink::endLine() {
    dropTrailingBlank();
    if (!m_text.empty() && m_text.back() != '\n') put("\n");
}

void CTextSink::tab() {
    dropTrailingBlank();
    if (m_text.empty() || m_text.back() == '\n') return;
    put("\t");
}

void CTextSink::blank() {
    if (m_text.empty()) return;
    const char last = m_text.back();
    if (last == ' ' || last == '\n' || last == '\t') return;
    put(" ");
}

void CTextSink::rollback(std::size_t mark) {
    // A mark at or past the current end changes nothing and keeps the full flag.
    if (mark >= m_text.size()) return;
    m_text.resize(mark);
    m_full = false;
}

}  // namespace kr::doctext
