/*
 * Answers Everything-style queries from an optional in-memory index. query() filters the index by
 * the current search into m_results and sorts them, and every result reader indexes into that
 * list. Without an index, every query fails and leaves the results empty. The setters only store
 * values for the next query.
 */
#include "platform/everything.h"

#include <algorithm>

namespace platform {
namespace {

// Paths are in Windows form, so the name is what follows the last backslash; a path without one is
// its own name.
QString nameOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('\\'));
    return slash < 0 ? path : path.mid(slash + 1);
}

bool matches(const QString& search, const QString& name) {
    // Only a leading '*' is special: "*" alone has an empty tail and matches every name, and an
    // empty search also matches every name.
    if (search.startsWith(QLatin1Char('*'))) return name.endsWith(search.mid(1), Qt::CaseInsensitive);
    return name.contains(search, Qt::CaseInsensitive);
}

}  // namespace

void CEverything::reset() {
    m_search.clear();
    m_sort = kSortNameAscending;
    m_requestFlags = 0xFFFFFFFF;
    m_results.clear();
}

void CEverything::cleanUp() { m_results.clear(); }

bool CEverything::query(bool wait) {
    (void)wait;
    m_results.clear();
    if (!m_index) return false;
    for (const EverythingItem& item : *m_index)
        if (matches(m_search, nameOf(item.path))) m_results.append(item);
    // Any sort value other than date descending, unknown values included, sorts by name; the
    // stable sort keeps index order among equal keys.
    if (m_sort == kSortDateModifiedDescending) {
        std::stable_sort(m_results.begin(), m_results.end(), [](const EverythingItem& a, const EverythingItem& b) {
            return a.dateModified > b.dateModified;
        });
    } else {
        std::stable_sort(m_results.begin(), m_results.end(), [](const EverythingItem& a, const EverythingItem& b) {
            return nameOf(a.path).compare(nameOf(b.path), Qt::CaseInsensitive) < 0;
        });
    }
    return true;
}

const EverythingItem* CEverything::result(std::uint32_t index) const {
    return index < std::uint32_t(m_results.size()) ? &m_results[qsizetype(index)] : nullptr;
}

std::uint32_t CEverything::resultAttributes(std::uint32_t index) const {
    const EverythingItem* r = result(index);
    return r ? r->attributes : 0;
}

QString CEverything::resultFileName(std::uint32_t index) const {
    const EverythingItem* r = result(index);
    return r ? nameOf(r->path) : QString();
}

bool CEverything::resultSize(std::uint32_t index, std::int64_t* size) const {
    const EverythingItem* r = result(index);
    if (!r) return false;
    *size = std::int64_t(r->size);
    return true;
}

bool CEverything::resultDateModified(std::uint32_t index, std::int64_t* fileTime) const {
    const EverythingItem* r = result(index);
    if (!r) return false;
    *fileTime = r->dateModified;
    return true;
}

std::uint32_t CEverything::resultFullPathName(std::uint32_t index, char16_t* buffer, std::uint32_t chars) const {
    const EverythingItem* r = result(index);
    if (!r) {
        if (buffer && chars > 0) buffer[0] = 0;
        return 0;
    }
    const std::uint32_t length = std::uint32_t(r->path.size());
    if (buffer && chars > 0) {
        // Room is kept for the terminator: with a 10-unit path and chars 5, four units and a 0 are
        // written and 10 is returned.
        const std::uint32_t n = std::min(length, chars - 1);
        std::copy_n(reinterpret_cast<const char16_t*>(r->path.utf16()), n, buffer);
        buffer[n] = 0;
    }
    return length;
}

}  // namespace platform
