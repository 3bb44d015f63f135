// The holder of one shared library loaded by path, freed when the holder dies.
#pragma once

#include <QString>

class CLoadedLibrary {
public:
    CLoadedLibrary() = default;
    explicit CLoadedLibrary(const QString& path) : m_path(path) {}
    ~CLoadedLibrary();  // frees the module when loaded and clears the path
    CLoadedLibrary(const CLoadedLibrary&) = delete;
    CLoadedLibrary& operator=(const CLoadedLibrary&) = delete;

    // Frees a module loaded before, then loads path(); its own dependencies are found in its folder as its run
    // path says. True when a module was loaded; errorText() says why not.
    bool load();
    bool load(const QString& path) {
        m_path = path;
        return load();
    }
    // Frees the module (the path stays).
    void unload();

    // The address of an exported symbol, null when not loaded or not exported.
    void* symbol(const char* name) const;
    template <typename Fn>
    Fn function(const char* name) const {
        return reinterpret_cast<Fn>(symbol(name));
    }

    bool isLoaded() const { return m_module != nullptr; }
    const QString& path() const { return m_path; }
    void setPath(const QString& path) { m_path = path; }
    const QString& errorText() const { return m_error; }

private:
    QString m_path;
    void* m_module = nullptr;
    QString m_error;
};
