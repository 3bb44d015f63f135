// Mail messages (RFC 5322 with MIME) and the tolerant HTML reader they and broken EPUB documents use.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "helpers/doctext/convert/codepage.h"
#include "helpers/doctext/convert/formats.h"
#include "helpers/doctext/convert/markuptext.h"

namespace kr::doctext {

namespace {

// Nesting bound: entity() reads nothing once depth exceeds 20. Each multipart level and each
// message/rfc822 level adds one, so anything nested deeper is skipped.
constexpr int kMaxMimeDepth = 20;
// Part bound, used twice: m_parts counts every entity visited across the whole mail, and
// multipart() stops splitting a single body after this many parts.
constexpr int kMaxMimeParts = 1000;

// ASCII lower-casing, one byte at a time through tolower. Header names, MIME types, parameter
// keys, charsets and tag names are all compared in this form.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Case-insensitive comparison that builds two lower-cased copies on each call; header() uses it
// for every header it scans.
bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Returns a narrower view of the same bytes, so nothing is copied. Input made only of white space
// gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Gives -1 for any byte that is not a hex digit. Callers check both digits are >= 0 before
// combining them.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ---- HTML ----

bool startsWithNoCase(std::string_view s, std::size_t at, std::string_view word) {
    // Only the text side is lower-cased, so `word` must already be lower-case. tagName()
    // guarantees this for the names passed in.
    if (at + word.size() > s.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[at + i])) != word[i]) return false;
    return true;
}

// Decodes character references in a run of HTML text.
std::string decodeEntities(std::string_view s) {
    // Works in one left-to-right pass; every byte that is not part of a decoded reference is
    // copied unchanged.
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        // A reference is read only if a ';' follows within 12 bytes of the '&'. Otherwise only the
        // '&' is emitted and the following bytes are copied as plain text on later turns.
        const std::size_t semi = s.find(';', i + 1);
        if (semi == std::string_view::npos || semi - i > 12) {
            out += '&';
            continue;
        }
        const std::string_view name = s.substr(i + 1, semi - i - 1);
        char32_t cp = 0;
        if (!name.empty() && name[0] == '#') {
            // Numeric references: "&#65;" is read as base 10 and "&#x41;" as base 16, both giving
            // 0x41. The digits must be used up completely (end at '\0'), and values above 0x10FFFF
            // become U+FFFD.
            const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
            const std::string digits(name.substr(hex ? 2 : 1));
            char* end = nullptr;
            const unsigned long v = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
            if (end && *end == '\0') cp = v > 0x10FFFF ? 0xFFFD : char32_t(v);
        } else {
            cp = htmlEntity(name);
        }
        // A code point of 0 means nothing was decoded. This covers "&#;", non-digit text, "&#0;"
        // and a name for which htmlEntity gives 0. In each case only the '&' is kept and the loop
        // carries on after it.
        if (!cp) {
            out += '&';
            continue;
        }
        appendUtf8(out, cp);
        // The loop's ++i then steps past the ';', so the whole reference is consumed.
        i = semi;
    }
    return out;
}

// The tag name at s[at] (after '<' or '</'), lower-cased.
std::string tagName(std::string_view s, std::size_t at) {
    // Name characters are letters, digits, '-' and ':', so "o:p" and "my-tag" stay whole. A '<'
    // followed by a space or by '=' yields an empty name.
    std::size_t end = at;
    while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '-' || s[end] == ':'))
        ++end;
    return lower(s.substr(at, end - at));
}

// End of a tag starting at s[at] == '<': the index after its '>', quotes respected.
std::size_t tagEnd(std::string_view s, std::size_t at) {
    // A '>' inside a quoted attribute value does not end the tag. An unclosed tag or quote runs to
    // the end of the input, and s.size() is returned.
    char quote = 0;
    for (std::size_t i = at + 1; i < s.size(); ++i) {
        if (quote) {
            if (s[i] == quote) quote = 0;
        } else if (s[i] == '"' || s[i] == '\'') {
            quote = s[i];
        } else if (s[i] == '>') {
            return i + 1;
        }
    }
    return s.size();
}

