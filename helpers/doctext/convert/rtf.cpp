// Rich Text Format: a tokenizer over control words, control symbols, groups and text. Text bytes are decoded in
// the code page of the current font (\fN with \fcharset or \cpg in the font table) or of the document (\ansicpgN);
// \uN gives a code point and skips the \ucN characters that follow it (its 8-bit fallback).
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "helpers/doctext/convert/codepage.h"
#include "helpers/doctext/convert/formats.h"

namespace kr::doctext {

namespace {

bool isSkippedDestination(std::string_view word) {
    static constexpr std::string_view kSkipped[] = {"fonttbl",
                                                    "colortbl",
                                                    "stylesheet",
                                                    "info",
                                                    "pict",
                                                    "object",
                                                    "objdata",
                                                    "themedata",
                                                    "colorschememapping",
                                                    "datastore",
                                                    "latentstyles",
                                                    "listtable",
                                                    "listoverridetable",
                                                    "revtbl",
                                                    "rsidtbl",
                                                    "generator",
                                                    "xmlnstbl",
                                                    "filetbl",
                                                    "fldinst",
                                                    "bkmkstart",
                                                    "bkmkend",
                                                    "nonshppict",
                                                    "shppict",
                                                    "sp",
                                                    "sn",
                                                    "sv",
                                                    "datafield",
                                                    "formfield",
                                                    "mmathPr",
                                                    "pgdsctbl",
                                                    "protusertbl",
                                                    "userprops",
                                                    "xmlopen",
                                                    "blipuid",
                                                    "wgrffmtfilter",
                                                    "operator",
                                                    "author",
                                                    "title",
                                                    "subject",
                                                    "keywords",
                                                    "comment",
                                                    "doccomm",
                                                    "company",
                                                    "category",
                                                    "listtext",
                                                    "pntext",
                                                    "pntxta",
                                                    "pntxtb",
                                                    "template",
                                                    "docvar",
                                                    "background",
                                                    "fchars",
                                                    "lchars",
                                                    "falt",
                                                    "panose"};
    for (const std::string_view s : kSkipped)
        if (word == s) return true;
    return false;
}

class CRtfReader {
public:
    CRtfReader(std::string_view data, CTextSink& sink) : m_data(data), m_sink(sink) {}

    void run() {
        // The bottom entry stands for the state outside any group; the '{' at the data start
        // pushes the document group on top of it.
        m_groups.push_back({});
        std::size_t steps = 0;
        while (m_pos < m_data.size()) {
            // done() also consults the deadline, so it is checked only every 4096 steps; full() is
            // checked on every step.
            if (++steps % 4096 == 0 && m_sink.done()) break;
            if (m_sink.full()) break;
            const char c = m_data[m_pos];
            if (c == '{') {
                ++m_pos;
                flushBytes();
                // Counting the base entry, the stack never holds more than kMaxRtfDepth entries.
                if (m_groups.size() >= std::size_t(kMaxRtfDepth)) {
                    m_broken = true;  // nesting past the bound: stop with the text so far
                    break;
                }
                m_groups.push_back(m_groups.back());
                // A new group inherits all of its parent's state but starts with firstToken set,
                // so only its own first control word can make it a skipped destination.
                m_groups.back().firstToken = true;
            } else if (c == '}') {
                ++m_pos;
                flushBytes();
                if (m_groups.size() > 1) m_groups.pop_back();
                m_skipChars = 0;
                if (m_groups.size() == 1) {
                    flushPending(Flush::All);
                    return;  // the end of the document group
                }
            } else if (c == '\\') {
                ++m_pos;
                controlItem();
                // Cleared after the item, so controlWord still sees whether the word is the
                // group's first token. A \* before a destination word has already marked the group
                // skipped by itself.
                if (!m_groups.empty()) m_groups.back().firstToken = false;
            } else if (c == '\r' || c == '\n') {
                // Raw CR and LF are not text in RTF; only \par and similar words make line feeds.
                ++m_pos;
            } else {
                ++m_pos;
                textByte(c);
                m_groups.back().firstToken = false;
            }
        }
        // Input ended inside the document group (its last word may be cut), or a bound was reached.
        flushBytes();
        // If the input ran out before the closing brace and no bound stopped the reading, the last
        // word may be cut, so it is dropped. When the depth bound, the cap or the deadline ended
        // reading, all pending text is kept.
        flushPending(m_pos >= m_data.size() && !m_broken && !m_sink.done() ? Flush::DropLastWord : Flush::All);
    }

private:
    struct Group {
        bool skip = false;
        bool inFontTable = false;
        bool firstToken = true;
        int unicodeSkip = 1;
        int codePage = 0;  // 0: the document's
    };

    Group& group() { return m_groups.back(); }

