/*
 * Builds the layer's exception from an SQLite result code and a detail, formatting
 * "<name>[<code>]: <detail>" with sqlite3_mprintf; for example code 1 with detail "x" gives
 * "SQLITE_ERROR[1]: x". Each object owns its own heap copy of the message: copying duplicates it,
 * the destructor frees it, and a null message from a failed allocation makes message() fall back
 * to the code's name.
 */
#include "common/db/cppsqlite3exception.h"

#include <sqlite3.h>

#include <iterator>

namespace {

constexpr const char* kPrimaryNames[] = {
    "SQLITE_OK",       "SQLITE_ERROR",      "SQLITE_INTERNAL", "SQLITE_PERM",      "SQLITE_ABORT", "SQLITE_BUSY",
    "SQLITE_LOCKED",   "SQLITE_NOMEM",      "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR", "SQLITE_CORRUPT",
    "SQLITE_NOTFOUND", "SQLITE_FULL",       "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",  "SQLITE_EMPTY", "SQLITE_SCHEMA",
    "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT", "SQLITE_MISMATCH", "SQLITE_MISUSE",    "SQLITE_NOLFS", "SQLITE_AUTH",
    "SQLITE_FORMAT",   "SQLITE_RANGE",
};

}  // namespace

CppSQLite3Exception::CppSQLite3Exception(int code, const char* detail)
    : m_code(code), m_message(sqlite3_mprintf("%s[%d]: %s", errorCodeAsString(code), code, detail ? detail : "")) {}

CppSQLite3Exception::CppSQLite3Exception(const CppSQLite3Exception& other)
    : m_code(other.m_code), m_message(other.m_message ? sqlite3_mprintf("%s", other.m_message) : nullptr) {}

CppSQLite3Exception& CppSQLite3Exception::operator=(const CppSQLite3Exception& other) {
    if (this != &other) {
        // The copy is made before the old text is freed; if it fails, the null makes message()
        // fall back to the code's name.
        char* copy = other.m_message ? sqlite3_mprintf("%s", other.m_message) : nullptr;
        sqlite3_free(m_message);
        m_message = copy;
        m_code = other.m_code;
    }
    return *this;
}

CppSQLite3Exception::~CppSQLite3Exception() { sqlite3_free(m_message); }

const char* CppSQLite3Exception::message() const { return m_message ? m_message : errorCodeAsString(m_code); }

const char* CppSQLite3Exception::errorCodeAsString(int code) {
    // A code's position in the table equals its value, so 5 reads "SQLITE_BUSY"; 26, negative
    // values and larger codes fall through to the switch.
    if (code >= 0 && code < int(std::size(kPrimaryNames))) return kPrimaryNames[code];
    switch (code) {
        case SQLITE_ROW:
            return "SQLITE_ROW";
        case SQLITE_DONE:
            return "SQLITE_DONE";
        case kLayerError:
            return "CPPSQLITE_ERROR";
        default:
            return "UNKNOWN_ERROR";
    }
}