bool isHtmlBlock(const std::string& name) {
    // Both the start tag and the end tag of these elements end a line. Table cells are handled
    // separately in htmlToText.
    return isOneOf(name, {"p",       "div",     "h1",    "h2",      "h3",     "h4",  "h5",     "h6",
                          "li",      "ul",      "ol",    "dl",      "dt",     "dd",  "pre",    "blockquote",
                          "section", "article", "aside", "header",  "footer", "nav", "figure", "figcaption",
                          "table",   "caption", "hr",    "address", "main",   "tr",  "body",   "title"});
}

}  // namespace

// Keeps no state between calls apart from the sink, so CTextPartReader can feed it an HTML part
// piece by piece. A tag, comment or entity cut across two pieces is read as two fragments.
void htmlToText(std::string_view html, CTextSink& sink) {
    std::size_t i = 0;
    std::size_t steps = 0;
    // The sink's done() state is checked only on every 256th turn, while full() is checked on
    // every turn; either one ends the loop early.
    while (i < html.size() && !(++steps % 256 == 0 && sink.done()) && !sink.full()) {
        if (html[i] != '<') {
            // A text run reaches up to the next '<' or the end of the input. Its entities are
            // decoded before appendCollapsed receives it.
            const std::size_t next = std::min(html.find('<', i), html.size());
            appendCollapsed(sink, decodeEntities(html.substr(i, next - i)));
            i = next;
            continue;
        }
        // A comment is dropped up to its "-->". An unterminated comment swallows the rest of the
        // input.
        if (html.compare(i, 4, "<!--") == 0) {
            const std::size_t end = html.find("-->", i + 4);
            i = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        // Declarations and processing instructions ("<!DOCTYPE", "<?xml") are dropped up to their
        // first unquoted '>'.
        if (i + 1 < html.size() && (html[i + 1] == '!' || html[i + 1] == '?')) {
            i = tagEnd(html, i);
            continue;
        }
        const bool closing = i + 1 < html.size() && html[i + 1] == '/';
        // For an end tag the name starts two bytes after the '<', skipping the '/'.
        const std::string name = tagName(html, i + (closing ? 2 : 1));
        if (name.empty()) {  // a lone '<' is text
            sink.append("<");
            ++i;
            continue;
        }
        // The rest of the tag, including its attributes, is skipped, so attribute values never
        // reach the text.
        i = tagEnd(html, i);
        // Closing a block ends the line and closing a td or th emits a TAB; any other end tag adds
        // nothing.
        if (closing) {
            if (isHtmlBlock(name))
                sink.endLine();
            else if (name == "td" || name == "th")
                sink.tab();
            continue;
        }
        // For these elements the content is dropped as well as the tag. Because head is in the
        // list, a title inside the head gives no text.
        if (name == "script" || name == "style" || name == "head" || name == "noscript") {
            // Everything up to the matching end tag is left out.
            std::size_t end = i;
            // The end tag is found as "</" followed by the element name, compared
            // case-insensitively as a prefix. With no end tag, everything to the end of the input
            // is dropped.
            while ((end = html.find("</", end)) != std::string_view::npos && !startsWithNoCase(html, end + 2, name))
                end += 2;
            i = end == std::string_view::npos ? html.size() : tagEnd(html, end);
            continue;
        }
        // Among start tags, br becomes a line break and a block start ends the line; all other
        // start tags give nothing.
        if (name == "br")
            sink.lineBreak();
        else if (isHtmlBlock(name))
            sink.endLine();
    }
}

namespace {

// ---- MIME ----

struct Header {
    std::string name, value;
};

// `body` is a view into the bytes that were parsed, so those bytes must outlive the Entity; the
// headers are copies.
struct Entity {
    std::vector<Header> headers;
    std::string_view body;

    // Returns the first header with a matching name, compared case-insensitively. A missing header
    // and an empty header both give an empty string.
    std::string header(std::string_view name) const {
        for (const Header& h : headers)
            if (iequals(h.name, name)) return h.value;
        return {};
    }
};

// Splits an entity into its unfolded headers and its body.
Entity parseEntity(std::string_view data) {
    // Reads header lines that end in LF or CRLF until the first empty line. With no empty line,
    // every line is treated as a header and the body comes out empty.
    Entity e;
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t end = data.find('\n', pos);
        if (end == std::string_view::npos) end = data.size();
        std::string_view line = data.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = std::min(end + 1, data.size());
        if (line.empty()) break;
        // A continuation line is trimmed and joined to the previous value with one space. Joining
        // stops once the value reaches 64 KiB; the check comes before each append, so the value
        // can end up somewhat longer than that.
        if ((line[0] == ' ' || line[0] == '\t') && !e.headers.empty()) {
            if (e.headers.back().value.size() < 64 * 1024) e.headers.back().value += " " + std::string(trim(line));
            continue;
        }
        const std::size_t colon = line.find(':');
        // Lines without a colon are ignored. Only the first 1000 headers are kept.
        if (colon == std::string_view::npos) continue;
        if (e.headers.size() < 1000)
            e.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    // The body starts right after the empty line, or is empty when the headers ran to the end of
    // the data.
    e.body = data.substr(pos);
    return e;
}

// "text/plain; charset=utf-8; format=flowed": the lower-cased value before the first ';', and a parameter.
std::string mainValue(const std::string& header) {
    // "Text/HTML; charset=x" gives "text/html"; a value without ';' is trimmed and lower-cased
    // whole.
    return lower(trim(std::string_view(header).substr(0, header.find(';'))));
}

// Walks the ';' segments, taking the key as the text between ';' and the next '='. Example: in
// `multipart/mixed; boundary="a;b"` the key is "boundary" and the value "a;b"; the search for the
// next ';' resumes after the closing quote. The first matching key wins, and an empty string means
// the parameter is absent.
std::string parameter(const std::string& header, std::string_view name) {
    std::size_t pos = header.find(';');
    while (pos != std::string::npos) {
        std::size_t eq = header.find('=', pos);
        if (eq == std::string::npos) break;
        const std::string key = lower(trim(std::string_view(header).substr(pos + 1, eq - pos - 1)));
        std::size_t start = eq + 1;
        while (start < header.size() && header[start] == ' ') ++start;
        std::string value;
        std::size_t next;
        if (start < header.size() && header[start] == '"') {
            const std::size_t close = header.find('"', start + 1);
            value = header.substr(start + 1, (close == std::string::npos ? header.size() : close) - start - 1);
            next = close == std::string::npos ? std::string::npos : header.find(';', close);
        } else {
            next = header.find(';', start);
            value = std::string(trim(
                std::string_view(header).substr(start, next == std::string::npos ? std::string::npos : next - start)));
        }
        if (key == name) return value;
        pos = next;
    }
    return {};
}

// With `header` set, this follows the RFC 2047 "Q" form: '_' becomes a space and no soft line
// breaks apply. An escape such as "=41" gives 'A' in both modes.
std::string decodeQuotedPrintable(std::string_view s, bool header) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (header && c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else if (c == '=' && !header) {
            // A soft line break: '=' at the end of a line.
            std::size_t j = i + 1;
            while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
            if (j < s.size() && s[j] == '\r') ++j;
            // Setting i to the line feed lets the loop's ++i skip it, so the '=', any trailing
            // blanks and the line end all vanish. A '=' followed only by blanks up to the end of
            // the input is dropped the same way.
            if (j < s.size() && s[j] == '\n')
                i = j;
            else if (j >= s.size())
                i = j;
            else
                out += c;
        } else {
            out += c;
        }
    }
    return out;
}

// Base64 that may arrive in slices cut anywhere: the bits of a group cut by a slice's end wait for the next slice.
class CBase64Decoder {
public:
    // Each alphabet character adds 6 bits, and a byte is emitted whenever 8 are pending. Example:
    // "TWE=" gives 19, 22 and 4, which is 18 bits yielding 'M' then 'a' with 2 bits left over.
    // Characters outside the alphabet, such as line ends, are skipped. The first '=' ends decoding
    // for good, including on later calls.
    void decode(std::string_view s, std::string& out) {
        for (const char c : s) {
            if (m_ended) return;
            int v;
            if (c >= 'A' && c <= 'Z')
                v = c - 'A';
            else if (c >= 'a' && c <= 'z')
                v = c - 'a' + 26;
            else if (c >= '0' && c <= '9')
                v = c - '0' + 52;
            else if (c == '+')
                v = 62;
            else if (c == '/')
                v = 63;
            else if (c == '=') {
                m_ended = true;
                return;
            } else {
                continue;
            }
            // Older bits shift off the top of the unsigned value; this is well defined and
            // harmless, because only the lowest m_bits + 8 bits are ever read.
            m_buffer = (m_buffer << 6) | unsigned(v);
            m_bits += 6;
            if (m_bits >= 8) {
                m_bits -= 8;
                out += char((m_buffer >> m_bits) & 0xFF);
            }
        }
    }

private:
    unsigned m_buffer = 0;
    // Bits received but not yet emitted, always below 8 between characters; this is what carries a
    // group across slices.
    int m_bits = 0;
    // Set by the first '=' and never cleared, so one decoder serves exactly one base64 stream.
    bool m_ended = false;
};

// One-shot decoding with a fresh decoder. The reserve matches the 3-bytes-per-4-characters ratio
// of base64.
std::string decodeBase64(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 3 / 4);
    CBase64Decoder().decode(s, out);
    return out;
}

