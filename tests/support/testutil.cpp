/*
 * Small helpers built on Qt and, for runTool, directly on fork, execv and waitpid.
 */
#include "support/testutil.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kr::test {

TempDir::TempDir() : m_dir(QDir::tempPath() + "/kr-test-XXXXXX"), m_path(m_dir.path()) {}

QString TempDir::file(const QString& name) const { return m_path + "/" + name; }

ScopedEnv::ScopedEnv(const char* name, const QByteArray& value)
    : m_name(name), m_saved(qgetenv(name)), m_wasSet(qEnvironmentVariableIsSet(name)) {
    qputenv(name, value);
}

ScopedEnv::~ScopedEnv() {
    if (m_wasSet) qputenv(m_name.constData(), m_saved);
    else qunsetenv(m_name.constData());
}

QString binPath(const QString& program) { return QStringLiteral(KR_TEST_BIN_DIR) + "/" + program; }

bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // A short write counts as failure.
    return f.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs, int stepMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        // One last check after the deadline, so a condition that became true during the final
        // sleep still returns true; with 60000 and 20 that is up to about 3000 checks.
        if (deadline.hasExpired()) return condition();
        QThread::msleep(ulong(stepMs));
    }
    return true;
}

int runTool(const QString& program, const QStringList& args) {
    const QByteArray path = QFile::encodeName(QStandardPaths::findExecutable(program));
    if (path.isEmpty()) return -1;
    // Everything the child uses is made before fork(): between fork() and exec() only async-signal-safe calls.
    QList<QByteArray> texts{path};
    // texts owns the argument bytes that argv points into, so it must outlive execv.
    for (const QString& arg : args) texts.append(QFile::encodeName(arg));
    std::vector<char*> argv;
    for (QByteArray& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        // _exit, not exit, so the child runs none of the parent's exit handlers; a failed exec
        // therefore reports 127, not -1.
        _exit(127);
    }
    int status = 0;
    // Retried when a signal interrupts the wait.
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A child ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kr::test
