#include "service/volumerecord.h"

#include <QList>
#include <QStringList>

#include "platform/volumeapi.h"

namespace {

// The names of a path split at every run of '\', '|' and '/', empty names dropped (what splitting at the pattern
// "[\\|/]+" gives), without a regular expression: the pass asks this once per indexed document.
QStringList splitPath(const QString& path) {
    QStringList parts;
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
                              const QString& name) {
    if (reference == m_rootReference) return;
    if (attributes & platform::kFileAttributeDirectory)
        m_folders.insert(Key(parent, name), reference);
    else
        m_files.insert(Key(parent, name));
}

bool CVolumeRecord::exists(const QString& path) const {
    const QStringList parts = splitPath(path);
    if (parts.size() < 2 || parts.first() != m_driveName) return false;
    // The folders the names so far lead to: one on a sound volume, more only where a table names a folder twice.
    QList<std::uint64_t> current{m_rootReference};
    for (qsizetype k = 1; k + 1 < parts.size(); ++k) {
        QList<std::uint64_t> next;
        for (std::uint64_t folder : current) {
            const auto [first, last] = m_folders.equal_range(Key(folder, parts[k]));
            for (auto it = first; it != last; ++it) next.append(it.value());
        }
        if (next.isEmpty()) return false;
        current.swap(next);
    }
    for (std::uint64_t folder : current)
        if (m_files.contains(Key(folder, parts.last()))) return true;
    return false;
}
