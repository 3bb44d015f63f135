// One document on its way through the system: identifier, path, extension, modification time and, once extracted,
// its text. CDocFile also decides how the text is obtained: known document and e-book types, and files whose first
// bytes do not read as text, go to the helper programs through a shared-memory block; every other file is decoded
// in-process as plain text.
//
// Paths are in Windows form ("C:\docs\a.txt"); the file system is reached through platform::toNativePath.
//
// Hand-off to the helper programs (runHelpers). For each request the caller creates a fresh block
//   "KRSM<low 32 bits of crc>-<process id>-<request counter>"     e.g. KRSM255-4711-3
// (mode 0600, see platform::CSharedMemory) and starts, one after the other, by absolute path from the helper folder:
//   KRDHelper  <block name> <Windows path>   only for document types (isDocHelperExt)
//   KREHelper  <block name> <Windows path>   only for e-book types (isEbookHelperExt)
//   KRDHelper2 <block name> <Windows path>   always, with OIT_DATA_PATH set (see outsidein.h) and this program's
//                                            drive table as KR_DRIVES
// until one leaves text. A missing helper executable is skipped at once. Block layout, little-endian:
//   offset 0: int32 n, the number of UTF-8 bytes that follow (set to 0 before each helper starts)
//   offset 4: n bytes of UTF-8 text, no terminator
// A helper opens the existing block (it never creates one), writes the text and then n with 0 < n <= size - 4, and
// exits; its exit code is not looked at. A helper that does not end within helperTimeoutMs() is killed and gives no
// text. Example: for a 100-byte "C:\d\a.pdf" whose helper writes "Hi", the block holds 02 00 00 00 48 69.
#pragma once

#include <QByteArray>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QString>
#include <QtGlobal>
#include <memory>
#include <atomic>

#include "common/db/crc64.h"
#include "common/db/krttokenlist.h"

namespace platform {
class CSharedMemory;
}

// The code page 8-bit text files are read in (common/documents/textencoding.h): the setting "LegacyCodePage" of
// config.db, "windows-1252" when it is missing or not usable. Thread-safe.
QByteArray legacyCodePage();
// Overrides the setting for this process (tests); an empty name goes back to the setting. Thread-safe.
void setLegacyCodePage(const QByteArray& name);

class CDocFile {
public:
    // A record made by the enumerators: extension as given (stored lower-cased, without its dot), modification
    // time in Unix seconds. Computes the identifier from the path.
    CDocFile(qint64 modTime, const QString& path, const QString& extension, bool simplify);
    // A record for a file the window shows: the extension is the text after the file name's last dot
    // (lower-cased), the modification time is read from the file (0 when it cannot be read), simplify is off.
    explicit CDocFile(const QString& path);

    // The document identifier: CRC-64 of the UTF-8 bytes of the path; 0 for an empty path.
    kr::DocId crc() const { return m_crc; }
    const QString& path() const { return m_path; }
    const QString& extension() const { return m_extension; }
    qint64 modTime() const { return m_modTime; }
    bool simplify() const { return m_simplify; }
    // -1 not yet decided, 0 plain text read in-process, 1 text through the helper programs.
    qint8 helperState() const { return m_helperState; }
    // The extracted text; empty until an extraction fills it, and again once prepareIndexText() has turned it into
    // its index form.
    const QString& text() const { return m_text; }
    // Length of the extracted text in UTF-16 units; kept when prepareIndexText() takes the text over.
    qsizetype textLength() const { return m_textLength; }
    void setText(const QString& text);
    void clearText();

    // The last step of extraction in the indexer: turns a text of at least `minLength` UTF-16 units into the form
    // the full-text index receives, made off the index writer: its UTF-8 bytes and their krt tokens, which the
    // writer replays instead of splitting the text itself (common/db/krtmodule.h). The UTF-8 form then replaces
    // text() (which becomes empty; textLength() stays), so a document waiting for the writer holds its text once.
    // A shorter text, or one the tokenizer fails on, is left as it is. setText and clearText drop the index form.
    // The index form also carries the compressed value the full-text store keeps for the text as the writer binds
    // it (its UTF-8 bytes and their terminating NUL; kr::lz4CompressPrepared), which the writer hands to lz4c
    // instead of compressing on its thread.
    // Not thread-safe for one document (the pipeline hands a document from thread to thread).
    void prepareIndexText(int minLength);
    bool hasIndexText() const { return m_index != nullptr; }
    // REQUIRES: hasIndexText().
    const QByteArray& indexUtf8() const { return m_index->utf8; }
    const kr::CKrtTokenList& indexTokens() const { return m_index->tokens; }
    // Null when it could not be made (the writer then compresses as usual).
    const QByteArray& indexContent() const { return m_index->content; }

    // A flag that, once set, cuts the reading of this document short: the plain-text reading stops at its next
    // block and no further helper program is started. The owner (the indexer) sets it when it stops; a helper
    // that runs then may still finish. With `killRunningHelper` (the text view, whose newer selection supersedes
    // the extraction) a helper that runs is killed as well (this process's own child, by its process id) within
    // kCancelPollMs. The flag must outlive the reading. wasCancelled() then tells that the text is incomplete and
    // must not be stored or shown.
    void setCancelFlag(const std::atomic<bool>* flag, bool killRunningHelper = false) {
        m_cancel = flag;
        m_killOnCancel = killRunningHelper;
    }
    bool wasCancelled() const { return m_cancelled; }
    static constexpr int kCancelPollMs = 100;

