#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>

// A real client program (openssl s_client, socat, telnet under script) run by the test,
// its input written by the test and its output collected.
class ClientProgram
{
public:
    ClientProgram(const QString &program, const QStringList &arguments);
    ~ClientProgram();               // a program still running is killed
    ClientProgram(const ClientProgram &) = delete;
    ClientProgram &operator=(const ClientProgram &) = delete;

    bool IsStarted() const { return m_started; }
    void Write(const QByteArray &bytes);
    // Everything the program wrote to standard output so far (standard error apart).
    const QByteArray &Output();
    QByteArray ErrorOutput() { return m_process.readAllStandardError(); }
    // Waits until the output contains `expected`.
    bool WaitForOutput(const QByteArray &expected, int timeoutMs = 10000);
    // Waits until the program has ended by itself.
    bool WaitForExit(int timeoutMs = 10000);
    qint64 Pid() const { return m_process.processId(); }

private:
    QProcess m_process;
    QByteArray m_output;
    bool m_started = false;
};
