// The indexer's identifier -> (stored time, drive) table: one entry per indexed document of every drive, kept for
// the whole life of the service. It is kept compact: 16 bytes an entry in one array sorted by identifier, searched
// by halving, plus a small hash of what was added since the array was last rebuilt. The hash is merged into the
// array once it holds an eighth of it (at least kMinRecent entries), so an addition costs a few entry moves on
// average; a removal marks its entry in the array, and marked entries are dropped at the next merge.
//
// A time is kept exactly between -2^47 + 1 and 2^47 - 1 seconds (some four million years either side of 1970); one
// beyond is kept as the nearest of the two. Not thread-safe: the indexer guards it with its lock.
#pragma once

#include "common/db/crc64.h"

#include <QChar>
#include <QHash>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

class CTimeTable {
public:
    struct Value {
        qint64 mtime = 0;
        QChar drive;
        bool operator==(const Value&) const = default;
    };
    static constexpr std::size_t kMinRecent = 4096;

    std::optional<Value> find(kr::DocId id) const;
    bool contains(kr::DocId id) const { return find(id).has_value(); }
    // Adds the document, or replaces its time and drive when known.
    void insert(kr::DocId id, qint64 mtime, QChar drive);
    // Sets the time of a known document (its drive stays); false when unknown.
    bool setTime(kr::DocId id, qint64 mtime);
    // Forgets the document; false when unknown.
    bool remove(kr::DocId id);
    // Forgets every document of the drive.
    void removeDrive(QChar drive);
    void clear();
    std::size_t size() const { return m_size; }
    // Bytes held (the array's capacity and an estimate of the hash), for the benchmarks.
    std::size_t bytes() const;

private:
    struct Entry {
        std::uint64_t id;
        std::int64_t packed;  // time << 16 | drive; kRemoved once removed
    };
    static constexpr std::int64_t kRemoved = std::numeric_limits<std::int64_t>::min();
    static std::int64_t pack(qint64 mtime, QChar drive);
    static Value unpack(std::int64_t packed);
    Entry* findSorted(std::uint64_t id);
    const Entry* findSorted(std::uint64_t id) const;
    void merge();

    std::vector<Entry> m_sorted;                  // by id, one entry per id
    QHash<std::uint64_t, std::int64_t> m_recent;  // added since the last merge, none of them in m_sorted
    std::size_t m_removedInSorted = 0;
    std::size_t m_size = 0;
};
