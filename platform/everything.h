// The Everything search service, as the enumeration asks it: set a search, query, read the results. No Everything
// service runs on Linux, so the default object answers every query with failure and the enumeration walks the
// volumes instead. A test gives an object a fixture list: it then stands for a service that has indexed exactly
// those files and folders. The query and the result readers are virtual, so that a test can watch or steer them.
//
// Searches: "*" followed by a tail (the enumeration's "*.pdf", the probe's "*.cpl") matches the names (the last
// path component) that end with the tail, ignoring case, files and folders alike; any other text matches the
// names that contain it, ignoring case.
//
// Thread rules: setting up and querying are made by one thread; after query() returns, the results stay fixed
// until the next reset(), cleanUp() or query(), and the result readers may be called from many threads at once.
#pragma once

#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

namespace platform {

struct EverythingItem {
    QString path;                   // full Windows path
    std::uint64_t size = 0;         // bytes
    std::int64_t dateModified = 0;  // FILETIME
    std::uint32_t attributes = 0;   // 0x10 for a folder
};

class CEverything {
public:
    // Sort orders the enumeration uses.
    static constexpr std::uint32_t kSortNameAscending = 1;
    static constexpr std::uint32_t kSortDateModifiedDescending = 14;

    // No service: every query fails.
    CEverything() = default;
    // A service whose index holds `items`.
    explicit CEverything(QList<EverythingItem> items) : m_index(std::move(items)) {}
    virtual ~CEverything() = default;

    // True when a service answers (a fixture was given).
    bool isRunning() const { return m_index.has_value(); }

    // Back to the defaults (no search, sort by name, all request flags) and no results.
    void reset();
    // Frees the results of the last query.
    void cleanUp();
    void setSearch(const QString& text) { m_search = text; }
    void setSort(std::uint32_t sort) { m_sort = sort; }
    void setRequestFlags(std::uint32_t flags) { m_requestFlags = flags; }
    std::uint32_t requestFlags() const { return m_requestFlags; }

    // Runs the search (`wait` is accepted for the caller's form; the answer is always complete on return). False
    // when no service runs; the results are then empty.
    virtual bool query(bool wait);

    // Result readers; an index out of range reads as empty / 0 / false.
    virtual std::uint32_t numResults() const { return std::uint32_t(m_results.size()); }
    virtual std::uint32_t resultAttributes(std::uint32_t index) const;
    virtual QString resultFileName(std::uint32_t index) const;
    virtual bool resultSize(std::uint32_t index, std::int64_t* size) const;
    virtual bool resultDateModified(std::uint32_t index, std::int64_t* fileTime) const;
    // Copies the full path with its terminator into `buffer` (`chars` UTF-16 units) as far as it fits and
    // returns the path's whole length without the terminator: a result >= `chars` means the path was cut, and a
    // caller that must not use a cut path compares. 0 for an index out of range.
    virtual std::uint32_t resultFullPathName(std::uint32_t index, char16_t* buffer, std::uint32_t chars) const;

private:
    const EverythingItem* result(std::uint32_t index) const;

    std::optional<QList<EverythingItem>> m_index;
    QString m_search;
    std::uint32_t m_sort = kSortNameAscending;
    std::uint32_t m_requestFlags = 0xFFFFFFFF;
    QList<EverythingItem> m_results;
};

}  // namespace platform