    // Called with m_pos just after a backslash. A control word is up to 32 letters, an optional
    // '-' and up to 10 digits, and one following space is eaten as its delimiter. Example: "\fs24
    // x" gives word "fs" and param 24, and the next character read is 'x'.
    void controlItem() {
        if (m_pos >= m_data.size()) return;
        const char c = m_data[m_pos];
        if (std::isalpha(static_cast<unsigned char>(c))) {
            const std::size_t start = m_pos;
            while (m_pos < m_data.size() && std::isalpha(static_cast<unsigned char>(m_data[m_pos])) &&
                   m_pos - start < 32)
                ++m_pos;
            const std::string_view word = m_data.substr(start, m_pos - start);
            bool hasParam = false;
            long param = 0;
            bool negative = false;
            if (m_pos < m_data.size() && m_data[m_pos] == '-') {
                negative = true;
                ++m_pos;
            }
            const std::size_t digits = m_pos;
            while (m_pos < m_data.size() && std::isdigit(static_cast<unsigned char>(m_data[m_pos])) &&
                   m_pos - digits < 10) {
                param = param * 10 + (m_data[m_pos] - '0');
                ++m_pos;
            }
            hasParam = m_pos > digits;
            if (negative) param = -param;
            if (m_pos < m_data.size() && m_data[m_pos] == ' ') ++m_pos;
            controlWord(word, hasParam, param);
            return;
        }
        ++m_pos;
        switch (c) {
            case '\'': {
                // With fewer than two characters left, nothing more is consumed.
                if (m_pos + 2 > m_data.size()) return;
                const int hi = hexValue(m_data[m_pos]), lo = hexValue(m_data[m_pos + 1]);
                m_pos += 2;
                // Example: \'e9 adds the byte 0xE9 in the current code page. A pair that is not
                // hex is consumed and dropped.
                if (hi >= 0 && lo >= 0) textByte(char(hi * 16 + lo));
                return;
            }
            case '*':
                // \* marks an optional destination: the whole group is skipped.
                group().skip = true;
                return;
            case '\\':
            case '{':
            case '}':
                textByte(c);
                return;
            case '~':
                symbol(0xA0);
                return;
            case '_':
                symbol('-');
                return;
            case '\r':
            case '\n':
                layout('\n');
                return;
            case '-':
            case '|':
            case ':':
            default:
                if (m_skipChars > 0) --m_skipChars;
                return;
        }
    }

    void controlWord(std::string_view word, bool hasParam, long param) {
        Group& g = group();
        // Only a group's first control word can mark it as a destination.
        if (g.firstToken && isSkippedDestination(word)) {
            g.skip = true;
            if (word == "fonttbl") g.inFontTable = true;
        }
        // inFontTable is inherited by subgroups, so entries such as {\f1\fcharset204 Name;} inside
        // the table are still recorded.
        if (g.inFontTable) {
            if (word == "f" && hasParam)
                m_fontTableFont = param;
            else if (word == "fcharset" && hasParam)
                m_fontCodePages[m_fontTableFont] = codePageOfCharset(int(param));
            else if (word == "cpg" && hasParam)
                m_fontCodePages[m_fontTableFont] = int(param);
            // Inside the font table, no other control word applies.
            return;
        }
        if (word == "ansicpg" && hasParam)
            m_documentCodePage = int(param);
        else if (word == "mac")
            m_documentCodePage = 10000;
        else if (word == "pc")
            m_documentCodePage = 437;
        else if (word == "pca")
            m_documentCodePage = 850;
        else if (word == "uc" && hasParam)
            g.unicodeSkip = int(std::max(0L, std::min(param, 16L)));
        else if (word == "f" && hasParam) {
            // Bytes gathered so far are decoded in the old code page. A font missing from the
            // table falls back to 0, the document's code page.
            flushBytes();
            const auto it = m_fontCodePages.find(param);
            g.codePage = it == m_fontCodePages.end() ? 0 : it->second;
        } else if (word == "u" && hasParam) {
            flushBytes();
            unicodeUnit(char16_t(param < 0 ? param + 65536 : param));
            // The next unicodeSkip text bytes or control symbols are the fallback for this
            // character and are skipped.
            m_skipChars = g.unicodeSkip;
        } else if (word == "bin" && hasParam) {
            // \binN skips N raw bytes, clamped to what remains of the data.
            m_pos += std::size_t(std::max(0L, std::min<long>(param, long(m_data.size() - m_pos))));
        } else if (word == "par" || word == "line" || word == "row" || word == "sect" || word == "page" ||
                   word == "nestrow") {
            layout('\n');
        } else if (word == "tab" || word == "cell" || word == "nestcell") {
            layout('\t');
        } else if (word == "emdash")
            symbol(0x2014);
        else if (word == "endash")
            symbol(0x2013);
        else if (word == "bullet")
            symbol(0x2022);
        else if (word == "lquote")
            symbol(0x2018);
        else if (word == "rquote")
            symbol(0x2019);
        else if (word == "ldblquote")
            symbol(0x201C);
        else if (word == "rdblquote")
            symbol(0x201D);
        else if (word == "emspace" || word == "enspace" || word == "qmspace")
            symbol(' ');
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    void textByte(char c) {
        // Fallback characters are consumed even inside a skipped group.
        if (m_skipChars > 0) {
            --m_skipChars;
            return;
        }
        if (group().skip) return;
        const int codePage = group().codePage ? group().codePage : m_documentCodePage;
        // A change of effective code page decodes the earlier run first, so each run is decoded
        // with one table.
        if (codePage != m_bytesCodePage) flushBytes();
        m_bytesCodePage = codePage;
        m_bytes += c;
    }

    void symbol(char32_t cp) {
        // Flushes first, so the symbol comes after the bytes read before it.
        flushBytes();
        if (m_skipChars > 0) {
            --m_skipChars;
            return;
        }
        if (group().skip) return;
        appendUtf8(m_pending, cp);
    }

    void unicodeUnit(char16_t unit) {
        if (group().skip) return;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            m_highSurrogate = unit;
            return;
        }
        char32_t cp = unit;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            cp = m_highSurrogate ? 0x10000 + ((char32_t(m_highSurrogate) - 0xD800) << 10) + (unit - 0xDC00) : 0xFFFD;
        }
        m_highSurrogate = 0;
        appendUtf8(m_pending, cp);
    }

