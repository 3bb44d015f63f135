// A drive's identifier-to-path table as the window keeps it in memory: every (identifier, path) pair of the
// drive's files table, loaded once.
//
// Compact on purpose: the paths lie back to back in UTF-8 blocks that are filled and never moved, and the
// identifiers in one sorted array, so loading a drive of many documents costs a few large allocations instead of a
// string and a hash node per document (allocating and first touching that memory was most of the time a new window
// spent loading a drive before its first search could start), and the table takes about half the memory (UTF-8, no
// per-path header or hash node). A look-up is a binary search and decodes that one path.
//
// Threads: filled by one thread (add, then finish), read by any number afterwards; no lock of its own.
#pragma once

#include "common/db/crc64.h"

#include <QByteArray>
#include <QString>
#include <vector>

class CPathTable {
public:
    // Appends one pair; `utf8` holds `bytes` bytes of UTF-8. Identifiers are unique (the files table's key).
    void add(kr::DocId docid, const char* utf8, qsizetype bytes);
    // Sorts the identifiers when they did not come in order (the files table is read in key order, so normally
    // nothing is left to do); call once after the last add().
    void finish();

    // The path of `docid`; false (path untouched) when the table does not hold it.
    bool find(kr::DocId docid, QString& path) const;
    qsizetype size() const { return qsizetype(m_entries.size()); }

private:
    struct Entry {
        kr::DocId id;
        quint32 block;   // index into m_blocks
        quint32 offset;  // into that block
        qsizetype bytes;
    };
    std::vector<Entry> m_entries;
    std::vector<QByteArray> m_blocks;  // each reserved once; a path longer than a block gets a block of its own
    bool m_sorted = true;
};
