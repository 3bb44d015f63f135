// Document text by content: which format a document is (looked at its bytes, never its name), and its text.
//
// Text layout shared by every format: a paragraph, heading, list item or table row ends with a line feed, cells of
// a row are separated by one TAB, empty cells and rows give nothing. What each format contributes:
//   PDF        page texts in reading order, a line feed between pages (poppler)
//   docx       body, footnotes, endnotes, comments, headers, footers; deleted text and field codes left out
//   xlsx       worksheets in workbook order: shared and inline strings, numbers as written in the cell
//   pptx/ppsx  slides in presentation order, then their notes
//   ODF        content.xml (flat ODF: the office:body of the file); tracked deletions left out
//   EPUB, FB2  the spine's documents in order / the bodies; scripts, styles and binary data left out
//   RTF        text with \uN, \'hh in the document's code page; destinations (\*, font and colour tables, pictures,
//              objects, field instructions) left out
//   doc/wps    Word 97-2003: the piece table's text (8-bit and UTF-16 pieces), field codes left out
//   xls/et     Excel 97-2003 (BIFF8): sheets in order, strings and numbers
//   ppt/dps    PowerPoint 97-2003: text of the slides in order, then of the notes
//   eml        From, To and Subject, then the text parts (quoted-printable, base64, charsets)
// Encrypted documents (a PDF that the empty password does not open, encrypted zip entries or ODF parts, Office
// files with encryption) give no text. Every bound of limits.h applies; a bound keeps the text so far.
#pragma once

#include <string>
#include <string_view>

#include "helpers/doctext/convert/textsink.h"

namespace kr::doctext {

enum class DocumentFormat {
    Unknown,
    Pdf,
    Docx,
    Xlsx,
    Pptx,
    Odf,
    FlatOdf,
    Epub,
    Fb2,
    Rtf,
    Word,
    Excel,
    PowerPoint,
    Eml
};

// A short name of the format ("docx", "pdf", ...; "unknown").
const char* formatName(DocumentFormat format);

// Reads a whole document file. False when it cannot be read, is not a regular file, or is larger than
// kMaxDocumentBytes.
bool readDocumentFile(const std::string& path, std::string& bytes);

// The format of the document held in `bytes`; Unknown when no converter reads it (xlsb, chm, mobi, tcr, plain
// text, anything else).
DocumentFormat identifyDocument(std::string_view bytes);

// Writes the document's text into `sink`. False when the document cannot be read as that format at all; a
// document read only in part (damaged after some text, or cut by a bound) gives true with the text so far.
bool convertDocument(std::string_view bytes, DocumentFormat format, CTextSink& sink);

}  // namespace kr::doctext
