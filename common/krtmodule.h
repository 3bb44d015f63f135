// The FTS3/4 tokenizer module `krt` (an adapter around CKrtTokenizer) and its registration on a connection.
// Tables use it with "tokenize=krt" (optionally "tokenize=krt <locale>").
#pragma once

#include <atomic>

struct sqlite3;

namespace kr {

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
