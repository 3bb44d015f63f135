/*
 * Opens an OLE compound file held in memory with libgsf and reads named streams of its root
 * storage. open checks the signature and initialises libgsf once per process with its log
 * silenced. It then wraps the caller's bytes in a memory input that does not free them, and builds
 * the root storage on that input. The destructor releases both objects, and the stream readers
 * work only once the storage exists.
 */
#include "helpers/doctext/convert/compoundfile.h"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-utils.h>

#include <mutex>

namespace kr::doctext {

namespace {

void ignoreLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void initGsfOnce() {
    static std::once_flag once;
    // call_once makes the initialisation run once, even when several threads open files at the
    // same time.
    std::call_once(once, [] {
        gsf_init();
        // libgsf reports every inconsistency of a damaged file as a warning or critical message on standard
        // error, some in the default domain.
        for (const char* domain : {static_cast<const char*>(nullptr), "libgsf", "libgsf:msole"})
            g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                              &ignoreLog, nullptr);
    });
}

constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

}  // namespace

bool CCompoundFile::hasSignature(std::string_view bytes) {
    // Fewer than 512 bytes never pass, whatever they start with.
    if (bytes.size() < 512) return false;
    for (int i = 0; i < 8; ++i)
        if (static_cast<unsigned char>(bytes[std::size_t(i)]) != kSignature[i]) return false;
    return true;
}

CCompoundFile::~CCompoundFile() {
    if (m_storage) g_object_unref(m_storage);
    if (m_input) g_object_unref(m_input);
}

bool CCompoundFile::open(std::string_view bytes) {
    if (!hasSignature(bytes)) return false;
    initGsfOnce();
    GsfInput* input =
        gsf_input_memory_new(reinterpret_cast<const guint8*>(bytes.data()), gsf_off_t(bytes.size()), FALSE);
    if (!input) return false;
    // The input is kept even when building the storage fails, so the destructor still releases it.
    m_input = input;
    GError* error = nullptr;
    GsfInfile* storage = gsf_infile_msole_new(input, &error);
    // The error details are dropped; only a null storage decides failure.
    if (error) g_error_free(error);
    if (!storage) return false;
    m_storage = storage;
    return true;
}

bool CCompoundFile::hasStream(const char* name) const {
    if (!m_storage) return false;
    // The child is a new reference and is released at once; only its existence matters.
    GsfInput* child = gsf_infile_child_by_name(GSF_INFILE(m_storage), name);
    if (!child) return false;
    g_object_unref(child);
    return true;
}

bool CCompoundFile::readStream(const char* name, std::string& out, std::uint64_t maxBytes) const {
    out.clear();
    if (!m_storage) return false;
    GsfInput* child = gsf_infile_child_by_name(GSF_INFILE(m_storage), name);
    if (!child) return false;
    const gsf_off_t size = gsf_input_size(child);
    // A negative size reported by libgsf fails the read.
    bool ok = size >= 0;
    if (ok) {
        // Grown as the data arrives: a damaged file may claim a stream far larger than itself.
        const std::uint64_t want = std::min<std::uint64_t>(std::uint64_t(size), maxBytes);
        std::uint64_t done = 0;
        while (ok && done < want) {
            const std::size_t piece = std::size_t(std::min<std::uint64_t>(want - done, 1 << 20));
            const guint8* data = gsf_input_read(child, piece, nullptr);
            // A null read, such as a stream shorter than it claims, fails the whole read.
            ok = data != nullptr;
            if (ok) out.append(reinterpret_cast<const char*>(data), piece);
            done += piece;
        }
    }
    g_object_unref(child);
    // On failure out is emptied, so callers never see a partial stream.
    if (!ok) out.clear();
    return ok;
}

}  // namespace kr::doctext
