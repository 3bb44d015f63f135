/*
 * Wraps dlopen, dlsym and dlclose: a null or empty argument yields null or false without calling
 * the loader, and a failed load reports the loader's own message when it gives one.
 */
#include "platform/dynamiclibrary.h"

#include <dlfcn.h>

namespace platform {

void* loadLibrary(const QString& path, QString* error) {
    if (path.isEmpty()) {
        if (error) *error = QStringLiteral("empty library path");
        return nullptr;
    }
    void* module = dlopen(path.toUtf8().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!module && error) {
        const char* text = dlerror();
        *error = text ? QString::fromLocal8Bit(text) : QStringLiteral("cannot load %1").arg(path);
    }
    return module;
}

void* librarySymbol(void* module, const char* name) { return module && name ? dlsym(module, name) : nullptr; }

bool freeLibrary(void* module) { return module && dlclose(module) == 0; }

}  // namespace platform
