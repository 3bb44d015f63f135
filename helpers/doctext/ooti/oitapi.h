/* The entry points of the document-export component in the "ooti" folder, shared by the component and the engine
 * that loads it (helpers/doctext/oitengine.cpp). Every entry point returns an OitStatus: 0 is success, anything
 * else a failure (the values below).
 *
 *   sccfi.dll  FIInit, FIDeInit                      file identification: initialised once per program, no converters
 *   sccda.dll  DAInitEx, DADeInit                    data access: one initialisation per engine
 *              DAOpenDocument, DASetOption, DACloseDocument
 *   sccex.dll  EXOpenExport, EXRunExport, EXCloseExport
 *
 * An export, as the engine runs it:
 *   DAInitEx(135, 0)
 *   DAOpenDocument(&doc, 2, "/home/ann/report.docx", 0)      path type 2: a path in the 8-bit code page (UTF-8)
 *   DASetOption(doc, 338486, &one, 4) ... (six options, each a 32-bit value; stored, not interpreted)
 *   EXOpenExport(doc, 1300, 2, "/tmp/x.txt", 0, 0, 0, 0, &exp)  output format 1300: UTF-8 text
 *   EXRunExport(exp)          writes the text into the existing output file in place (same file, truncated)
 *   EXCloseExport(exp); DACloseDocument(doc); DADeInit()
 * DAOpenDocument fails at once for content that no converter reads; EXOpenExport fails for any output format but
 * 1300. A document is read when it is opened; the text is at most 10,485,760 bytes.
 *
 * For tests: KR_OOTI_TRACE names a file to which every entry point appends one line, its name, its number
 * arguments and its result ("DASetOption 63 131488 4 -> 0"); KR_OOTI_FAIL names entry points (separated by
 * commas) that fail with OIT_INJECTED_FAILURE without doing anything. */
#ifndef KR_OITAPI_H
#define KR_OITAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OIT_EXPORT __attribute__((visibility("default")))

typedef int32_t OitStatus;

enum {
    OIT_OK = 0,
    OIT_FAILED = 1,             /* the document could not be converted */
    OIT_BAD_ARGUMENT = 2,       /* a null or unknown handle, an unknown path type, a wrong option size */
    OIT_UNREADABLE = 3,         /* the document cannot be read (missing, not a regular file, too large) */
    OIT_NO_CONVERTER = 4,       /* no converter reads the document's content */
    OIT_UNSUPPORTED_OUTPUT = 5, /* an output format other than OIT_FORMAT_TEXT */
    OIT_OUTPUT_FAILED = 6,      /* the output file cannot be written */
    OIT_INJECTED_FAILURE = 7,   /* KR_OOTI_FAIL named this entry point */
    OIT_INTERNAL_ERROR = 8      /* an exception inside the component */
};

enum { OIT_PATH_NATIVE = 2, OIT_FORMAT_TEXT = 1300 };

typedef struct OitDocument* OitDocHandle;
typedef struct OitExport* OitExportHandle;

typedef OitStatus (*FIInitFn)(void);
typedef OitStatus (*FIDeInitFn)(void);
typedef OitStatus (*DAInitExFn)(int32_t threadOption, uint32_t flags);
typedef OitStatus (*DADeInitFn)(void);
typedef OitStatus (*DAOpenDocumentFn)(OitDocHandle* document, int32_t pathType, const char* path, uint32_t flags);
typedef OitStatus (*DASetOptionFn)(OitDocHandle document, uint32_t option, const void* value, uint32_t size);
typedef OitStatus (*DACloseDocumentFn)(OitDocHandle document);
typedef OitStatus (*EXOpenExportFn)(OitDocHandle document, uint32_t outputFormat, int32_t pathType,
                                    const char* outputPath, uint32_t flags, uint32_t reserved, void* callback,
                                    void* callbackData, OitExportHandle* exportHandle);
typedef OitStatus (*EXRunExportFn)(OitExportHandle exportHandle);
typedef OitStatus (*EXCloseExportFn)(OitExportHandle exportHandle);

OIT_EXPORT OitStatus FIInit(void);
OIT_EXPORT OitStatus FIDeInit(void);
OIT_EXPORT OitStatus DAInitEx(int32_t threadOption, uint32_t flags);
OIT_EXPORT OitStatus DADeInit(void);
OIT_EXPORT OitStatus DAOpenDocument(OitDocHandle* document, int32_t pathType, const char* path, uint32_t flags);
OIT_EXPORT OitStatus DASetOption(OitDocHandle document, uint32_t option, const void* value, uint32_t size);
OIT_EXPORT OitStatus DACloseDocument(OitDocHandle document);
OIT_EXPORT OitStatus EXOpenExport(OitDocHandle document, uint32_t outputFormat, int32_t pathType,
                                  const char* outputPath, uint32_t flags, uint32_t reserved, void* callback,
                                  void* callbackData, OitExportHandle* exportHandle);
OIT_EXPORT OitStatus EXRunExport(OitExportHandle exportHandle);
OIT_EXPORT OitStatus EXCloseExport(OitExportHandle exportHandle);

#ifdef __cplusplus
}
#endif

#endif
