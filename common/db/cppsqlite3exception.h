// The one error type of the database layer: an SQLite result code and a formatted message.
// Every failure of CppSQLite3DB, CppSQLite3Statement and CppSQLite3Query is thrown as this type; the class that owns
// a database catches it (code 11, SQLITE_CORRUPT, marks an index database damaged; 26 is a wrong or missing key).
#pragma once

class CppSQLite3Exception {
public:
    // Code used for errors raised by the layer itself ("Database not open", ...).
    static constexpr int kLayerError = 1000;

    // Builds the message "<name>[<code>]: <detail>" where name is errorCodeAsString(code). A null detail reads as
    // the empty text.
    CppSQLite3Exception(int code, const char* detail);
    CppSQLite3Exception(const CppSQLite3Exception& other);
    CppSQLite3Exception& operator=(const CppSQLite3Exception& other);
    virtual ~CppSQLite3Exception();

    // The SQLite primary (or extended) result code, or kLayerError.
    int code() const { return m_code; }
    // The formatted message; never null (when no memory is left for it, the code's name alone).
    const char* message() const;

    // SQLite's symbolic name of the primary codes 0..25, 100 and 101 ("SQLITE_OK" ... "SQLITE_RANGE",
    // "SQLITE_ROW", "SQLITE_DONE"), "CPPSQLITE_ERROR" for 1000 and "UNKNOWN_ERROR" for every other value (26 and
    // every extended code included).
    static const char* errorCodeAsString(int code);

private:
    int m_code;
    char* m_message;  // allocated with sqlite3_mprintf, released with sqlite3_free; null when allocation failed
};