    // True after an extraction that got no text because the document could not be read at this turn: its file was
    // gone or could not be opened (moved, renamed, locked, not readable for the moment), or a helper program was
    // ended by a signal this process did not send (a crash, the memory killer, a person) and no helper gave text.
    // An empty text then says nothing of the document, which is to be read again another time. False when the
    // document was read and simply holds no text, when a helper ran out of time, and after a cancel.
    bool wasUnreadable() const { return m_unreadable; }

    // How often reading this document has failed before, as its owner counts (0 unless set); the indexer carries
    // it from one enumeration to the next.
    int readAttempts() const { return m_readAttempts; }
    void setReadAttempts(int attempts) { m_readAttempts = qint8(attempts); }
    // The time the index stores for the document; the indexer replaces the file's time by a mark when the document
    // could not be read. Not thread-safe (the pipeline hands a document from thread to thread).
    void setModTime(qint64 modTime) { m_modTime = modTime; }

    // Information on the file, filled by the hand-off (empty before).
    const QFileInfo& fileInfo() const;
    // The native path of the document; empty when its drive is not in the drive table.
    QString nativePath() const;

    // Extension classes (exact match with a lower-case extension without its dot).
    static bool isDocHelperExt(const QString& extension);
    static bool isEbookHelperExt(const QString& extension);

    // True when the first 0x80000 characters of the file, decoded with the encoding its first 1024 bytes
    // suggest (CTextDecoder: 8-bit text in the legacy code page) and with white space collapsed, pass
    // isPrintableText. False for "eml", for files that cannot be opened, for empty files, and for anything but a
    // regular file (a pipe, socket or device is never read: it is skipped with a log line).
    bool isPlainText() const;
    // Decides once whether the text comes from the helpers (the extension is a document or e-book type, or the
    // file is not plain text) and returns that decision.
    bool needsHelper();
    // Decodes the file into text() in chunks of 0x400000 characters until the end of the file or until at least
    // 0xA00000 characters are read (the last chunk stays whole). NUL characters become blanks; with simplify, white
    // space is collapsed. True when the text is not empty. On failure text() is left as it was.
    bool readPlainText();
    // Fills text() the way needsHelper() selects (runHelpers, or isPlainText and readPlainText). True when text
    // was obtained; see wasUnreadable() for an extraction that got none.
    bool extractText();
    // For the file type manager: isPlainText, readPlainText, isPrintableText of the text read, and more than 32
    // characters of text.
    bool probeText();

    // The hand-off described at the top. Files of 63 bytes or less (or unreadable) give false without touching
    // text(). Helper text has NUL characters turned into blanks and is then cleaned (simplify: white space
    // collapsed; else runs of three or more line feeds become two and the ends are trimmed) and stored. When no
    // helper gave text for a "doc", "docx" or "rtf" file, the file is read as plain text and kept when
    // isPrintableText accepts it. True when text() is not empty. Blocks the calling thread for up to three
    // helper time-outs. Thread-safe for different CDocFile objects, also for the same document in parallel.
    bool runHelpers();
    // One helper each (see the top); `block` is the mapped block named `blockName`. True when the helper left text,
    // which is then in `out`.
    bool runDHelper(const QString& blockName, platform::CSharedMemory& block, QString& out) const;
    bool runEHelper(const QString& blockName, platform::CSharedMemory& block, QString& out) const;
    bool runDHelper2(const QString& blockName, platform::CSharedMemory& block, QString& out) const;

    // Removes the hand-off blocks that requesters which died during a helper call left behind (a block names its
    // requester's process id; blocks of running programs stay). Called when a program that asks the helpers for
    // text starts. Returns how many were removed.
    static int removeStaleBlocks();

    // The smallest hand-off block: room for the longest text a helper produces (0xA00000 UTF-16 units plus its
    // last 4096-unit piece, at most three UTF-8 bytes each) so that a zipped format whose text is larger than the
    // file is never cut short. Blocks are sparse: pages a helper does not write take no memory.
    static constexpr qint64 kMinBlockSize = 8 + 3 * (0xA00000 + 0x1000);

    // Process-wide helper configuration. Set before extraction threads start; read-only afterwards.
    // The folder the helper programs are started from; empty (the default) means platform::exeDir().
    static void setHelperDir(const QString& dir);
    static QString helperDir();
    // How long one helper may run; 300000 ms unless set.
    static void setHelperTimeoutMs(int ms);
    static int helperTimeoutMs();

private:
    bool runHelperProgram(const QString& program, const QProcessEnvironment* environment,
                          const QString& blockName, platform::CSharedMemory& block, QString& out) const;
    QString nextBlockName() const;
    QString cleanHelperText(QString text) const;

    struct IndexText {
        QByteArray utf8;
        kr::CKrtTokenList tokens;
        QByteArray content;
    };

    kr::DocId m_crc = 0;
    QString m_path;
    QString m_text;
    qsizetype m_textLength = 0;
    std::unique_ptr<IndexText> m_index;  // null until prepareIndexText(); dropped with every change of m_text
    QString m_extension;
    bool m_simplify = false;
    qint8 m_helperState = -1;
    qint64 m_modTime = 0;
    // Null until the hand-off fills it: an empty QFileInfo still allocates its private part (about half a
    // kilobyte), and the extraction queues hold many documents that never reach a helper.
    std::unique_ptr<QFileInfo> m_fileInfo;
    const std::atomic<bool>* m_cancel = nullptr;
    bool m_killOnCancel = false;
    mutable bool m_cancelled = false;
    mutable bool m_unreadable = false;
    mutable bool m_helperSignalled = false;  // a helper of this reading ended by a signal this process did not send
    qint8 m_readAttempts = 0;
};
