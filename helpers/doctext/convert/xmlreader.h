// A streaming XML reader over expat for the converters: element names are reduced to their local part ("w:t" ->
// "t"), text arrives in whole runs (a run still open when the input breaks off is dropped), and hostile XML is
// refused rather than expanded.
//
// Refused (Result::Refused): any entity declaration (the internal subset of a document type declaration is where
// "billion laughs" and external-entity attacks live) and any reference to an external entity. A document type
// declaration that only names an external DTD is allowed, but the DTD is never read; references to entities it
// would have declared (XHTML's &nbsp; and friends) reach IXmlHandler::skippedEntity. The same holds without any
// document type declaration.
// Nesting deeper than kMaxXmlDepth ends the part (Result::TooDeep).
#pragma once

#include <string>
#include <string_view>

namespace kr::doctext {

class CTextSink;

// Attributes of a start tag: pairs of (qualified name, value), ending with a null name (expat's layout).
class CXmlAttributes {
public:
    explicit CXmlAttributes(const char** atts) : m_atts(atts) {}
    // The value of the first attribute whose local name is `localName`; null when there is none.
    const char* value(std::string_view localName) const;
    // The value of the first attribute with a namespace prefix and that local name ("r:id" where "id" exists too).
    const char* prefixedValue(std::string_view localName) const;
    // The value as a non-negative integer, or `fallback` when absent or not a number.
    long number(std::string_view localName, long fallback) const;

private:
    const char** m_atts;
};

// What a format's converter does with the XML's events. Names are local names (prefix removed).
class IXmlHandler {
public:
    virtual ~IXmlHandler() = default;
    virtual void startElement(std::string_view name, const CXmlAttributes& attributes) = 0;
    virtual void endElement(std::string_view name) = 0;
    // A whole run of character data between two tags (UTF-8).
    virtual void text(std::string_view run) = 0;
    // An entity reference the reader does not know (&nbsp; in XHTML); the default knows the HTML names.
    virtual void skippedEntity(std::string_view name);
    // True to stop reading (the sink is done, say).
    virtual bool stop() const { return false; }
};

// The character a named HTML entity stands for (nbsp -> U+00A0, mdash -> U+2014, ...); 0 when unknown.
char32_t htmlEntity(std::string_view name);

class CXmlReader {
public:
    enum class Result { Ok, Malformed, Refused, TooDeep, Stopped };

    explicit CXmlReader(IXmlHandler& handler);
    ~CXmlReader();
    CXmlReader(const CXmlReader&) = delete;
    CXmlReader& operator=(const CXmlReader&) = delete;

    // Feeds the next piece of the document; `last` marks its end. Returns false once the reader has finished
    // (an error, a refusal, a stop, or the end); result() then says why.
    bool feed(std::string_view piece, bool last);
    Result result() const { return m_result; }

    // Reads a whole document held in memory.
    static Result parse(std::string_view document, IXmlHandler& handler);

private:
    struct Impl;
    Impl* m_impl;
    Result m_result = Result::Ok;
};

}  // namespace kr::doctext
