// The FTS3/4 tokenizer module `krt` (an adapter around CKrtTokenizer) and its registration on a connection.
// Tables use it with "tokenize=krt" (optionally "tokenize=krt <locale>").
#pragma once

struct sqlite3;

namespace kr {

// Registers `krt` on the connection through fts3_tokenizer(). Tokenizer registration from SQL is enabled only for
// this call and disabled again, so no other SQL can register a tokenizer on the connection. Returns SQLite's
// result code (SQLITE_OK on success).
int registerKrtTokenizer(sqlite3* db);

}  // namespace kr
