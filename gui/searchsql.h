// Statement texts of the searches. Every value (MATCH texts, extensions, identifiers, snippet marks) is bound
// as a parameter. The texts are kept Base64-encoded in the program and decoded once per process on first use;
// the decoding is safe when several search threads start at the same moment.
#pragma once

#include <QByteArray>

enum class SearchSql {
    CountAll,        // [1] expression: number of present documents whose text matches
    IdsAll,          // [1] expression: their identifiers
    CountOne,        // [1] extension, [2] expression: the same restricted to one type
    IdsOne,          // [1] extension, [2] expression
    Snippet,         // [1] open mark, [2] close mark, [3] identifier, [4] expression: excerpt of 60 tokens
    SnippetDefault,  // the same with FTS4's default excerpt length
};

// The decoded UTF-8 text of `which`. Thread-safe.
const QByteArray& searchSql(SearchSql which);

// Plain statement texts.
inline constexpr char kSqlPathOfId[] = "SELECT path FROM files WHERE crc=?;";         // [1] identifier
inline constexpr char kSqlLoadPaths[] = "SELECT crc, path FROM files;";
inline constexpr char kSqlReadUncommittedOn[] = "PRAGMA read_uncommitted=true";
