// Small writers of document fixtures for the document text tests: each returns the bytes of a minimal but
// well-formed document of its format whose text the tests know. Nothing here reads documents.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace kr::test {

// PDF with one page per entry; lines split at '\n'. The text is drawn in a font with /Widths and a /ToUnicode
// map, so any Unicode text comes back out. `locked`: an /Encrypt entry that the empty password does not open.
// `rotate`: every page shown turned by that many degrees (/Rotate); its lines start 52 pt below the top edge of
// the US Letter media box (612 x 792 pt), 14 pt apart.
QByteArray makePdf(const QStringList& pages, bool locked = false, int rotate = 0);

// A zip archive of (name, bytes) entries in that order, deflated ("mimetype" entries are stored; with `deflate`
// false, every entry). `encrypted` names entries to encrypt (traditional PKWARE, password "secret").
struct ZipEntry {
    QString name;
    QByteArray bytes;
};
QByteArray makeZip(const QList<ZipEntry>& entries, const QStringList& encrypted = {}, bool deflate = true);

// docx: body paragraphs (a '\t' in a paragraph becomes <w:tab/>), plus optional footnote, comment, header and
// footer texts, a deleted run `deleted` and a field whose code is `fieldCode` and whose result is `fieldResult`
// appended to the first paragraph.
struct DocxContent {
    QStringList paragraphs;
    QString footnote, comment, header, footer, deleted, fieldCode, fieldResult;
};
QByteArray makeDocx(const DocxContent& content);

// xlsx: sheets of rows of cells; a cell that parses as a number is written as a number, others as shared strings
// (the first string cell of each sheet inline instead).
using Sheet = QList<QStringList>;
QByteArray makeXlsx(const QList<Sheet>& sheets);

// pptx: slides (paragraphs split at '\n') with optional notes (same length or empty).
QByteArray makePptx(const QStringList& slides, const QStringList& notes = {});

// ODF packages: odt paragraphs; ods sheets; odp slides; and the flat text document. `encrypted` marks content.xml
// as encrypted in the manifest (its bytes are then noise).
QByteArray makeOdt(const QStringList& paragraphs, bool encrypted = false);
QByteArray makeOds(const QList<Sheet>& sheets);
QByteArray makeOdp(const QStringList& slides);
QByteArray makeFlatOdt(const QStringList& paragraphs);
// content.xml of an ods whose single row with one cell `text` is repeated `rows` times, followed by a repeated
// empty row.
QByteArray makeOdsRepeated(const QString& text, long rows);

// EPUB with one XHTML chapter per entry (paragraphs split at '\n'). With `fragments` above 1, the manifest lists
// each chapter's file that many times, as fragments ("part1.xhtml#f1", "#f2", ...), each in the spine.
QByteArray makeEpub(const QStringList& chapters, int fragments = 1);

// FictionBook 2 with one section per entry.
QByteArray makeFb2(const QStringList& sections);

// RTF: each paragraph a \par; characters beyond ASCII as \uN? (code points above U+FFFF as surrogate pairs).
QByteArray makeRtf(const QStringList& paragraphs);

// A mail: From, To, Subject (encoded-word when not ASCII), a multipart/alternative body with the text as
// quoted-printable UTF-8 and as HTML, and a text attachment `attachment` (left out of the text).
QByteArray makeEml(const QString& from, const QString& to, const QString& subject, const QString& body,
                   const QString& attachment = {});

// A mail of one text part: From and Subject (ASCII), then `body` as `type` ("text/plain; charset=utf-8", ...) in
// the transfer encoding `encoding`: "base64" (lines of 76), "quoted-printable" (line feeds as CR LF, soft line
// breaks after 72 characters) or anything else (the bytes as they are).
QByteArray makeMailPart(const QByteArray& type, const QByteArray& encoding, const QByteArray& body);

// A compound file (OLE) holding the streams (name, bytes), written by libgsf.
QByteArray makeCompoundFile(const QList<QPair<QString, QByteArray>>& streams);

// Word 97-2003: the paragraphs in two pieces, the first half of the paragraphs 8-bit (windows-1252; their text must
// be Latin-1) and the rest UTF-16.
QByteArray makeDoc(const QStringList& paragraphs);
// Excel 97-2003 (BIFF8): like makeXlsx; numbers in cells formatted "0.00" when they have a '.', general otherwise;
// the shared strings are split over a CONTINUE record.
QByteArray makeXls(const QList<Sheet>& sheets);
// PowerPoint 97-2003: per slide its title (in the slide list) and body (in the slide's drawing); then the notes.
QByteArray makePpt(const QStringList& titles, const QStringList& bodies, const QStringList& notes);

}  // namespace kr::test
