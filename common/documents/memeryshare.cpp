#include "common/documents/memeryshare.h"

#include <QMutex>
#include <QSet>
#include <boost/serialization/map.hpp>
#include <cstring>
#include <map>
#include <string>

#include "common/logsink.h"
#include "common/settings/xmlarchive.h"
#include "platform/filelock.h"
#include "platform/sharedmemory.h"

namespace {

struct BlockInfo {
    const char* name;
    quint32 size;
};
const BlockInfo kBlocks[] = {{"Global\\KR_SMT_INDEX", 1024}, {"Global\\KR_SMT_NDIHELPER", 4096}};

const BlockInfo& blockInfo(int kind) { return kBlocks[kind == CMemeryShare::CountsBlock ? 1 : 0]; }

QString gateName(const QString& name) { return name + "-gate"; }
QString holdersName(const QString& name) { return name + "-holders"; }

}  // namespace

namespace {

// A block that cannot be opened is logged once per process and name: it is what another user who made the
// name first would cause.
void logRefused(const QString& name, const QString& why) {
    static QMutex lock;
    static QSet<QString> logged;  // guarded by lock
    QMutexLocker locker(&lock);
    if (logged.contains(name)) return;
    logged.insert(name);
    kr::writeLog(QStringLiteral("The shared block %1 cannot be used: %2.").arg(name, why));
}

}  // namespace

CMemeryShare::CMemeryShare(int kind) : CMemeryShare(kind, QString::fromLatin1(blockInfo(kind).name)) {}

CMemeryShare::CMemeryShare(int kind, const QString& name)
    : m_kind(kind == CountsBlock ? CountsBlock : StatusBlock), m_size(blockInfo(kind).size), m_name(name) {
    open();
}

CMemeryShare::~CMemeryShare() { close(); }

void* CMemeryShare::view() const { return m_memory && m_memory->isOpen() ? m_memory->data() : nullptr; }

SmtIndexBlock* CMemeryShare::status() const {
    return m_kind == StatusBlock ? static_cast<SmtIndexBlock*>(view()) : nullptr;
}

bool CMemeryShare::open() {
    if (view()) return true;
    // The gate makes "am I alone?" and the initialisation one step for every opener and closer.
    platform::CFileLock gate;
    const bool gated = gate.openNamed(gateName(m_name)) && gate.lockExclusive(true);
    auto holders = std::make_unique<platform::CFileLock>();
    const bool tracked = gated && holders->openNamed(holdersName(m_name));
    const bool alone = tracked && holders->lockExclusive(false);

    auto memory = std::make_unique<platform::CSharedMemory>();
    if (!memory->open(m_name, m_size, platform::CSharedMemory::Mode::CreateOrOpen)) {
        logRefused(m_name, memory->errorText());
        return false;
    }
    if (alone || memory->created()) {
        std::memset(memory->data(), 0, m_size);
        if (m_kind == StatusBlock) {
            auto* block = static_cast<SmtIndexBlock*>(memory->data());
            block->indexState = StateIdle;
            block->checkState = StateIdle;
        }
    }
    if (tracked) holders->lockShared(true);
    m_memory = std::move(memory);
    if (tracked) m_holders = std::move(holders);
    return true;
}

void CMemeryShare::close() {
    if (!m_memory) return;
    platform::CFileLock gate;
    const bool gated = gate.openNamed(gateName(m_name)) && gate.lockExclusive(true);
    m_memory.reset();
    // The last holder removes the block, and its lock files, so that nothing stays behind (an opener waiting for
    // the gate meanwhile takes the gate created anew).
    if (gated && m_holders && m_holders->lockExclusive(false)) {
        platform::CSharedMemory::remove(m_name);
        m_holders->removeLocked();
        gate.removeLocked();
    }
    m_holders.reset();
}

QByteArray CMemeryShare::extCountsText(const QMap<QString, int>& counts, const char* element) {
    std::map<std::string, int> map;
    // Keys are the archive's text, UTF-8: an extension outside Latin-1 (".жж") must reach the reader intact.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) map[it.key().toStdString()] = it.value();
    try {
        // The text ends with the map's element, not the root's closing tag.
        const std::string text = kr::saveXmlArchive(element, map, false);
        return QByteArray(text.data(), qsizetype(text.size()));
    } catch (...) {
        return {};
    }
}

bool CMemeryShare::parseExtCounts(const QByteArray& text, QMap<QString, int>& counts) {
    if (text.isEmpty()) return false;
    std::map<std::string, int> map;
    if (!kr::loadXmlArchive(text.toStdString(), "netdriveExt", map)) return false;
    QMap<QString, int> read;
    for (const auto& [ext, count] : map) read.insert(QString::fromUtf8(ext.data(), qsizetype(ext.size())), count);
    counts = read;
    return true;
}

bool CMemeryShare::writeExtCounts(const QMap<QString, int>& counts) {
    char* bytes = static_cast<char*>(view());
    if (!bytes || m_kind != CountsBlock) return false;
    const QByteArray text = extCountsText(counts);
    if (text.isEmpty() || text.size() > qsizetype(m_size)) {
        std::memset(bytes, 0, m_size);
        return false;
    }
    std::memcpy(bytes, text.constData(), size_t(text.size()));
    std::memset(bytes + text.size(), 0, m_size - size_t(text.size()));
    return true;
}

bool CMemeryShare::readExtCounts(QMap<QString, int>& counts) const {
    const char* bytes = static_cast<const char*>(view());
    if (!bytes || m_kind != CountsBlock) return false;
    const void* zero = std::memchr(bytes, 0, m_size);
    const qsizetype length = zero ? static_cast<const char*>(zero) - bytes : qsizetype(m_size);
    return parseExtCounts(QByteArray(bytes, length), counts);
}
