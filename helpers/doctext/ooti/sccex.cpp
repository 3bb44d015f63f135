// sccex.dll, export: converts an open document to UTF-8 text (output format 1300) into a file.
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "helpers/doctext/ooti/ootiinternal.h"

using kr::ooti::injectedFailure;
using kr::ooti::trace;

// An export keeps the document's handle, not the document. EXRunExport looks the handle up again,
// so it rejects a document closed after the export was opened.
struct OitExport {
    OitDocHandle document = nullptr;
    std::string outputPath;
};

namespace {

// This lock is separate from sccda.dll's; the liveDocument calls take that other lock.
std::mutex g_lock;
std::set<OitExport*> g_exports;  // guarded by g_lock

OitExport* liveExport(OitExportHandle handle) {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_exports.count(handle) ? handle : nullptr;
}

// Writes the text into the file in place: the file keeps its identity (a reader holding it open sees the text).
bool writeInPlace(const std::string& path, const std::string& text) {
    // "wb" truncates earlier content, so a shorter text leaves no tail of an older one.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose runs even after a short write, and its result counts because buffered bytes can fail
    // only when flushed.
    return std::fclose(f) == 0 && written;
}

}  // namespace

extern "C" {

OitStatus EXOpenExport(OitDocHandle document, uint32_t outputFormat, int32_t pathType, const char* outputPath,
                       uint32_t flags, uint32_t reserved, void* callback, void* callbackData,
                       OitExportHandle* exportHandle) {
    const auto done = [&](OitStatus status) {
        // Pointers are traced only as 1 or 0, so trace lines do not depend on addresses.
        return trace("EXOpenExport", {outputFormat, pathType, flags, reserved, callback ? 1 : 0, callbackData ? 1 : 0},
                     status);
    };
    try {
        if (injectedFailure("EXOpenExport")) return done(OIT_INJECTED_FAILURE);
        if (!exportHandle) return done(OIT_BAD_ARGUMENT);
        *exportHandle = nullptr;
        if (!kr::ooti::liveDocument(document) || !outputPath || pathType != OIT_PATH_NATIVE)
            return done(OIT_BAD_ARGUMENT);
        // The format is checked after the handles: a bad document with format 1300 gives
        // OIT_BAD_ARGUMENT, and a good document with format 1200 gives OIT_UNSUPPORTED_OUTPUT.
        if (outputFormat != OIT_FORMAT_TEXT) return done(OIT_UNSUPPORTED_OUTPUT);
        auto exp = std::make_unique<OitExport>();
        exp->document = document;
        exp->outputPath = outputPath;
        std::lock_guard<std::mutex> lock(g_lock);
        g_exports.insert(exp.get());
        *exportHandle = exp.release();
        return done(OIT_OK);
    } catch (...) {
        return done(OIT_INTERNAL_ERROR);
    }
}

OitStatus EXRunExport(OitExportHandle exportHandle) {
    const auto done = [&](OitStatus status) { return trace("EXRunExport", {}, status); };
    try {
        if (injectedFailure("EXRunExport")) return done(OIT_INJECTED_FAILURE);
        OitExport* exp = liveExport(exportHandle);
        // Both handles must still be live: an export whose document has been closed gives
        // OIT_BAD_ARGUMENT.
        OitDocument* doc = exp ? kr::ooti::liveDocument(exp->document) : nullptr;
        if (!doc) return done(OIT_BAD_ARGUMENT);
        std::string text;
        const bool converted = kr::ooti::convertToText(*doc, text);
        // The file is written even when conversion failed, so partial text is delivered. A write
        // failure takes precedence, giving OIT_OUTPUT_FAILED.
        if (!writeInPlace(exp->outputPath, text)) return done(OIT_OUTPUT_FAILED);
        return done(converted ? OIT_OK : OIT_FAILED);
    } catch (...) {
        return done(OIT_INTERNAL_ERROR);
    }
}

OitStatus EXCloseExport(OitExportHandle exportHandle) {
    const auto done = [&](OitStatus status) { return trace("EXCloseExport", {}, status); };
    try {
        if (injectedFailure("EXCloseExport")) return done(OIT_INJECTED_FAILURE);
        std::lock_guard<std::mutex> lock(g_lock);
        // As with documents, a second close of the same export finds nothing to erase and returns
        // OIT_BAD_ARGUMENT.
        if (!g_exports.erase(exportHandle)) return done(OIT_BAD_ARGUMENT);
        delete exportHandle;
        return done(OIT_OK);
    } catch (...) {
        return done(OIT_INTERNAL_ERROR);
    }
}
}
