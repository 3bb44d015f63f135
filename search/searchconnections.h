// The read connections of one drive's searches and excerpts, kept open between uses.
//
// A new connection to an encrypted index starts with an empty page cache, so every page a search touches is read,
// authenticated and decrypted again; a connection kept from the previous search has the pages of the frequent
// terms decrypted already. The index is in WAL mode, so a kept connection sees every commit made since: each
// statement starts a new read transaction, and SQLite drops cached pages that a commit changed.
//
// Memory: at most kKept connections stay open while unused, each with the index preset's page cache (8192 pages
// of 4 KiB); a connection that is given back while kKept are kept is closed. While a cancelled search still runs,
// a new one may open one more connection for itself (see take()).
//
// Threads: every call is thread-safe. A connection is used by one thread at a time: the one that took it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CppSQLite3DB;

class CSearchConnections {
public:
    static constexpr int kKept = 1;

    // `open` makes a new connection (a copy of the drive's main connection); it throws the access layer's error.
    explicit CSearchConnections(std::function<std::unique_ptr<CppSQLite3DB>()> open);
    ~CSearchConnections();

    // A kept connection when there is one; else, when a connection is in use (by a cancelled search that has not
    // ended yet), waits up to waitMs for it to come back; else, or when the wait runs out, a new connection.
    // Throws the error of the open.
    std::unique_ptr<CppSQLite3DB> take(int waitMs);
    // A connection taken from here, after use (null does nothing), also after a statement on it failed (SQLite
    // leaves a connection usable after any statement's error). It is kept when fewer than kKept are and the set
    // is not closed; otherwise it is closed here.
    void give(std::unique_ptr<CppSQLite3DB> db);

    // Closes the kept connections; connections given back later are closed as well, until reopen().
    void close();
    void reopen();

    // Connections kept now / taken and not given back (tests and diagnostics).
    int keptCount() const;
    int inUseCount() const;

private:
    std::function<std::unique_ptr<CppSQLite3DB>()> m_open;
    mutable std::mutex m_lock;  // guards the members below
    std::condition_variable m_given;
    std::vector<std::unique_ptr<CppSQLite3DB>> m_kept;
    int m_inUse = 0;
    bool m_closed = false;
};