// Bytes count as valid UTF-8 when appending them to a sink with room for all of them leaves the
// sink's text identical to them.
bool isValidUtf8(std::string_view s) {
    CTextSink probe(s.size() + 8);
    probe.append(s);
    return probe.text() == s;
}

// Text in a MIME charset as UTF-8; text in no known charset, or marked ASCII/UTF-8 but not valid UTF-8, is read
// as windows-1252.
std::string toUtf8(std::string_view bytes, std::string charset) {
    // Example: a part marked "utf-8" that holds a byte 0xE9 alone fails the check and is read as
    // windows-1252. A charset that decodeCharset rejects still keeps its bytes unchanged if they
    // are valid UTF-8.
    charset = lower(charset);
    if (charset.empty() || charset == "us-ascii" || charset == "utf-8" || charset == "utf8") {
        if (isValidUtf8(bytes)) return std::string(bytes);
        charset = "windows-1252";
    }
    std::string out;
    if (decodeCharset(bytes, charset, out)) return out;
    if (isValidUtf8(bytes)) return std::string(bytes);
    decodeCharset(bytes, "windows-1252", out);
    return out;
}

// RFC 2047 encoded words in a header value ("=?utf-8?B?...?="); white space between two encoded words is dropped.
std::string decodeHeader(const std::string& value) {
    // Example: "=?utf-8?Q?a_b?= =?utf-8?Q?c?=" gives "a bc". The first word decodes to "a b", and
    // the blank between the two encoded words is dropped because lastWasEncoded is set.
    std::string out;
    std::size_t pos = 0;
    bool lastWasEncoded = false;
    std::string pendingSpace;
    while (pos < value.size()) {
        const std::size_t start = value.find("=?", pos);
        if (start == std::string::npos) {
            out += pendingSpace;
            out += toUtf8(std::string_view(value).substr(pos), "");
            break;
        }
        const std::size_t q1 = value.find('?', start + 2);
        const std::size_t q2 = q1 == std::string::npos ? q1 : value.find('?', q1 + 1);
        const std::size_t end = q2 == std::string::npos ? q2 : value.find("?=", q2 + 1);
        // The encoding must be a single character between the two '?'. Anything malformed takes
        // the rest of the value as plain text.
        if (end == std::string::npos || q2 != q1 + 2) {
            out += pendingSpace;
            out += toUtf8(std::string_view(value).substr(pos), "");
            break;
        }
        const std::string_view between = std::string_view(value).substr(pos, start - pos);
        if (!(lastWasEncoded && trim(between).empty())) out += pendingSpace + toUtf8(between, "");
        pendingSpace.clear();
        std::string charset = value.substr(start + 2, q1 - start - 2);
        // An RFC 2231 language suffix is cut off, so "utf-8*en" becomes "utf-8".
        charset = charset.substr(0, charset.find('*'));
        const char encoding = char(std::toupper(static_cast<unsigned char>(value[q1 + 1])));
        const std::string_view payload = std::string_view(value).substr(q2 + 1, end - q2 - 1);
        // Any encoding letter other than B, in either case, is decoded as Q.
        const std::string raw = encoding == 'B' ? decodeBase64(payload) : decodeQuotedPrintable(payload, true);
        out += toUtf8(raw, charset);
        lastWasEncoded = true;
        pos = end + 2;
    }
    return out;
}

