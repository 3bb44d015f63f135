// Loading shared libraries by path at run time (the Linux side of LoadLibrary / GetProcAddress / FreeLibrary).
#pragma once

#include <QString>

namespace platform {

// Loads the library at `path` (resolving all its symbols now, kept private to the caller). Dependencies are found
// as the library's own run path says, so a library finds its siblings in its folder when built with $ORIGIN.
// Returns the module handle, or null when it cannot be loaded (`error`, when given, says why).
void* loadLibrary(const QString& path, QString* error = nullptr);

// The address of the exported symbol `name`, or null when the module does not export it.
void* librarySymbol(void* module, const char* name);

// Releases a handle from loadLibrary; a null handle is ignored. True when released.
bool freeLibrary(void* module);

}  // namespace platform
