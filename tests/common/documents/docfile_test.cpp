// Document records: extension classes, the plain-text decision, decoding and the reading limits, over real files
// in a temporary drive.
#include "common/documents/docfile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <sys/stat.h>

#include "common/db/crc64.h"
#include "common/db/krttokenizer.h"
#include "common/documents/textencoding.h"
#include "common/logsink.h"
#include "platform/drivetable.h"
#include "support/testutil.h"

namespace {

// Fixture giving each test its own temporary directory, mapped as drive C:, so CDocFile can
// resolve Windows paths onto real files that the test writes.
class DocFileTest : public ::testing::Test {
protected:
    // The drive list names only C, so a path on any other letter, such as Q: in the missing-file
    // checks, has no entry in the table.
    void SetUp() override { platform::CDriveTable::setInstance(platform::parseDriveList("C=" + m_drive.path())); }
    // Writes a file on drive C: and returns its Windows path.
    QString put(const QString& name, const QByteArray& bytes) {
        // EXPECT rather than ASSERT, so a failed write is reported but the helper still returns
        // the path; the loops reuse one file name on every row.
        EXPECT_TRUE(kr::test::writeFile(m_drive.file(name), bytes));
        return "C:\\" + name;
    }
    kr::test::TempDir m_drive;
};

// Copies the string's UTF-16 code units as raw bytes in memory order, two bytes per unit, with no
// byte-order mark.
QByteArray utf16le(const QString& s) { return QByteArray(reinterpret_cast<const char*>(s.utf16()), s.size() * 2); }

QByteArray utf16be(const QString& s) {
    QByteArray out = utf16le(s);
    // Swaps each byte pair to reverse the order; the i + 1 bound would leave an odd trailing byte
    // alone, though this input always has an even length.
    for (qsizetype i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    return out;
}

}  // namespace

TEST_F(DocFileTest, DecodesEachEncodingWithoutItsMark) {
    // German umlauts, Japanese and a CRLF together mean that neither an ASCII nor a Latin-1
    // reading could reproduce the text, so a row passes only if it is decoded in its own encoding.
    const QString text = QString::fromUtf8("Grüße aus Köln, 日本語のテキスト.\r\nSecond line.");
    struct Row { const char* name; QByteArray bytes; };
    QByteArray utf32le;
    // UTF-32 bytes are built by copying each 32-bit code point in memory order, four bytes each,
    // with no mark; the mark is added in the row itself.
    for (const uint c : text.toUcs4()) utf32le += QByteArray(reinterpret_cast<const char*>(&c), 4);
    const Row rows[] = {
        {"utf-8", text.toUtf8()},
        {"utf-8 bom", "\xEF\xBB\xBF" + text.toUtf8()},
        {"utf-16le bom", "\xFF\xFE" + utf16le(text)},
        {"utf-16be bom", "\xFE\xFF" + utf16be(text)},
        {"utf-16le", utf16le(text)},
        {"utf-16be", utf16be(text)},
        {"utf-32le bom", QByteArray("\xFF\xFE\0\0", 4) + utf32le},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The extension goes in upper case, and the next line checks that the record keeps it in
        // lower case; the last argument false leaves the text unsimplified, as the NUL test below
        // shows.
        CDocFile doc(0, put("enc.txt", r.bytes), "TXT", false);
        EXPECT_EQ(doc.extension(), "txt");
        EXPECT_TRUE(doc.isPlainText());
        ASSERT_TRUE(doc.readPlainText());
        // Equality also shows that every byte-order mark was dropped and that the CRLF survived
        // decoding.
        EXPECT_EQ(doc.text(), text);
    }
}

TEST_F(DocFileTest, DecidesWhichFilesNeedTheHelpers) {
    QByteArray binary;
    // 2048 bytes of (i * 7) % 256: since 7 is odd, every run of 256 steps hits each byte value
    // once, so zero and all control bytes appear eight times each.
    for (int i = 0; i < 2048; ++i) binary += char((i * 7) % 256);
    struct Row { const char* name; QString file; QByteArray bytes; bool plain; bool helper; };
    // Empty and white-space-only files count as not plain and need a helper; .eml needs one
    // whatever it holds; .pdf and .epub content passes the plain-text check, yet the extension
    // alone still calls for a helper.
    const Row rows[] = {
        {"text", "a.txt", "Just some ordinary words.", true, false},
        {"text with no extension", "README", "Just some ordinary words.", true, false},
        {"empty", "empty.txt", "", false, true},
        {"white space only", "blank.txt", " \r\n\t ", false, true},
        {"binary", "a.bin", binary, false, true},
        {"mail is never plain", "m.eml", "From: a@b\r\n\r\nHello", false, true},
        {"document type", "a.pdf", "looks like text but is a pdf", true, true},
        {"e-book type", "b.epub", "looks like text", true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const QString path = put(r.file, r.bytes);
        const qsizetype dot = r.file.lastIndexOf('.');
        // Passes the text after the last dot as the extension, or an empty string for README, so a
        // file with no extension is judged on its content alone.
        CDocFile doc(0, path, dot < 0 ? QString() : r.file.mid(dot + 1), false);
        EXPECT_EQ(doc.isPlainText(), r.plain);
        EXPECT_EQ(doc.needsHelper(), r.helper);
        // Once needsHelper has been asked, helperState reads 1 when a helper is needed and 0 when
        // it is not.
        EXPECT_EQ(doc.helperState(), r.helper ? 1 : 0);
    }
    // A missing file on a known drive is not plain text and cannot be read, so it falls to the
    // helper.
    CDocFile missing(0, "C:\\not there.txt", "txt", false);
    EXPECT_FALSE(missing.isPlainText());
    EXPECT_FALSE(missing.readPlainText());
    EXPECT_TRUE(missing.needsHelper());
    // Q has no entry in the drive table set up in SetUp, so the path resolves to no file and is
    // not plain text.
    CDocFile offTable(0, "Q:\\elsewhere.txt", "txt", false);
    EXPECT_FALSE(offTable.isPlainText());
}

TEST_F(DocFileTest, HelperDecisionIsTakenOnce) {
    const QString path = put("later.txt", "plain words");
    CDocFile doc(0, path, "txt", false);
    // The first call decides: plain words, so no helper.
    EXPECT_FALSE(doc.needsHelper());
    // Rewriting the same file with control and zero bytes does not change the next answer, since
    // the earlier decision is kept in the record.
    put("later.txt", QByteArray("\x01\x05\x06\x07\x08\0\0", 7));
    EXPECT_FALSE(doc.needsHelper());
    // Extraction still reads the file as it is now, so it fails even though the cached decision
    // said plain text.
    EXPECT_FALSE(doc.extractText());  // no longer plain text
}

TEST_F(DocFileTest, ReadsInWholeChunksUpToTheLimit) {
    struct Row { const char* name; qsizetype chars; qsizetype expected; };
    // A chunk is 0x400000 (4,194,304) characters; 0x800001 is two chunks and one character and is
    // read whole, while 30,000,000 stops at three whole chunks, 12,582,912 characters.
    const Row rows[] = {
        {"below one chunk", 1000, 1000},
        {"just above two chunks", 0x800001, 0x800001},
        {"30 million characters", 30000000, 3 * 0x400000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // One byte per character, so the character counts equal the file sizes.
        CDocFile doc(0, put("big.txt", QByteArray(r.chars, 'a')), "txt", false);
        ASSERT_TRUE(doc.readPlainText());
        EXPECT_EQ(doc.text().size(), r.expected);
    }
}

TEST_F(DocFileTest, SimplifiesAndBlanksNulCharacters) {
    // Zero bytes make the file binary, so it is decoded in the local code page; the NUL must not hide "two".
    const QString path = put("nul.txt", QByteArray("one\0two  \n\n three\n", 18));
    // With simplify false, the NUL turns into a space and every other character, including the
    // double spaces and blank lines, is kept.
    CDocFile kept(0, path, "txt", false);
    ASSERT_TRUE(kept.readPlainText());
    EXPECT_EQ(kept.text(), "one two  \n\n three\n");
    // With simplify true, runs of white space also collapse to one space and both ends are
    // trimmed, giving "one two three".
    CDocFile simplified(0, path, "txt", true);
    ASSERT_TRUE(simplified.readPlainText());
    EXPECT_EQ(simplified.text(), "one two three");
}

TEST_F(DocFileTest, RecordFromPathTakesExtensionAndTime) {
    ASSERT_TRUE(kr::test::writeFile(m_drive.file("dir/Report.Final.DOCX"), "x"));
    const QString windowsPath = "C:\\dir\\Report.Final.DOCX";
    QFile f(m_drive.file("dir/Report.Final.DOCX"));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // A fixed modification time of 1600000000 seconds lets modTime be compared exactly.
    ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(1600000000), QFileDevice::FileModificationTime));
    f.close();

    // The one-argument constructor derives the rest from the path: the suffix after the last dot
    // in lower case, the modification time in seconds, simplify false and a helperState of -1,
    // unlike the 0 or 1 seen once needsHelper has run.
    CDocFile doc(windowsPath);
    EXPECT_EQ(doc.extension(), "docx");
    EXPECT_EQ(doc.modTime(), 1600000000);
    EXPECT_FALSE(doc.simplify());
    EXPECT_EQ(doc.helperState(), -1);
    // The dot in the folder name dir.d is ignored: only the file name is searched, and Makefile
    // has no dot, so the extension is empty.
    EXPECT_EQ(CDocFile("C:\\dir.d\\Makefile").extension(), "");
    // A missing file gives a modification time of 0 rather than an error.
    EXPECT_EQ(CDocFile("C:\\missing.TXT").modTime(), 0);
}

TEST_F(DocFileTest, IdentifierFollowsThePath) {
    // An empty path gives an identifier of 0; any other path gives kr::documentId of that path,
    // the same from both constructors, and different paths differ.
    EXPECT_EQ(CDocFile(0, "", "", false).crc(), 0);
    EXPECT_EQ(CDocFile(0, "C:\\a.txt", "txt", false).crc(), kr::documentId("C:\\a.txt"));
    EXPECT_EQ(CDocFile(0, "C:\\a.txt", "txt", false).crc(), CDocFile("C:\\a.txt").crc());
    EXPECT_NE(CDocFile(0, "C:\\a.txt", "txt", false).crc(), CDocFile(0, "C:\\b.txt", "txt", false).crc());
}

TEST_F(DocFileTest, ProbeWantsPrintableTextOfMoreThan32Characters) {
    struct Row { const char* name; QByteArray bytes; bool probe; };
    // More than 32 printable characters are needed: 33 pass and 32 fail; one escape byte among 40
    // letters, or a binary pattern repeated ten times, fails too.
    const Row rows[] = {
        {"33 characters", QByteArray(33, 'x'), true},
        {"32 characters", QByteArray(32, 'x'), false},
        {"control in the middle", QByteArray(20, 'x') + "\x1b" + QByteArray(20, 'y'), false},
        {"binary", QByteArray("\x01\x02\x05\x06\0\0\0\0\x08\x0e", 10).repeated(10), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The .cfg name has no special treatment here; the probe is decided by the bytes alone.
        CDocFile doc(put("probe.cfg", r.bytes));
        EXPECT_EQ(doc.probeText(), r.probe);
    }
}

// The indexer's last extraction step: the text becomes its UTF-8 form with its tokens, which replaces text() (the
// length stays); a text too short for the index, or one set again afterwards, has none.
TEST_F(DocFileTest, PreparedTextTakesOverTheText) {
    const QString text = QString::fromUtf8("Grüße, 日本語 words");
    CDocFile doc(0, "C:\\a.txt", "txt", false);
    doc.setText(text);
    // With an argument of 3, this 17-character text gets index text while the two-character text
    // below gets none.
    doc.prepareIndexText(3);
    ASSERT_TRUE(doc.hasIndexText());
    EXPECT_EQ(doc.indexUtf8(), text.toUtf8());
    // The token count must equal the count from tokenizing the same UTF-8 bytes directly.
    EXPECT_EQ(doc.indexTokens().count(), int(kr::CKrtTokenizer::tokenize(text.toUtf8()).size()));
    EXPECT_TRUE(doc.text().isEmpty());
    // text() is now empty, but textLength keeps the length in UTF-16 units of the text that was
    // set, here 17.
    EXPECT_EQ(doc.textLength(), text.size());

    // Setting text again drops the prepared UTF-8 and tokens, and the length follows the new text.
    doc.setText(QStringLiteral("again"));
    EXPECT_FALSE(doc.hasIndexText());
    EXPECT_EQ(doc.text(), "again");
    EXPECT_EQ(doc.textLength(), 5);

    CDocFile shortDoc(0, "C:\\b.txt", "txt", false);
    shortDoc.setText(QStringLiteral("ab"));
    shortDoc.prepareIndexText(3);
    EXPECT_FALSE(shortDoc.hasIndexText());
    EXPECT_EQ(shortDoc.text(), "ab");
    EXPECT_EQ(shortDoc.textLength(), 2);
}

namespace {

// Collects every line passed to captureDocLog; it is kept at file scope so that a plain function
// pointer used as the log sink can reach it.
QStringList g_docLog;
// Appends each log line to g_docLog.
void captureDocLog(const QString& line) { g_docLog << line; }

}  // namespace

// Text that is not UTF-8 and has no byte-order mark is 8-bit text in the legacy code page (the setting
// LegacyCodePage, windows-1252 by default), also when the file's head alone looked like ASCII.
TEST_F(DocFileTest, EightBitTextIsReadInTheLegacyCodePage) {
    // 2000 ASCII bytes push the non-ASCII bytes past the head the detector looks at, so the head
    // alone looks like ASCII.
    const QByteArray ascii(2000, 'a');
    struct Row {
        const char* name;
        QByteArray codePage;  // empty: the default
        QByteArray bytes;
        QString text;
    };
    // An empty codePage means the setting is reset to the default; an unknown name falls back to
    // the default, which decodes the byte of the first row in the same way.
    const Row rows[] = {
        {"Latin-1", "", "Caf\xE9 cr\xE8me na\xEFve", QString::fromUtf8("Café crème naïve")},
        {"Windows-1252 punctuation", "", "\x93quoted\x94 \x96 dash \x80", QString::fromUtf8("“quoted” – dash €")},
        {"ASCII head, 8-bit further on", "", ascii + " Caf\xE9", QString::fromLatin1(ascii) + QString::fromUtf8(" Café")},
        {"ASCII head, UTF-8 further on", "", ascii + " Caf\xC3\xA9", QString::fromLatin1(ascii) + QString::fromUtf8(" Café")},
        {"another code page", "ISO-8859-7", "\xE1\xE2\xE3 abc", QString::fromUtf8("αβγ abc")},
        {"an unknown code page", "no-such-code-page", "Caf\xE9", QString::fromUtf8("Café")},
    };
    kr::setLogSink(&captureDocLog);
    g_docLog.clear();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Set before each record is made, so each row is read in its own code page.
        setLegacyCodePage(r.codePage);
        CDocFile doc(0, put("eight.txt", r.bytes), "txt", false);
        // 8-bit text still counts as plain text and needs no helper.
        EXPECT_FALSE(doc.needsHelper());
        ASSERT_TRUE(doc.readPlainText());
        EXPECT_EQ(doc.text(), r.text);
    }
    // A second read while the unknown name is still set: the check below shows that the unknown
    // name is logged once, not on every read.
    CDocFile again(0, put("again.txt", "Caf\xE9"), "txt", false);
    ASSERT_TRUE(again.readPlainText());
    // Restores the default code page and removes the sink before the final check, so that later
    // tests keep their normal settings and logging.
    setLegacyCodePage({});
    kr::setLogSink(nullptr);
    EXPECT_EQ(g_docLog.filter("no-such-code-page").size(), 1) << g_docLog.join('\n').toStdString();
}

// Only regular files are read. A named pipe without a writer, a socket or a folder is skipped at once with
// a log line (opening a pipe for reading used to wait for ever).
TEST_F(DocFileTest, OnlyRegularFilesAreRead) {
    // Each special file has a .txt name, so only its file type can make it fail; a pipe with no
    // writer, a listening socket and a directory are tested in turn.
    ASSERT_EQ(mkfifo(m_drive.file("pipe.txt").toUtf8().constData(), 0600), 0);
    QLocalServer server;
    ASSERT_TRUE(server.listen(m_drive.file("socket.txt")));
    ASSERT_TRUE(QDir().mkpath(m_drive.file("folder.txt")));
    kr::setLogSink(&captureDocLog);
    for (const char* name : {"pipe.txt", "socket.txt", "folder.txt"}) {
        SCOPED_TRACE(name);
        // The log is cleared for each entry, so each one must produce its own "is not a regular
        // file" line.
        g_docLog.clear();
        CDocFile doc(0, QStringLiteral("C:\\") + QLatin1String(name), "txt", false);
        EXPECT_FALSE(doc.isPlainText());
        EXPECT_FALSE(doc.readPlainText());
        EXPECT_FALSE(doc.extractText());
        EXPECT_TRUE(doc.text().isEmpty());
        EXPECT_FALSE(g_docLog.filter(QStringLiteral("is not a regular file")).isEmpty());
    }
    kr::setLogSink(nullptr);
}
