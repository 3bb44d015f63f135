// The Outside In engine of the document text helper: the document is opened with the export component's
// data-access library (sccda.dll), exported by its export library (sccex.dll) as UTF-8 text into a temporary file,
// and read back. The component lies in outsideInFolder() (common/documents/outsidein.h) and is loaded at run time by
// path; the entry points are those of helpers/doctext/ooti/oitapi.h.
#pragma once

#include <QString>

// The data-access library, loaded and initialised (DAInitEx(135, 0)) for the life of the object; de-initialised
// (DADeInit) and freed when it dies.
class COitEngine {
public:
    COitEngine();
    ~COitEngine();
    COitEngine(const COitEngine&) = delete;
    COitEngine& operator=(const COitEngine&) = delete;

    // True when the library loaded and DAInitEx returned 0.
    bool initialised() const { return m_initialised; }

private:
    QString m_path;
    void* m_module = nullptr;
    bool m_initialised = false;
};

// The most bytes read back from an export.
constexpr qint64 kMaxExportBytes = 0xA00000;

// The exported text of the document at `path` (Windows form; the component is given its native path in UTF-8),
// decoded as UTF-8 up to the first zero byte, from at most kMaxExportBytes bytes of the export. True when the text
// is not empty. Every failure (component missing, an entry point missing or failing, no temporary file) gives no
// text; a document that was opened is closed on every path.
bool extractWithOutsideIn(const QString& path, QString& text);
