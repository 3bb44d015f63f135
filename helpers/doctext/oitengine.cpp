/*
 * Extracts text with the Outside In libraries by exporting the document to a plain-text temporary
 * file and reading that file back as UTF-8. COitEngine loads the access library and keeps it
 * initialised for the life of one extraction. extractWithOutsideIn then resolves the export and
 * access functions through their own library handles, opens the document and sets kOptions. It
 * runs the export and closes the export and document handles before reading the file.
 */
#include "helpers/doctext/oitengine.h"

#include <QDir>
#include <QTemporaryFile>

#include "common/documents/outsidein.h"
#include "common/loadedlibrary.h"
#include "helpers/doctext/ooti/oitapi.h"
#include "platform/dynamiclibrary.h"
#include "platform/paths.h"

namespace {

constexpr std::int32_t kThreadOption = 135;

// The six options set on every document, in this order.
struct Option {
    std::uint32_t id, value;
};
// Each value is passed by address with its four-byte size, to each document after it opens and
// before the export is opened.
constexpr Option kOptions[] = {
    {0x52A36, 1}, {137, 1}, {63, 0x201A0}, {102, 47}, {98, 0xFFFD}, {0x42B65, 1},
};

}  // namespace

COitEngine::COitEngine() : m_path(outsideInLibrary(QStringLiteral("sccda.dll"))) {
    m_module = platform::loadLibrary(m_path);
    if (!m_module) return;
    // m_initialised stays false when the library or DAInitEx is missing or the call fails; the
    // destructor then only frees the module.
    if (auto init = reinterpret_cast<DAInitExFn>(platform::librarySymbol(m_module, "DAInitEx")))
        m_initialised = init(kThreadOption, 0) == OIT_OK;
}

COitEngine::~COitEngine() {
    if (m_initialised) {
        // DADeInit is looked up and called before freeLibrary, while the module is still loaded.
        if (auto deinit = reinterpret_cast<DADeInitFn>(platform::librarySymbol(m_module, "DADeInit"))) deinit();
    }
    if (m_module) platform::freeLibrary(m_module);
}

bool extractWithOutsideIn(const QString& path, QString& text) {
    text.clear();
    COitEngine engine;
    if (!engine.initialised()) return false;
    CLoadedLibrary exportLibrary(outsideInLibrary(QStringLiteral("sccex.dll")));
    CLoadedLibrary accessLibrary(outsideInLibrary(QStringLiteral("sccda.dll")));
    if (!exportLibrary.load() || !accessLibrary.load()) return false;

    const auto runExport = exportLibrary.function<EXRunExportFn>("EXRunExport");
    const auto openExport = exportLibrary.function<EXOpenExportFn>("EXOpenExport");
    const auto closeExport = exportLibrary.function<EXCloseExportFn>("EXCloseExport");
    const auto setOption = accessLibrary.function<DASetOptionFn>("DASetOption");
    const auto openDocument = accessLibrary.function<DAOpenDocumentFn>("DAOpenDocument");
    const auto closeDocument = accessLibrary.function<DACloseDocumentFn>("DACloseDocument");
    if (!runExport || !openExport || !closeExport || !setOption || !openDocument || !closeDocument) return false;

    // The component reads native paths; the 8-bit code page here is UTF-8.
    const QString native = platform::toNativePath(path);
    if (native.isEmpty()) return false;
    OitDocHandle document = nullptr;
    if (openDocument(&document, OIT_PATH_NATIVE, native.toUtf8().constData(), 0) != OIT_OK) return false;

    // QTemporaryFile replaces the XXXXXX with a unique part and removes the file when `output`
    // goes out of scope.
    QTemporaryFile output(QDir::tempPath() + "/krdhelper2-XXXXXX.txt");
    if (!output.open()) {
        closeDocument(document);  // an opened document is closed on every path
        return false;
    }
    for (const Option& option : kOptions) setOption(document, option.id, &option.value, sizeof option.value);

    OitExportHandle exportHandle = nullptr;
    const QByteArray outputName = output.fileName().toUtf8();
    if (openExport(document, OIT_FORMAT_TEXT, OIT_PATH_NATIVE, outputName.constData(), 0, 0, nullptr, nullptr,
                   &exportHandle) != OIT_OK) {
        closeDocument(document);
        return false;
    }
    if (runExport(exportHandle) != OIT_OK) {
        closeExport(exportHandle);
        closeDocument(document);
        return false;
    }
    closeExport(exportHandle);
    closeDocument(document);

    // The export wrote into the file in place; read it through the file object still open.
    if (!output.seek(0)) return false;
    // An export longer than kMaxExportBytes is cut there, and the text then ends at the first NUL
    // byte.
    QByteArray bytes = output.read(kMaxExportBytes);
    const qsizetype zero = bytes.indexOf('\0');
    if (zero >= 0) bytes.truncate(zero);
    text = QString::fromUtf8(bytes);
    // An export with no bytes before any NUL counts as failure.
    return !text.isEmpty();
}
