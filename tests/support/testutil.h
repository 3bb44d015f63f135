// Helpers shared by the tests: temporary folders, paths of the test tools, small file utilities.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace kr::test {

// A fresh temporary folder, removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    const QString& path() const { return m_path; }
    // Absolute path of a file or folder inside the temporary folder.
    QString file(const QString& name) const;

private:
    QTemporaryDir m_dir;
    QString m_path;
};

// Sets an environment variable for the life of the object (children started meanwhile inherit it), then restores
// the earlier value or removes it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    QByteArray m_name, m_saved;
    bool m_wasSet;
};

// Absolute path of a program built into the application folder (bin/ of the build tree).
QString binPath(const QString& program);

// Writes bytes to a file, creating missing folders; false on failure.
bool writeFile(const QString& path, const QByteArray& bytes);

// Reads a whole file; an empty array when it cannot be read.
QByteArray readFile(const QString& path);

// Checks `condition` every `stepMs` until it holds or `timeoutMs` have passed; returns its last value. For waiting on
// other threads and processes (generous limits: the machine may be loaded), never for measuring time.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 60000, int stepMs = 20);

// Runs a program found on PATH to its end, its output discarded; its exit code, or -1 when it could not run or was
// killed. For tools a test needs before its real work (making a certificate). The child is started with fork() and
// exec() of the C library, not with QProcess: after QProcess has started a child, ThreadSanitizer no longer sees
// the starting thread's lock hand-overs and reports races between accesses that a lock orders.
int runTool(const QString& program, const QStringList& args);

}  // namespace kr::test
