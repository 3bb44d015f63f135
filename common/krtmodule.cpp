#include "common/krtmodule.h"

#include <sqlite3.h>

#include <new>

#include "common/krttokenizer.h"

// The FTS3/4 tokenizer interface, as SQLite's FTS documentation gives it: a module of callbacks, a tokenizer made
// per table by xCreate and a cursor made per text by xOpen. FTS fills in the cursor's pTokenizer after xOpen.
struct sqlite3_tokenizer_module;
struct sqlite3_tokenizer {
    const sqlite3_tokenizer_module* pModule;
};
struct sqlite3_tokenizer_cursor {
    sqlite3_tokenizer* pTokenizer;
};
struct sqlite3_tokenizer_module {
    int iVersion;
    int (*xCreate)(int argc, const char* const* argv, sqlite3_tokenizer** ppTokenizer);
    int (*xDestroy)(sqlite3_tokenizer* pTokenizer);
    int (*xOpen)(sqlite3_tokenizer* pTokenizer, const char* pInput, int nBytes, sqlite3_tokenizer_cursor** ppCursor);
    int (*xClose)(sqlite3_tokenizer_cursor* pCursor);
    int (*xNext)(sqlite3_tokenizer_cursor* pCursor, const char** ppToken, int* pnBytes, int* piStartOffset,
                 int* piEndOffset, int* piPosition);
};

namespace {

struct KrtTable {
    sqlite3_tokenizer base;  // first: FTS sees only this part
    QByteArray locale;
};

struct KrtCursor {
    sqlite3_tokenizer_cursor base;  // first: FTS sees only this part
    kr::CKrtTokenizer splitter;
    explicit KrtCursor(const char* locale) : base{nullptr}, splitter(locale) {}
};

int krtCreate(int argc, const char* const* argv, sqlite3_tokenizer** ppTokenizer) {
    auto* table = new (std::nothrow) KrtTable{{nullptr}, QByteArray()};
    if (!table) return SQLITE_NOMEM;
    if (argc > 0 && argv[0]) table->locale = argv[0];
    *ppTokenizer = &table->base;
    return SQLITE_OK;
}

int krtDestroy(sqlite3_tokenizer* tokenizer) {
    delete reinterpret_cast<KrtTable*>(tokenizer);
    return SQLITE_OK;
}

int krtOpen(sqlite3_tokenizer* tokenizer, const char* input, int bytes, sqlite3_tokenizer_cursor** ppCursor) {
    const auto* table = reinterpret_cast<KrtTable*>(tokenizer);
    auto* cursor = new (std::nothrow) KrtCursor(table->locale.isEmpty() ? nullptr : table->locale.constData());
    if (!cursor) return SQLITE_NOMEM;
    bool started = false;
    try {
        started = cursor->splitter.start(input, bytes);
    } catch (const std::bad_alloc&) {
    }
    if (!started) {
        delete cursor;
        return SQLITE_ERROR;
    }
    *ppCursor = &cursor->base;
    return SQLITE_OK;
}

int krtClose(sqlite3_tokenizer_cursor* cursor) {
    delete reinterpret_cast<KrtCursor*>(cursor);
    return SQLITE_OK;
}

thread_local const std::atomic<bool>* t_abort = nullptr;

int krtNext(sqlite3_tokenizer_cursor* c, const char** ppToken, int* pnBytes, int* piStart, int* piEnd, int* piPos) {
    auto* cursor = reinterpret_cast<KrtCursor*>(c);
    const kr::CKrtTokenizer::Token* token = nullptr;
    if (t_abort && t_abort->load(std::memory_order_relaxed)) return SQLITE_INTERRUPT;
    try {
        if (!cursor->splitter.next(token)) return SQLITE_DONE;
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    }
    *ppToken = token->text.constData();
    *pnBytes = int(token->text.size());
    *piStart = token->begin;
    *piEnd = token->end;
    *piPos = token->position;
    return SQLITE_OK;
}

const sqlite3_tokenizer_module kKrtModule = {0, krtCreate, krtDestroy, krtOpen, krtClose, krtNext};

}  // namespace

namespace kr {

int registerKrtTokenizer(sqlite3* db) {
    // Registration from SQL takes a raw pointer: allow it only for this statement (the pointer is bound, never
    // literal SQL), and leave it switched off afterwards whatever the build's default.
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 1, nullptr);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT fts3_tokenizer(?1, ?2)", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        const sqlite3_tokenizer_module* module = &kKrtModule;
        sqlite3_bind_text(stmt, 1, "krt", -1, SQLITE_STATIC);
        sqlite3_bind_blob(stmt, 2, &module, sizeof(module), SQLITE_TRANSIENT);
        rc = sqlite3_step(stmt);
        rc = sqlite3_finalize(stmt);
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    return rc;
}

void setTokenizerAbortFlag(const std::atomic<bool>* flag) { t_abort = flag; }

}  // namespace kr
