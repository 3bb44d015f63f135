/*
 * Wraps one module handle from the platform layer. load() frees any earlier module and clears the
 * error text before loading, and the destructor frees the module too.
 */
#include "common/loadedlibrary.h"

#include "platform/dynamiclibrary.h"

CLoadedLibrary::~CLoadedLibrary() {
    unload();
    m_path.clear();
}

bool CLoadedLibrary::load() {
    unload();
    m_error.clear();
    m_module = platform::loadLibrary(m_path, &m_error);
    return m_module != nullptr;
}

void CLoadedLibrary::unload() {
    if (m_module) platform::freeLibrary(m_module);
    m_module = nullptr;
}

void* CLoadedLibrary::symbol(const char* name) const { return platform::librarySymbol(m_module, name); }
