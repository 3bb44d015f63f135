/*
 * Packs each document's time and drive into one 64-bit value, looked up first in the recent hash,
 * then by binary search in the sorted array. insert, remove and removeDrive keep m_size as the
 * live count and call merge when the hash or the removal marks grow past their thresholds. merge
 * rebuilds the array from the live entries only.
 */
#include "service/timetable.h"

#include <algorithm>

namespace {

// Clamping to 47 bits leaves room for the 16-bit drive and keeps every packed value above
// kRemoved: the lowest, -(2^47 - 1) << 16, is 2^16 above the minimum.
constexpr std::int64_t kTimeLimit = (std::int64_t(1) << 47) - 1;

}  // namespace

std::int64_t CTimeTable::pack(qint64 mtime, QChar drive) {
    const std::int64_t time = std::clamp<std::int64_t>(mtime, -kTimeLimit, kTimeLimit);
    // The shift of a negative time is done on the unsigned form (well defined), then read back as signed.
    return std::int64_t((std::uint64_t(time) << 16) | drive.unicode());
}

CTimeTable::Value CTimeTable::unpack(std::int64_t packed) {
    // The arithmetic right shift gives the time back with its sign; the low 16 bits are the drive.
    return {packed >> 16, QChar(char16_t(packed & 0xFFFF))};
}

const CTimeTable::Entry* CTimeTable::findSorted(std::uint64_t id) const {
    auto it = std::lower_bound(m_sorted.begin(), m_sorted.end(), id,
                               [](const Entry& e, std::uint64_t key) { return e.id < key; });
    return it != m_sorted.end() && it->id == id ? &*it : nullptr;
}

CTimeTable::Entry* CTimeTable::findSorted(std::uint64_t id) {
    return const_cast<Entry*>(std::as_const(*this).findSorted(id));
}

// The hash never holds a removed entry, since remove erases from it, so a hit there is live.
std::optional<CTimeTable::Value> CTimeTable::find(kr::DocId id) const {
    auto recent = m_recent.constFind(std::uint64_t(id));
    if (recent != m_recent.cend()) return unpack(*recent);
    const Entry* e = findSorted(std::uint64_t(id));
    if (!e || e->packed == kRemoved) return std::nullopt;
    return unpack(e->packed);
}

void CTimeTable::insert(kr::DocId id, qint64 mtime, QChar drive) {
    const std::int64_t packed = pack(mtime, drive);
    // An id already in the array is updated in place, which also revives a removed mark and counts
    // it live again.
    if (Entry* e = findSorted(std::uint64_t(id))) {
        if (e->packed == kRemoved) {
            --m_removedInSorted;
            ++m_size;
        }
        e->packed = packed;
        return;
    }
    const qsizetype before = m_recent.size();
    m_recent.insert(std::uint64_t(id), packed);
    if (m_recent.size() == before) return;  // known among the recent ones: replaced
    ++m_size;
    // The hash is merged once it exceeds the larger of kMinRecent and an eighth of the array: with
    // 80000 sorted entries, at 10001 recent ones.
    if (std::size_t(m_recent.size()) > std::max(kMinRecent, m_sorted.size() / 8)) merge();
}

bool CTimeTable::setTime(kr::DocId id, qint64 mtime) {
    auto recent = m_recent.find(std::uint64_t(id));
    if (recent != m_recent.end()) {
        *recent = pack(mtime, unpack(*recent).drive);
        return true;
    }
    Entry* e = findSorted(std::uint64_t(id));
    if (!e || e->packed == kRemoved) return false;
    e->packed = pack(mtime, unpack(e->packed).drive);
    return true;
}

bool CTimeTable::remove(kr::DocId id) {
    if (m_recent.remove(std::uint64_t(id))) {
        --m_size;
        return true;
    }
    Entry* e = findSorted(std::uint64_t(id));
    if (!e || e->packed == kRemoved) return false;
    e->packed = kRemoved;
    ++m_removedInSorted;
    --m_size;
    // Marks are dropped once more than half the array, and more than kMinRecent entries, are
    // marked.
    if (m_removedInSorted > std::max(kMinRecent, m_sorted.size() / 2)) merge();
    return true;
}

void CTimeTable::removeDrive(QChar drive) {
    m_recent.removeIf([drive](const auto& it) { return unpack(it.value()).drive == drive; });
    for (Entry& e : m_sorted) {
        if (e.packed != kRemoved && unpack(e.packed).drive == drive) {
            e.packed = kRemoved;
            ++m_removedInSorted;
        }
    }
    // Recounts from scratch, because the hash entries were dropped without adjusting m_size.
    m_size = m_sorted.size() - m_removedInSorted + std::size_t(m_recent.size());
    merge();
}

void CTimeTable::clear() {
    m_sorted = {};
    m_recent = {};
    m_removedInSorted = 0;
    m_size = 0;
}

// One array of exactly the live entries: the sorted ones without the removed, and the recent ones in their place.
void CTimeTable::merge() {
    std::vector<Entry> recent;
    recent.reserve(std::size_t(m_recent.size()));
    for (auto it = m_recent.cbegin(); it != m_recent.cend(); ++it) recent.push_back({it.key(), it.value()});
    m_recent = {};
    std::sort(recent.begin(), recent.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    std::vector<Entry> merged;
    // Ids in the hash are never in the array, so this two-way merge by id yields no duplicates,
    // and m_size is exactly the live count to reserve.
    merged.reserve(m_size);
    auto r = recent.begin();
    for (const Entry& e : m_sorted) {
        if (e.packed == kRemoved) continue;
        for (; r != recent.end() && r->id < e.id; ++r) merged.push_back(*r);
        merged.push_back(e);
    }
    merged.insert(merged.end(), r, recent.end());
    m_sorted.swap(merged);
    m_removedInSorted = 0;
}

std::size_t CTimeTable::bytes() const {
    // A hash entry: its key and value, and about as much again for the hash's spans and free slots.
    return m_sorted.capacity() * sizeof(Entry) + std::size_t(m_recent.size()) * 2 * sizeof(Entry);
}
