// The converters of the single formats, used by converter.cpp. Each writes into the sink and returns false only
// when the document is not readable as its format at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "helpers/doctext/convert/textsink.h"
#include "helpers/doctext/convert/xmlreader.h"
#include "helpers/doctext/convert/zipreader.h"

namespace kr::doctext {

bool convertPdf(std::string_view bytes, CTextSink& sink);
bool convertDocx(CZipReader& zip, CTextSink& sink);
bool convertXlsx(CZipReader& zip, CTextSink& sink);
bool convertPptx(CZipReader& zip, CTextSink& sink);
bool convertOdf(CZipReader& zip, CTextSink& sink);
bool convertFlatOdf(std::string_view bytes, CTextSink& sink);
bool convertEpub(CZipReader& zip, CTextSink& sink);
bool convertFb2(std::string_view bytes, CTextSink& sink);
bool convertRtf(std::string_view bytes, CTextSink& sink);
bool convertWord(std::string_view bytes, CTextSink& sink);
bool convertExcel(std::string_view bytes, CTextSink& sink);
bool convertPowerPoint(std::string_view bytes, CTextSink& sink);
bool convertEml(std::string_view bytes, CTextSink& sink);

// Text of an HTML document (tags dropped, entities decoded, script and style left out, block ends as line feeds);
// tolerant of any markup.
void htmlToText(std::string_view html, CTextSink& sink);

// Reads the XML part `name` of the archive through `handler`. A refused part (entity declarations, external
// entities) takes back whatever it wrote to the sink. Returns the reader's result, or Malformed when the entry is
// missing, encrypted or damaged before any XML.
CXmlReader::Result readXmlPart(CZipReader& zip, const std::string& name, IXmlHandler& handler, CTextSink& sink);
// The same for an XML document held in memory.
CXmlReader::Result readXmlDocument(std::string_view xml, IXmlHandler& handler, CTextSink& sink);

// One relationship of an OPC part (OOXML).
struct Relationship {
    std::string id, type, target;  // target resolved to an archive path; empty for external targets
};
// The relationships of `part` ("" for the package), read from its "_rels/<name>.rels".
std::vector<Relationship> readRelationships(CZipReader& zip, const std::string& part);
// True when a relationship type URI ends in "/<kind>" ("officeDocument", "footnotes", ...).
bool relationshipIs(const Relationship& r, std::string_view kind);

}  // namespace kr::doctext