// CR LF becomes LF, and a CR not followed by LF also becomes LF.
std::string unixLineEnds(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\r')
            out += s[i];
        else if (i + 1 >= s.size() || s[i + 1] != '\n')
            out += '\n';
    }
    return out;
}

// Undoes a body's transfer encoding slice by slice and hands each decoded slice to `take` until it returns false,
// so that a large body costs a slice's memory and is decoded only as far as it is read. Quoted-printable and
// unencoded slices end after a line feed, so that no escape, soft line break or CR LF is cut in two.
template <class Take>
void decodeInSlices(std::string_view body, const std::string& encoding, Take take) {
    // Slices are 1 MiB of encoded bytes. For the line-cut encodings, a slice grows to the next
    // line feed found within the following 4 MiB.
    constexpr std::size_t kSlice = 1 << 20;
    const bool base64 = encoding == "base64";
    CBase64Decoder decoder;
    std::string out;
    for (std::size_t pos = 0; pos < body.size();) {
        std::size_t end = std::min(body.size(), pos + kSlice);
        if (!base64 && end < body.size()) {
            // The search starts at end-1, so if the byte at end-1 is already a line feed the cut
            // stays put. Otherwise `end` lands just after the first line feed found.
            const std::size_t lineEnd = body.substr(end - 1, 4 * kSlice).find('\n');
            if (lineEnd != std::string_view::npos) {
                end += lineEnd;
            } else {
                // No line end near: cut where no escape ("=XX") and no CR LF is split.
                while (end > pos + 2 && (body[end - 1] == '=' || body[end - 1] == '\r' || body[end - 2] == '=')) --end;
            }
        }
        const std::string_view slice = body.substr(pos, end - pos);
        pos = end;
        // Base64 slices may be cut anywhere, because the decoder keeps the pending bits of a split
        // group.
        if (base64) {
            out.clear();
            decoder.decode(slice, out);
        } else if (encoding == "quoted-printable") {
            out = decodeQuotedPrintable(slice, false);
        } else {
            // Other transfer encodings (7bit, 8bit, binary, none or unknown) pass views of the
            // body without a copy.
            if (!take(slice)) return;
            continue;
        }
        if (!take(std::string_view(out))) return;
    }
}

