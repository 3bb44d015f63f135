/*
 * Wraps one QProcess whose standard error goes straight to the test's, so only standard output is
 * read as lines; every wait is bounded by a two-minute limit.
 */
#include "support/peer.h"

#include "support/testutil.h"

namespace kr::test {

namespace {
const int kTimeoutMs = 120000;
}

CPeer::CPeer(const QString& program, const QStringList& args) {
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(binPath(program), args);
    m_started = m_process.waitForStarted(kTimeoutMs);
}

CPeer::~CPeer() {
    if (m_process.state() != QProcess::NotRunning) kill();
}

QString CPeer::readLine() {
    while (!m_process.canReadLine()) {
        if (m_process.state() == QProcess::NotRunning || !m_process.waitForReadyRead(kTimeoutMs)) {
            // A last line without a line break is never returned: when the child has ended or
            // stays silent, only a complete line counts.
            if (!m_process.canReadLine()) return {};
        }
    }
    return QString::fromUtf8(m_process.readLine()).trimmed();
}

void CPeer::send(const QString& line) {
    m_process.write((line + "\n").toUtf8());
    m_process.waitForBytesWritten(kTimeoutMs);
}

int CPeer::finish(bool quit, int timeoutMs) {
    if (quit) send(QStringLiteral("quit"));
    if (!m_process.waitForFinished(timeoutMs)) return -1;
    // A crash or kill counts as -1 too, like a time-out.
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

void CPeer::kill() {
    m_process.kill();
    m_process.waitForFinished(kTimeoutMs);
}

}  // namespace kr::test
