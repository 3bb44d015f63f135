/*
 * Wraps the expat parser. Static callbacks route element and text events through Impl to an
 * IXmlHandler, giving element and attribute names without their namespace prefix. Character data
 * is buffered in Impl::pending and handed on at each element boundary, at the end of input, or in
 * pieces once a run reaches kRunPiece bytes. Entity declarations, external entities other than the
 * DTD, nesting past kMaxXmlDepth and a handler's stop() all halt parsing, and feed maps the reason
 * for the failure to a Result. Unknown encodings are accepted when singleByteTable has a table for
 * them.
 */
#include "helpers/doctext/convert/xmlreader.h"

#include <expat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "helpers/doctext/convert/codepage.h"
#include "helpers/doctext/convert/limits.h"
#include "helpers/doctext/convert/textsink.h"

namespace kr::doctext {

namespace {

std::string_view localName(const char* name) {
    // Takes the text after the last colon: "a:b:c" gives "c".
    const char* colon = std::strrchr(name, ':');
    return colon ? std::string_view(colon + 1) : std::string_view(name);
}

// A long run is handed on in pieces cut after white space, so that no word is split between two pieces (unless
// it is longer than kMaxXmlWordBytes).
constexpr std::size_t kRunPiece = 64 * 1024;

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

const char* CXmlAttributes::value(std::string_view name) const {
    if (!m_atts) return nullptr;
    // m_atts is expat's array of name, value pairs, ended by a null name.
    for (const char** a = m_atts; a[0]; a += 2)
        if (localName(a[0]) == name) return a[1];
    return nullptr;
}

const char* CXmlAttributes::prefixedValue(std::string_view name) const {
    if (!m_atts) return nullptr;
    for (const char** a = m_atts; a[0]; a += 2)
        if (std::strchr(a[0], ':') && localName(a[0]) == name) return a[1];
    return nullptr;
}

long CXmlAttributes::number(std::string_view name, long fallback) const {
    const char* v = value(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // The whole value must parse as a non-negative decimal. "12px" or "-3" give the fallback;
    // strtol still accepts leading white space and a '+'.
    return (end && *end == '\0' && n >= 0) ? n : fallback;
}

char32_t htmlEntity(std::string_view name) {
    struct Entity {
        const char* name;
        char32_t cp;
    };
    static constexpr Entity kEntities[] = {
        {"nbsp", 0xA0},    {"amp", '&'},      {"lt", '<'},        {"gt", '>'},       {"quot", '"'},
        {"apos", '\''},    {"shy", 0xAD},     {"copy", 0xA9},     {"reg", 0xAE},     {"trade", 0x2122},
        {"mdash", 0x2014}, {"ndash", 0x2013}, {"hellip", 0x2026}, {"lsquo", 0x2018}, {"rsquo", 0x2019},
        {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"laquo", 0xAB},    {"raquo", 0xBB},   {"bull", 0x2022},
        {"middot", 0xB7},  {"deg", 0xB0},     {"times", 0xD7},    {"divide", 0xF7},  {"euro", 0x20AC},
        {"pound", 0xA3},   {"yen", 0xA5},     {"cent", 0xA2},     {"sect", 0xA7},    {"para", 0xB6},
        {"iexcl", 0xA1},   {"iquest", 0xBF},  {"auml", 0xE4},     {"ouml", 0xF6},    {"uuml", 0xFC},
        {"Auml", 0xC4},    {"Ouml", 0xD6},    {"Uuml", 0xDC},     {"szlig", 0xDF},   {"eacute", 0xE9},
        {"egrave", 0xE8},  {"ecirc", 0xEA},   {"aacute", 0xE1},   {"agrave", 0xE0},  {"acirc", 0xE2},
        {"ccedil", 0xE7},  {"ntilde", 0xF1},  {"oacute", 0xF3},   {"iacute", 0xED},  {"uacute", 0xFA},
        {"Eacute", 0xC9},  {"aring", 0xE5},   {"oslash", 0xF8},   {"aelig", 0xE6},   {"thinsp", 0x2009},
        {"ensp", 0x2002},  {"emsp", 0x2003},  {"zwnj", 0x200C},   {"zwj", 0x200D},   {"lrm", 0x200E},
        {"rlm", 0x200F},   {"prime", 0x2032}, {"rarr", 0x2192},   {"larr", 0x2190},  {"minus", 0x2212},
        {"plusmn", 0xB1},  {"frac12", 0xBD},  {"frac14", 0xBC},   {"frac34", 0xBE},  {"sup2", 0xB2},
    };
    for (const Entity& e : kEntities)
        if (name == e.name) return e.cp;
    // 0 means the name is not in the table.
    return 0;
}

void IXmlHandler::skippedEntity(std::string_view name) {
    const char32_t cp = htmlEntity(name);
    // Unknown names produce no text.
    if (!cp) return;
    std::string s;
    appendUtf8(s, cp);
    text(s);
}

struct CXmlReader::Impl {
    XML_Parser parser = nullptr;
    IXmlHandler* handler = nullptr;
    std::string pending;
    // The length of `pending` up to its last white space (0: none): each byte of a run is looked at once.
    std::size_t pendingWords = 0;
    int depth = 0;
    bool refused = false;
    bool tooDeep = false;
    bool stopped = false;

    // XML_FALSE makes the stop final: XML_Parse then returns an error, which feed turns into a
    // Result from the flags below.
    void halt() { XML_StopParser(parser, XML_FALSE); }

    void flush() {
        if (pending.empty()) return;
        handler->text(pending);
        pending.clear();
        pendingWords = 0;
    }

    void addText(const char* s, int len) {
        const std::size_t before = pending.size();
        pending.append(s, std::size_t(len));
        // Only the bytes just added are scanned, from the end back, for the last white space.
        for (std::size_t i = pending.size(); i > before; --i)
            if (isXmlSpace(pending[i - 1])) {
                pendingWords = i;
                break;
            }
        if (pending.size() < kRunPiece) return;
        std::size_t done = 0;
        if (pendingWords > 0) {
            handOn(0, pendingWords);
            done = pendingWords;
        }
        // What is left has no white space: a word too long to be one is handed on in pieces cut before a UTF-8
        // lead byte.
        while (!stopped && pending.size() - done >= kMaxXmlWordBytes) {
            std::size_t piece = kMaxXmlWordBytes;
            while (piece > 1 && (static_cast<unsigned char>(pending[done + piece]) & 0xC0) == 0x80) --piece;
            handOn(done, piece);
            done += piece;
        }
        pending.erase(0, done);
        pendingWords = 0;
    }

    void handOn(std::size_t at, std::size_t length) {
        handler->text(std::string_view(pending).substr(at, length));
        // The handler's stop() is checked after each piece.
        if (handler->stop()) {
            stopped = true;
            halt();
        }
    }

    static void XMLCALL onStart(void* data, const char* name, const char** atts) {
        auto* self = static_cast<Impl*>(data);
        // Pending text goes out before the element event so the handler sees events in document
        // order; stop() is checked at every element start.
        self->flush();
        if (self->handler->stop()) {
            self->stopped = true;
            self->halt();
            return;
        }
        // Depth is counted before the handler is called, so a too-deep element never reaches it.
        if (++self->depth > kMaxXmlDepth) {
            self->tooDeep = true;
            self->halt();
            return;
        }
        self->handler->startElement(localName(name), CXmlAttributes(atts));
    }
    static void XMLCALL onEnd(void* data, const char* name) {
        auto* self = static_cast<Impl*>(data);
        self->flush();
        --self->depth;
        self->handler->endElement(localName(name));
    }
    static void XMLCALL onText(void* data, const char* s, int len) { static_cast<Impl*>(data)->addText(s, len); }
    static void XMLCALL onEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                     const XML_Char*, const XML_Char*, const XML_Char*) {
        auto* self = static_cast<Impl*>(data);
        // Any entity declaration, internal or external, ends the document as refused, so no
        // declared entity is ever expanded.
        self->refused = true;
        self->halt();
    }
    static void XMLCALL onSkippedEntity(void* data, const XML_Char* name, int isParameter) {
        // Parameter entities are ignored.
        if (isParameter) return;
        auto* self = static_cast<Impl*>(data);
        std::string buf;
        const char32_t cp = htmlEntity(name);
        if (!cp) {
            self->handler->skippedEntity(name);
            return;
        }
        appendUtf8(buf, cp);
        // Known names join the current text run directly; other names go to the handler's
        // skippedEntity.
        self->pending += buf;
    }
    // Called for the external DTD subset (and the foreign DTD) with a null context: an empty DTD is "read" in its
    // place, so that entities it would declare are reported as skipped instead of failing the document. Any other
    // external entity is refused.
    static int XMLCALL onExternalEntity(XML_Parser parser, const XML_Char* context, const XML_Char*, const XML_Char*,
                                        const XML_Char*) {
        auto* self = static_cast<Impl*>(XML_GetUserData(parser));
        if (context) {
            self->refused = true;
            return XML_STATUS_ERROR;
        }
        XML_Parser dtd = XML_ExternalEntityParserCreate(parser, nullptr, nullptr);
        if (!dtd) return XML_STATUS_ERROR;
        const XML_Status status = XML_Parse(dtd, "", 0, XML_TRUE);
        XML_ParserFree(dtd);
        return status == XML_STATUS_OK ? XML_STATUS_OK : XML_STATUS_ERROR;
    }
    static int XMLCALL onUnknownEncoding(void*, const XML_Char* name, XML_Encoding* info) {
        int table[256];
        if (!singleByteTable(name, table)) return XML_STATUS_ERROR;
        // Every byte maps to one code point, so no convert function is needed.
        for (int b = 0; b < 256; ++b) info->map[b] = table[b];
        info->data = nullptr;
        info->convert = nullptr;
        info->release = nullptr;
        return XML_STATUS_OK;
    }
};

CXmlReader::CXmlReader(IXmlHandler& handler) : m_impl(new Impl) {
    m_impl->handler = &handler;
    XML_Parser p = XML_ParserCreate(nullptr);
    m_impl->parser = p;
    // Without a parser the result stays Malformed, and feed returns false at once.
    if (!p) {
        m_result = Result::Malformed;
        return;
    }
    XML_SetUserData(p, m_impl);
    XML_SetElementHandler(p, &Impl::onStart, &Impl::onEnd);
    XML_SetCharacterDataHandler(p, &Impl::onText);
    XML_SetEntityDeclHandler(p, &Impl::onEntityDecl);
    XML_SetSkippedEntityHandler(p, &Impl::onSkippedEntity);
    XML_SetExternalEntityRefHandler(p, &Impl::onExternalEntity);
    // Together with the foreign DTD, parameter entity parsing makes expat call onExternalEntity
    // with a null context even without a DOCTYPE. Undeclared entities are then reported as skipped
    // instead of being errors.
    XML_SetUnknownEncodingHandler(p, &Impl::onUnknownEncoding, nullptr);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE);
    XML_UseForeignDTD(p, XML_TRUE);
}

CXmlReader::~CXmlReader() {
    if (m_impl->parser) XML_ParserFree(m_impl->parser);
    // m_impl is owned by this object and freed here.
    delete m_impl;
}

bool CXmlReader::feed(std::string_view piece, bool last) {
    // Once the result is no longer Ok, later calls do nothing and return false.
    if (!m_impl->parser || m_result != Result::Ok) return false;
    // expat takes int lengths: hand large pieces over in slices.
    constexpr std::size_t kSlice = 1 << 20;
    // With last set, an empty piece still passes once through the loop, making the final XML_Parse
    // call with length 0.
    do {
        const std::size_t n = std::min(piece.size(), kSlice);
        const bool final = last && n == piece.size();
        if (XML_Parse(m_impl->parser, piece.data(), int(n), final) != XML_STATUS_OK) {
            // Refused takes precedence over TooDeep, and TooDeep over Stopped.
            if (m_impl->refused)
                m_result = Result::Refused;
            else if (m_impl->tooDeep)
                m_result = Result::TooDeep;
            else if (m_impl->stopped)
                m_result = Result::Stopped;
            else
                m_result = Result::Malformed;
            return false;
        }
        piece.remove_prefix(n);
    } while (!piece.empty());
    if (last) {
        // Text left after the final parse is handed on without a stop() check. The return is false
        // because no more input can follow.
        m_impl->flush();
        return false;
    }
    return true;
}

CXmlReader::Result CXmlReader::parse(std::string_view document, IXmlHandler& handler) {
    CXmlReader reader(handler);
    reader.feed(document, true);
    return reader.result();
}

}  // namespace kr::doctext
