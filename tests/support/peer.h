// A child program driven line by line over its standard input and output.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace kr::test {

class CPeer {
public:
    // Starts build/bin/<program> with `args`; check started().
    CPeer(const QString& program, const QStringList& args);
    ~CPeer();  // kills the child when it still runs
    bool started() const { return m_started; }
    // The next output line without its line break; empty after a generous time-out or when the child ended.
    QString readLine();
    void send(const QString& line);
    // Sends "quit" (when `quit`) and waits up to `timeoutMs` for the child's end; its exit code, -1 when it did
    // not end in time.
    int finish(bool quit = true, int timeoutMs = 120000);
    // Kills the child with SIGKILL and waits until it is gone.
    void kill();
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    bool m_started = false;
};

}  // namespace kr::test
