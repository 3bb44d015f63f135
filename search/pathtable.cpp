#include "search/pathtable.h"

#include <algorithm>

namespace {

// Large enough that a drive of a million paths needs a few hundred blocks, small enough that the last block's
// unused room does not matter.
constexpr qsizetype kBlockBytes = 256 * 1024;

}  // namespace

void CPathTable::add(kr::DocId docid, const char* utf8, qsizetype bytes) {
    if (!m_entries.empty() && docid < m_entries.back().id) m_sorted = false;
    if (m_blocks.empty() || m_blocks.back().size() + bytes > m_blocks.back().capacity()) {
        m_blocks.emplace_back();
        m_blocks.back().reserve(std::max(bytes, kBlockBytes));
    }
    QByteArray& block = m_blocks.back();
    m_entries.push_back({docid, quint32(m_blocks.size() - 1), quint32(block.size()), bytes});
    block.append(utf8, bytes);
}

void CPathTable::finish() {
    if (!m_sorted) {
        std::sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
        m_sorted = true;
    }
}

bool CPathTable::find(kr::DocId docid, QString& path) const {
    const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), docid,
                                     [](const Entry& e, kr::DocId id) { return e.id < id; });
    if (it == m_entries.end() || it->id != docid) return false;
    path = QString::fromUtf8(m_blocks[it->block].constData() + it->offset, it->bytes);
    return true;
}
