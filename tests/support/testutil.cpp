#include "support/testutil.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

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
        if (deadline.hasExpired()) return condition();
        QThread::msleep(ulong(stepMs));
    }
    return true;
}

}  // namespace kr::test
