// Set-up of the file-identification library and of the environment the document text helper runs in.
//
// Every program that extracts text calls prepareOutsideIn() once before its first extraction, before extraction
// threads start; afterwards the environment and the holders are only read.
#pragma once

#include <QProcessEnvironment>
#include <QString>

// Creates the helpers' data folder "<temp>/.oit", builds the helper environment, initialises the
// file-identification library on the first call (de-initialised at process exit) and loads it into a second
// holder that keeps it loaded. True when the second holder loaded the library. A missing library gives false;
// the document text helper is started all the same and reports its own failure by leaving no text.
bool prepareOutsideIn();

// The environment of the document text helper: the process environment plus OIT_DATA_PATH = the temporary folder.
QProcessEnvironment outsideInEnvironment();

// The native folder of the document-export component (sccfi.dll, sccda.dll, sccex.dll): the folder getOotiDir
// names (common/sysutils.h) when it exists, else the folder in the environment variable KR_OOTI_DIR when set, else
// "ooti" in the application folder (where the build puts the system's own component).
QString outsideInFolder();

// The path to load the component's library `fileName` ("sccda.dll") from: its resolved path when it and every folder
// above it belong to root or to this user and no one else may write them (platform/fileinfo.h isTrustedFile), else
// empty. A library that exists but is refused is logged with the reason, once per process and path; such a library
// is never loaded, so it counts as missing.
QString outsideInLibrary(const QString& fileName);

// The file-identification library is "sccfi.dll" in the component's folder.
// Loads the file-identification library into the first holder and calls its "FIInit" entry point;
// initialised when that returns 0. Returns the initialised flag.
bool initOitFileId();
// Calls "FIDeInit" when initialised and exported, then frees the first holder's library.
void deinitOitFileId();