// The text of one text part, read in pieces as its decoded bytes arrive. A piece ends after a line feed (in HTML
// after a tag's '>'), where no character of the ASCII-compatible charsets is cut; a line too long for a piece is
// cut before a UTF-8 lead byte. A charset that is not ASCII-compatible (UTF-16, UTF-32) is read in one piece, of
// at most the bytes that can fill the sink.
class CTextPartReader {
public:
    // UTF-16 and UTF-32 data is gathered whole, because searching for a line feed or '>' byte
    // could split their code units. HTML is cut after '>' except in ISO-2022 charsets, which are
    // cut at line feeds.
    CTextPartReader(CTextSink& sink, bool html, std::string charset)
        : m_sink(sink), m_html(html), m_charset(lower(charset)) {
        m_wholePart = m_charset.rfind("utf-16", 0) == 0 || m_charset.rfind("utf-32", 0) == 0 ||
                      m_charset.rfind("utf16", 0) == 0 || m_charset.rfind("utf32", 0) == 0 ||
                      m_charset.rfind("ucs-", 0) == 0 || m_charset == "unicode";
        m_cutAfter = html && m_charset.rfind("iso-2022", 0) != 0 ? '>' : '\n';
    }

    // Takes the next decoded bytes; false once the sink is done.
    bool add(std::string_view bytes) {
        if (m_wholePart) {
            // In whole-part mode, returning false at the cap stops decodeInSlices from decoding
            // any further.
            m_pending.append(bytes.substr(0, std::min(bytes.size(), kWholePartBytes - m_pending.size())));
            return m_pending.size() < kWholePartBytes;
        }
        m_pending.append(bytes);
        // Pending bytes are converted only in pieces of at least kPiece, each ending after the
        // last cut character. The remainder waits for more bytes or for finish().
        while (m_pending.size() >= kPiece && !m_sink.done()) {
            std::size_t cut = m_pending.rfind(m_cutAfter);
            if (cut != std::string::npos) {
                ++cut;
            } else if (m_pending.size() >= 4 * kPiece) {
                // A line too long for a piece: cut before its last character, which may not be whole yet.
                cut = m_pending.size() - 1;
                while (cut > 0 && (static_cast<unsigned char>(m_pending[cut]) & 0xC0) == 0x80) --cut;
                if (cut == 0) cut = m_pending.size();
            } else {
                // No cut character, and less than 4 MiB pending: wait for more bytes.
                break;
            }
            read(std::string_view(m_pending).substr(0, cut));
            m_pending.erase(0, cut);
        }
        return !m_sink.done();
    }

