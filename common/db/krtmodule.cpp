#include "common/db/krtmodule.h"

#include <sqlite3.h>

#include <new>

#include "common/db/krttokenizer.h"
#include "common/db/krttokenlist.h"

#include <atomic>
#include <cstring>
#include <optional>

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

// A cursor either splits its text itself or replays a token list made beforehand for the same bytes.
struct KrtCursor {
    sqlite3_tokenizer_cursor base;  // first: FTS sees only this part
    std::optional<kr::CKrtTokenizer> splitter;
    std::optional<kr::CKrtTokenList::Reader> replay;
};

thread_local kr::CKrtReplayScope* t_replay = nullptr;
std::atomic<long long> g_replays{0};

}  // namespace

namespace kr {

struct KrtReplayAccess {
    // The list to replay for a cursor over `bytes` bytes at `input` (bytes < 0: up to the NUL) of a table with
    // `locale` (empty: the default), or null.
    static const CKrtTokenList* find(const char* input, int bytes, const QByteArray& locale) {
        CKrtReplayScope* scope = t_replay;
        if (!scope || !input) return nullptr;
        const QByteArray& want = scope->m_utf8;
        // The writer binds its bytes without a copy, so FTS usually hands over the very same buffer.
        if (input != want.constData()) {
            const std::size_t size = bytes < 0 ? std::strlen(input) : std::size_t(bytes);
            if (size != std::size_t(want.size()) || std::memcmp(input, want.constData(), size) != 0) return nullptr;
        } else if (bytes >= 0 ? bytes != want.size() : std::strlen(input) != std::size_t(want.size())) {
            return nullptr;
        }
        const QByteArray& tableLocale = locale.isEmpty() ? QByteArray(kKrtDefaultLocale) : locale;
        if (!scope->m_tokens.isValid() || scope->m_tokens.locale() != tableLocale) return nullptr;
        ++scope->m_replays;
        g_replays.fetch_add(1, std::memory_order_relaxed);
        return &scope->m_tokens;
    }
};

long long krtReplayCount() { return g_replays.load(std::memory_order_relaxed); }

CKrtReplayScope::CKrtReplayScope(const QByteArray& utf8, const CKrtTokenList& tokens)
    : m_utf8(utf8), m_tokens(tokens), m_outer(t_replay) {
    t_replay = this;
}

CKrtReplayScope::~CKrtReplayScope() { t_replay = m_outer; }

}  // namespace kr

namespace {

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
    auto* cursor = new (std::nothrow) KrtCursor{{nullptr}, std::nullopt, std::nullopt};
    if (!cursor) return SQLITE_NOMEM;
    bool started = false;
    try {
        if (const kr::CKrtTokenList* list = kr::KrtReplayAccess::find(input, bytes, table->locale)) {
            cursor->replay.emplace(*list, input);
            started = true;
        } else {
            cursor->splitter.emplace(table->locale.isEmpty() ? nullptr : table->locale.constData());
            started = cursor->splitter->start(input, bytes);
        }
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
    if (cursor->replay) {
        kr::CKrtTokenList::View view;
        if (!cursor->replay->next(view)) return SQLITE_DONE;
        *ppToken = view.text;
        *pnBytes = view.size;
        *piStart = view.begin;
        *piEnd = view.end;
        *piPos = view.position;
        return SQLITE_OK;
    }
    const kr::CKrtTokenizer::Token* token = nullptr;
    if (t_abort && t_abort->load(std::memory_order_relaxed)) return SQLITE_INTERRUPT;
    try {
        if (!cursor->splitter->next(token)) return SQLITE_DONE;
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
