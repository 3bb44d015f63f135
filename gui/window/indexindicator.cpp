#include "gui/window/indexindicator.h"

#include "common/documents/memeryshare.h"
#include "common/iservicecontrol.h"
#include "gui/shell/shellutils.h"

#include <atomic>
#include <memory>

CIndexIndicator::CIndexIndicator(IServiceControl* service, QString statusBlock,
                                 std::function<int(const QString&)> cpuUsage)
    : m_service(service), m_statusBlock(std::move(statusBlock)), m_cpuUsage(std::move(cpuUsage)) {
    if (!m_cpuUsage) m_cpuUsage = [](const QString& name) { return GetProcessCpuUsage(name); };
}

bool CIndexIndicator::measureIdle() {
    // The block is held only for the tick, as the service's own writes do not need the window to hold it.
    const auto block = m_statusBlock.isEmpty()
                           ? std::make_unique<CMemeryShare>(CMemeryShare::StatusBlock)
                           : std::make_unique<CMemeryShare>(CMemeryShare::StatusBlock, m_statusBlock);
    SmtIndexBlock* status = block->status();
    // A block that can be neither opened nor created tells nothing: the service runs, so it shows as busy.
    if (!status) return false;
    // Written by the service without a lock: one whole-byte read.
    if (std::atomic_ref<quint8>(status->indexState).load(std::memory_order_relaxed) != CMemeryShare::StateIdle)
        return false;
    if (m_cpuUsage(QStringLiteral("KRService.exe")) >= kQuietBelow) return false;
    return m_cpuUsage(QStringLiteral("KRIHelper.exe")) < kQuietBelow;
}

bool CIndexIndicator::tick() {
    if (m_service && m_service->isRunning()) {
        const bool idle = measureIdle();
        if (idle == m_lastIdle && m_image != Image::Stopped) return false;
        m_serviceSeen = true;
        m_lastIdle = idle;
        const Image before = m_image;
        m_image = idle ? Image::Idle : Image::Busy;
        return m_image != before;
    }
    if (!m_serviceSeen) return false;
    m_lastIdle = true;
    m_serviceSeen = false;
    const Image before = m_image;
    m_image = Image::Stopped;
    return m_image != before;
}
