// sccda.dll, data access: opens documents (reading and identifying them by content), keeps their options, and holds
// the converters the export library runs.
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "helpers/doctext/ooti/ootiinternal.h"

using kr::ooti::injectedFailure;
using kr::ooti::trace;

namespace {

// One lock guards both the live-document set and the initialisation count; liveDocument takes it
// too, including when sccex.dll calls it.
std::mutex g_lock;
// A handle is valid only while it is in this set, so a closed or foreign pointer is rejected by
// lookup without being dereferenced.
std::set<OitDocument*> g_documents;  // guarded by g_lock
// The number of DAInitEx calls less DADeInit calls, never below zero.
int g_initialised = 0;               // guarded by g_lock

}  // namespace

namespace kr::ooti {

OitDocument* liveDocument(OitDocHandle handle) {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_documents.count(handle) ? handle : nullptr;
}

bool convertToText(const OitDocument& document, std::string& text) {
    kr::doctext::CTextSink sink;
    const bool converted = kr::doctext::convertDocument(document.bytes, document.format, sink);
    // The sink's text is taken even when convertDocument fails, so a partial conversion still
    // reaches the caller.
    text = sink.take();
    return converted;
}

}  // namespace kr::ooti

extern "C" {

OitStatus DAInitEx(int32_t threadOption, uint32_t flags) {
    if (injectedFailure("DAInitEx")) return trace("DAInitEx", {threadOption, flags}, OIT_INJECTED_FAILURE);
    std::lock_guard<std::mutex> lock(g_lock);
    ++g_initialised;
    return trace("DAInitEx", {threadOption, flags}, OIT_OK);
}

OitStatus DADeInit(void) {
    if (injectedFailure("DADeInit")) return trace("DADeInit", {}, OIT_INJECTED_FAILURE);
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_initialised > 0) --g_initialised;
    return trace("DADeInit", {}, OIT_OK);
}

OitStatus DAOpenDocument(OitDocHandle* document, int32_t pathType, const char* path, uint32_t flags) {
    const auto done = [&](OitStatus status) { return trace("DAOpenDocument", {pathType, flags}, status); };
    try {
        if (injectedFailure("DAOpenDocument")) return done(OIT_INJECTED_FAILURE);
        // The caller's handle is cleared only after these checks, so a bad argument leaves it
        // untouched; every later failure leaves it null.
        if (!document || !path || pathType != OIT_PATH_NATIVE) return done(OIT_BAD_ARGUMENT);
        *document = nullptr;
        // The unique_ptr frees the document on every early return and on an exception; it is
        // released only once it is in the set.
        auto doc = std::make_unique<OitDocument>();
        if (!kr::doctext::readDocumentFile(path, doc->bytes)) return done(OIT_UNREADABLE);
        doc->format = kr::doctext::identifyDocument(doc->bytes);
        // The format comes from the content, so a file whose bytes match no converter fails here,
        // before any export is opened.
        if (doc->format == kr::doctext::DocumentFormat::Unknown) return done(OIT_NO_CONVERTER);
        std::lock_guard<std::mutex> lock(g_lock);
        g_documents.insert(doc.get());
        *document = doc.release();
        return done(OIT_OK);
    } catch (...) {
        return done(OIT_INTERNAL_ERROR);
    }
}

OitStatus DASetOption(OitDocHandle document, uint32_t option, const void* value, uint32_t size) {
    long long shown = -1;
    // The value is read before the handle is checked, so the trace shows it even on failure; -1
    // means no readable 4-byte value. Option 338486 set to 1 traces as "DASetOption 338486 1 4 ->
    // 0".
    if (value && size == 4) shown = *static_cast<const uint32_t*>(value);
    const auto done = [&](OitStatus status) { return trace("DASetOption", {option, shown, size}, status); };
    try {
        if (injectedFailure("DASetOption")) return done(OIT_INJECTED_FAILURE);
        // liveDocument takes g_lock itself, so it is not held here.
        OitDocument* doc = kr::ooti::liveDocument(document);
        if (!doc || !value || size != 4) return done(OIT_BAD_ARGUMENT);
        // Setting the same option again overwrites the earlier value.
        doc->options[option] = uint32_t(shown);
        return done(OIT_OK);
    } catch (...) {
        return done(OIT_INTERNAL_ERROR);
    }
}

OitStatus DACloseDocument(OitDocHandle document) {
    const auto done = [&](OitStatus status) { return trace("DACloseDocument", {}, status); };
    try {
        if (injectedFailure("DACloseDocument")) return done(OIT_INJECTED_FAILURE);
        std::lock_guard<std::mutex> lock(g_lock);
        // The erase under the lock decides validity: a second close of the same handle finds
        // nothing and returns OIT_BAD_ARGUMENT instead of deleting twice.
        if (!g_documents.erase(document)) return done(OIT_BAD_ARGUMENT);
        delete document;
        return done(OIT_OK);
    } catch (...) {
        return done(OIT_INTERNAL_ERROR);
    }
}
}