    // Must follow the last add(). It converts what is left (the whole part in whole-part mode),
    // then ends the part with a line break.
    void finish() {
        if (!m_sink.done()) read(m_pending);
        m_pending.clear();
        m_sink.lineBreak();
    }

private:
    static constexpr std::size_t kPiece = 1 << 20;
    static constexpr std::size_t kWholePartBytes = 4 * kMaxTextBytes;

    // Each piece is converted and read on its own, so the cut points chosen in add() decide where
    // characters and tags can be split.
    void read(std::string_view bytes) {
        const std::string text = toUtf8(bytes, m_charset);
        if (m_html)
            htmlToText(text, m_sink);
        else
            m_sink.append(unixLineEnds(text));
    }

    CTextSink& m_sink;
    bool m_html;
    std::string m_charset;
    bool m_wholePart = false;
    char m_cutAfter = '\n';
    std::string m_pending;
};

class CMailReader {
public:
    explicit CMailReader(CTextSink& sink) : m_sink(sink) {}

    // The From, To and Subject headers that decode to text each take a line, two line breaks
    // follow, and then the top entity is read at the same depth.
    void message(std::string_view data, int depth) {
        const Entity e = parseEntity(data);
        for (const char* name : {"From", "To", "Subject"}) {
            const std::string value = decodeHeader(e.header(name));
            if (value.empty()) continue;
            m_sink.append(value);
            m_sink.lineBreak();
        }
        m_sink.lineBreak();
        m_sink.lineBreak();
        entity(e, depth);
    }

private:
    void entity(const Entity& e, int depth) {
        // The depth and part bounds, plus a done sink, stop reading. m_parts is shared by nested
        // messages because they run in this same reader.
        if (depth > kMaxMimeDepth || ++m_parts > kMaxMimeParts || m_sink.done()) return;
        const std::string contentType = e.header("Content-Type");
        std::string type = mainValue(contentType);
        // An entity without a Content-Type is read as plain text.
        if (type.empty()) type = "text/plain";
        // Any part marked as an attachment is skipped, whatever its type.
        if (mainValue(e.header("Content-Disposition")) == "attachment") return;
        if (type.rfind("multipart/", 0) == 0) {
            multipart(e, parameter(contentType, "boundary"), type == "multipart/alternative", depth);
        } else if (type == "message/rfc822") {
            // Unencoded forwarded messages are parsed in place; encoded ones are decoded into a
            // local string, which outlives the recursive call.
            if (isIdentityEncoding(e)) {
                message(e.body, depth + 1);  // no copy of a forwarded message per level
            } else {
                const std::string body = decoded(e);
                message(body, depth + 1);
            }
        } else if (type == "text/plain" || type == "text/html") {
            // Types other than multipart, message/rfc822, text/plain and text/html give no text.
            CTextPartReader reader(m_sink, type == "text/html", parameter(contentType, "charset"));
            decodeInSlices(e.body, mainValue(e.header("Content-Transfer-Encoding")),
                           [&](std::string_view bytes) { return reader.add(bytes); });
            reader.finish();
        }
    }

