/*
 * A process-wide registry maps lower-case extensions to filter factories under a mutex.
 * loadIFilter converts the path, extracts the extension and calls the matching factory.
 * CFilterBase supplies atomic reference counting, and COM initialisation is a per-thread counter.
 */
#include "platform/ifilter.h"

#include <QFileInfo>
#include <QHash>
#include <QMutex>

#include "platform/paths.h"

namespace platform {

namespace {

QMutex g_lock;
QHash<QString, FilterFactory> g_filters;  // guarded by g_lock; keys lower-case
// thread_local gives each thread its own count, so calls on one thread never balance another's.
thread_local int t_comInits = 0;

}  // namespace

FilterResult CFilterBase::queryInterface(InterfaceId id, void** out) {
    if (!out) return FilterResult::Failed;
    *out = nullptr;
    if (id != InterfaceId::Filter && id != InterfaceId::Unknown) return FilterResult::NoInterface;
    // The reference is added before the pointer is handed out, so the caller owns one reference to
    // release.
    addRef();
    *out = static_cast<IFilter*>(this);
    return FilterResult::Ok;
}

std::uint32_t CFilterBase::addRef() { return ++m_references; }

std::uint32_t CFilterBase::release() {
    // The decrement is atomic, so exactly one release() sees zero and deletes.
    const std::uint32_t left = --m_references;
    if (left == 0) delete this;
    return left;
}

void registerFilter(const QString& extension, FilterFactory factory) {
    QMutexLocker lock(&g_lock);
    if (factory)
        g_filters.insert(extension.toLower(), factory);
    else
        g_filters.remove(extension.toLower());
}

FilterResult loadIFilter(const QString& path, IUnknown* outer, IUnknown** out) {
    if (!out) return FilterResult::Failed;
    *out = nullptr;
    if (outer) return FilterResult::NoInterface;
    const QString native = toNativePath(path);
    if (native.isEmpty()) return FilterResult::NoFilter;
    const QString name = QFileInfo(native).fileName();
    // lastIndexOf takes the final suffix: "a.tar.gz" yields "gz". A name without a dot gives
    // NoFilter.
    const qsizetype dot = name.lastIndexOf('.');
    if (dot < 0) return FilterResult::NoFilter;
    FilterFactory factory = nullptr;
    {
        QMutexLocker lock(&g_lock);
        factory = g_filters.value(name.mid(dot + 1).toLower());
    }
    if (!factory) return FilterResult::NoFilter;
    IFilter* filter = factory(native);
    if (!filter) return FilterResult::Failed;
    *out = filter;
    return FilterResult::Ok;
}

FilterResult coInitialize() {
    ++t_comInits;
    return FilterResult::Ok;
}

void coUninitialize() {
    if (t_comInits > 0) --t_comInits;
}

int comInitCount() { return t_comInits; }

}  // namespace platform
