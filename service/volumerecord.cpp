/*
 * Keeps one volume's folders and files as fixed-size entries, with every name appended to one
 * shared block of UTF-16 units. addRecord fills the arrays, and seal() sorts them by parent, then
 * files before folders, then name. range() binary-searches that order for one (parent, kind, name)
 * key. exists() uses it to walk a split path from the root reference, one folder at a time, and
 * then looks for the file among the last folder's files. release() moves both arrays out and
 * leaves the record empty.
 */
#include "service/volumerecord.h"

#include <QStringView>
#include <QVarLengthArray>
#include <algorithm>
#include <tuple>

#include "platform/volumeapi.h"

namespace {

// The names of a path split at every run of '\', '|' and '/', empty names dropped (what splitting at the pattern
// "[\\|/]+" gives), as views of the path: the pass asks this once per indexed document, so nothing is allocated
// for a path of usual depth.
using PathNames = QVarLengthArray<QStringView, 32>;
// The loop runs one step past the end so that the last name is flushed. `i > start` drops the
// empty names that runs, leading or trailing separators leave. For example, "C:\\Docs//a.pdf|"
// gives "C:", "Docs", "a.pdf".
PathNames splitPath(QStringView path) {
    PathNames parts;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == QLatin1Char('\\') || path[i] == QLatin1Char('|') ||
            path[i] == QLatin1Char('/')) {
            if (i > start) parts.append(path.mid(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

}  // namespace

CVolumeRecord::CVolumeRecord(const QString& driveName, std::uint64_t rootReference)
    : m_driveName(driveName), m_rootReference(rootReference) {}

void CVolumeRecord::addRecord(std::uint64_t reference, std::uint64_t parent, std::uint32_t attributes,
                              std::u16string_view name) {
    // The root keeps the drive name instead of a record. A name longer than nameLength's 16 bits
    // can hold is not stored, so any path through it is never found.
    if (reference == m_rootReference || name.size() > 0xFFFF) return;
    Entry e;
    e.parent = parent;
    e.reference = reference;
    e.nameOffset = std::uint32_t(m_names.size());
    e.nameLength = std::uint16_t(name.size());
    e.folder = (attributes & platform::kFileAttributeDirectory) != 0;
    m_names.insert(m_names.end(), name.begin(), name.end());
    m_entries.push_back(e);
    // Only files are counted, so fileCount() excludes folders.
    if (!e.folder) ++m_files;
}

void CVolumeRecord::reserve(std::uint64_t entries, std::uint64_t nameUnits) {
    // Reserves on top of what is already held, not as a total.
    m_entries.reserve(m_entries.size() + entries);
    m_names.reserve(m_names.size() + nameUnits);
}

void CVolumeRecord::seal() {
    // This order must match the `less`/`greater` comparators in range(). Files come before folders
    // (false < true), and names compare by code unit, which makes the match case-sensitive. The
    // sort is not stable, so duplicates of one key land in any order among themselves; range()
    // returns them all anyway.
    std::sort(m_entries.begin(), m_entries.end(), [this](const Entry& a, const Entry& b) {
        if (a.parent != b.parent) return a.parent < b.parent;
        if (a.folder != b.folder) return a.folder < b.folder;
        return nameOf(a) < nameOf(b);
    });
    // Releases the slack left by reserve() or by growth.
    m_entries.shrink_to_fit();
    m_names.shrink_to_fit();
}

void CVolumeRecord::release(std::vector<VolumeEntry>& entries, std::vector<char16_t>& names) {
    entries = std::move(m_entries);
    names = std::move(m_names);
    // A moved-from vector is only valid, not surely empty; the assignments make it empty. m_files
    // is reset so that fileCount() agrees.
    m_entries = {};
    m_names = {};
    m_files = 0;
}

std::pair<std::size_t, std::size_t> CVolumeRecord::range(std::uint64_t parent, bool folder,
                                                         std::u16string_view name) const {
    // Heterogeneous comparators for lower_bound and upper_bound, comparing entries with the key
    // tuple in seal()'s order.
    auto less = [this](const Entry& e, const std::tuple<std::uint64_t, bool, std::u16string_view>& k) {
        if (e.parent != std::get<0>(k)) return e.parent < std::get<0>(k);
        if (e.folder != std::get<1>(k)) return e.folder < std::get<1>(k);
        return nameOf(e) < std::get<2>(k);
    };
    auto greater = [this](const std::tuple<std::uint64_t, bool, std::u16string_view>& k, const Entry& e) {
        if (e.parent != std::get<0>(k)) return std::get<0>(k) < e.parent;
        if (e.folder != std::get<1>(k)) return std::get<1>(k) < e.folder;
        return std::get<2>(k) < nameOf(e);
    };
    const auto key = std::make_tuple(parent, folder, name);
    const auto first = std::lower_bound(m_entries.begin(), m_entries.end(), key, less);
    // The upper bound is searched only from `first`, since equal keys are contiguous.
    const auto last = std::upper_bound(first, m_entries.end(), key, greater);
    return {std::size_t(first - m_entries.begin()), std::size_t(last - m_entries.begin())};
}

bool CVolumeRecord::exists(const QString& path) const {
    const PathNames parts = splitPath(path);
    // At least a drive and a file name are needed. The drive must match exactly, so "c:" does not
    // match "C:".
    if (parts.size() < 2 || parts.first() != m_driveName) return false;
    auto view = [](QStringView s) {
        // Views the QStringView's UTF-16 units as char16_t without copying them.
        return std::u16string_view(reinterpret_cast<const char16_t*>(s.utf16()), std::size_t(s.size()));
    };
    // The folders the names so far lead to: one on a sound volume, more only where a table names a folder twice.
    QVarLengthArray<std::uint64_t, 4> current{m_rootReference};
    // Only the middle names are folders. For "C:\Docs\a.pdf" (3 parts), the one pass with k = 1
    // looks up "Docs" among the root's folders.
    for (qsizetype k = 1; k + 1 < parts.size(); ++k) {
        QVarLengthArray<std::uint64_t, 4> next;
        for (std::uint64_t folder : current) {
            const auto [first, last] = range(folder, true, view(parts[k]));
            for (std::size_t i = first; i < last; ++i) next.push_back(m_entries[i].reference);
        }
        // A folder name found under none of the current folders ends the look-up.
        if (next.empty()) return false;
        current = next;
    }
    for (std::uint64_t folder : current) {
        // The last name is looked up among files only; a folder of that name does not count.
        const auto [first, last] = range(folder, false, view(parts.last()));
        if (first < last) return true;
    }
    return false;
}