    void layout(char mark) {
        flushBytes();
        if (group().skip) return;
        // Pending text goes to the sink before the mark, keeping the order; the sink itself
        // collapses repeated breaks.
        flushPending(Flush::All);
        if (mark == '\n')
            m_sink.lineBreak();
        else
            m_sink.tab();
    }

    void flushBytes() {
        if (m_bytes.empty()) return;
        bool ascii = true;
        for (const char c : m_bytes)
            if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
        std::string decoded;
        // Pure ASCII is copied as is. Other runs are decoded in their code page, and if that
        // fails, as windows-1252.
        if (ascii || !decodeCharset(m_bytes, codePageName(m_bytesCodePage), decoded)) {
            if (!ascii)
                decodeCharset(m_bytes, "windows-1252", decoded);
            else
                decoded = m_bytes;
        }
        m_pending += decoded;
        m_bytes.clear();
        // Past 64 KiB, the text up to the last white space is handed on; the last word may still
        // continue.
        if (m_pending.size() > 64 * 1024) flushPending(Flush::KeepLastWord);
    }

    // How much pending text goes to the sink: all of it; all but a last word that may still go on; all but a last
    // word that the end of the input cut.
    enum class Flush { All, KeepLastWord, DropLastWord };
    void flushPending(Flush how) {
        if (m_pending.empty()) return;
        if (how == Flush::All) {
            m_sink.append(m_pending);
            m_pending.clear();
            return;
        }
        // Hands on the text up to and including the last space, TAB or LF. Example: "ab cd" sends
        // "ab " and keeps "cd", or drops it for DropLastWord. With no white space, KeepLastWord
        // hands on nothing.
        const std::size_t cut = m_pending.find_last_of(" \t\n");
        if (cut != std::string::npos) {
            m_sink.append(std::string_view(m_pending).substr(0, cut + 1));
            m_pending.erase(0, cut + 1);
        }
        if (how == Flush::DropLastWord) m_pending.clear();
    }

    std::string_view m_data;
    CTextSink& m_sink;
    std::size_t m_pos = 0;
    std::vector<Group> m_groups;
    // Maps a font number from the table to its code page.
    std::map<long, int> m_fontCodePages;
    // The last \fN seen in the font table; a following \fcharset or \cpg applies to that font.
    long m_fontTableFont = 0;
    // windows-1252 is used when the document has no \ansicpg.
    int m_documentCodePage = 1252;
    int m_skipChars = 0;
    char16_t m_highSurrogate = 0;
    std::string m_bytes;
    int m_bytesCodePage = 1252;
    std::string m_pending;
    bool m_broken = false;
};

}  // namespace

bool convertRtf(std::string_view bytes, CTextSink& sink) {
    // The document group opens at the first "{\rtf".
    const std::size_t start = bytes.find("{\\rtf");
    if (start == std::string_view::npos) return false;
    // Bytes before the first "{\rtf" are ignored, and reading stops at the document group's
    // closing brace; the result is false only when "{\rtf" is absent.
    CRtfReader(bytes.substr(start), sink).run();
    return true;
}

}  // namespace kr::doctext
