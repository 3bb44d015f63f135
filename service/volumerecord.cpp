#include "service/volumerecord.h"

#include <QStringList>

#include "platform/volumeapi.h"

CVolumeRecord::CVolumeRecord(const QString& driveName, std::uint64_t rootReference)
    : m_driveName(driveName), m_rootReference(rootReference) {
    m_dirNames.insert(rootReference, driveName);
}

void CVolumeRecord::addRecord(std::uint64_t reference, std::uint64_t parent, std::uint32_t attributes,
                              const QString& name) {
    if (reference == m_rootReference) return;
    m_parents.insert(reference, parent);
    if (attributes & platform::kFileAttributeDirectory)
        m_dirNames.insert(reference, name);
    else
        m_filesByName.insert(name, reference);
}

// The names of a path split at every run of '\', '|' and '/', empty names dropped (what splitting at the pattern
// "[\\|/]+" gives), without a regular expression: the pass asks this once per indexed document.
static QStringList splitPath(const QString& path) {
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

bool CVolumeRecord::exists(const QString& path) const {
    const QStringList parts = splitPath(path);
    if (parts.isEmpty()) return false;
    const QString& fileName = parts.last();
    const qsizetype folders = parts.size() - 1;
    for (auto it = m_filesByName.constFind(fileName); it != m_filesByName.cend() && it.key() == fileName; ++it) {
        std::uint64_t current = it.value();
        bool matched = true;
        for (qsizetype k = folders - 1; k >= 0 && matched; --k) {
            auto parent = m_parents.constFind(current);
            if (parent == m_parents.cend()) {
                matched = false;
                break;
            }
            auto name = m_dirNames.constFind(*parent);
            matched = name != m_dirNames.cend() && *name == parts[k];
            current = *parent;
        }
        // Every name matched and the climb ended at the root: a folder that happens to be named like the drive
        // does not count.
        if (matched && current == m_rootReference) return true;
    }
    return false;
}