    static bool isIdentityEncoding(const Entity& e) {
        const std::string encoding = mainValue(e.header("Content-Transfer-Encoding"));
        return encoding != "base64" && encoding != "quoted-printable";
    }

    std::string decoded(const Entity& e) const {
        const std::string encoding = mainValue(e.header("Content-Transfer-Encoding"));
        if (encoding == "base64") return decodeBase64(e.body);
        if (encoding == "quoted-printable") return decodeQuotedPrintable(e.body, false);
        return std::string(e.body);
    }

    // Only lines between delimiters form parts, so the preamble and the epilogue after
    // "--boundary--" are dropped. Without a closing delimiter, the last part runs to the end of
    // the body.
    void multipart(const Entity& e, const std::string& boundary, bool alternative, int depth) {
        if (boundary.empty()) return;
        const std::string delimiter = "--" + boundary;
        std::vector<std::string_view> parts;
        std::string_view body = e.body;
        std::size_t pos = 0;
        std::size_t partStart = std::string_view::npos;
        while (pos < body.size() && parts.size() < std::size_t(kMaxMimeParts)) {
            std::size_t end = body.find('\n', pos);
            if (end == std::string_view::npos) end = body.size();
            std::string_view line = body.substr(pos, end - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // Any line that starts with the delimiter counts, even when other text follows it.
            if (line.substr(0, delimiter.size()) == delimiter) {
                if (partStart != std::string_view::npos) parts.push_back(body.substr(partStart, pos - partStart));
                if (line.substr(delimiter.size(), 2) == "--") {
                    partStart = std::string_view::npos;
                    break;
                }
                partStart = std::min(end + 1, body.size());
            }
            pos = end + 1;
        }
        if (partStart != std::string_view::npos && partStart < body.size()) parts.push_back(body.substr(partStart));
        std::vector<Entity> entities;
        for (std::string_view p : parts) {
            // The line end before a delimiter belongs to the delimiter.
            if (!p.empty() && p.back() == '\n') p.remove_suffix(1);
            if (!p.empty() && p.back() == '\r') p.remove_suffix(1);
            entities.push_back(parseEntity(p));
        }
        if (alternative) {
            // One rendering of the same content: plain text when there is one, else HTML, else the first part.
            const Entity* chosen = nullptr;
            // The search goes by type over all parts, so a plain text part wins even when it comes
            // after the HTML part.
            for (const char* wanted : {"text/plain", "text/html"}) {
                for (const Entity& part : entities)
                    if (!chosen && mainValue(part.header("Content-Type")) == wanted) chosen = &part;
            }
            if (!chosen && !entities.empty()) chosen = &entities.front();
            if (chosen) entity(*chosen, depth + 1);
            return;
        }
        // Parts that are not alternatives are read in order, one level deeper.
        for (const Entity& part : entities) entity(part, depth + 1);
    }

    CTextSink& m_sink;
    // Entities visited so far across the whole mail, compared with kMaxMimeParts.
    int m_parts = 0;
};

}  // namespace

// Any bytes are read as a message, so this always reports success, even when no text came out.
bool convertEml(std::string_view bytes, CTextSink& sink) {
    CMailReader(sink).message(bytes, 0);
    return true;
}

}  // namespace kr::doctext
