// The FTS3/4 tokenizer module `krt` (an adapter around CKrtTokenizer) and its registration on a connection.
// Tables use it with "tokenize=krt" (optionally "tokenize=krt <locale>").
//
// Replay: the index writer is one thread, and splitting words is the largest part of its work. The extraction team
// therefore tokenizes each text beforehand (CKrtTokenList) and the writer, while it hands that text to FTS, keeps a
// CKrtReplayScope: a krt cursor opened on that thread for exactly those bytes, by a table whose locale is the
// list's, hands out the stored tokens instead of splitting the text again. FTS receives the same tokens, offsets
// and positions either way; every other text (the ext column, an old text FTS deletes, queries, other threads) is
// tokenized as usual.
#pragma once

#include <QByteArray>
#include <atomic>

struct sqlite3;

namespace kr {

class CKrtTokenList;

// Cursors that replayed a list instead of splitting their text, in this process so far (tests, diagnostics).
long long krtReplayCount();

// Makes krt replay `tokens` on the calling thread while the object lives, for cursors opened on exactly the bytes
// of `utf8` (compared in full). Both must outlive the scope. Scopes nest; the innermost one is looked at.
class CKrtReplayScope {
public:
    CKrtReplayScope(const QByteArray& utf8, const CKrtTokenList& tokens);
    ~CKrtReplayScope();
    CKrtReplayScope(const CKrtReplayScope&) = delete;
    CKrtReplayScope& operator=(const CKrtReplayScope&) = delete;

    // How many cursors replayed the list so far (tests).
    int replays() const { return m_replays; }

private:
    friend struct KrtReplayAccess;
    const QByteArray& m_utf8;
    const CKrtTokenList& m_tokens;
    CKrtReplayScope* m_outer;
    int m_replays = 0;
};

// Registers `krt` on the connection through fts3_tokenizer(). Tokenizer registration from SQL is enabled only for
// this call and disabled again, so no other SQL can register a tokenizer on the connection. Returns SQLite's
// result code (SQLITE_OK on success).
int registerKrtTokenizer(sqlite3* db);

// A flag the tokenizer looks at between tokens, for the calling thread only: while it is set, tokenizing ends with
// SQLITE_INTERRUPT (the statement fails and is undone). The writer of an index database sets it around the
// statements of one write, so that a stop need not wait for a whole large document to be tokenized. Null clears it.
// The flag must outlive its use.
void setTokenizerAbortFlag(const std::atomic<bool>* flag);

}  // namespace kr
