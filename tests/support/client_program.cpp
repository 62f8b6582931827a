#include "client_program.h"

#include "wait_for.h"

ClientProgram::ClientProgram(const QString &program, const QStringList &arguments)
{
    m_process.start(program, arguments);
    m_started = m_process.waitForStarted();
}

ClientProgram::~ClientProgram()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

void ClientProgram::Write(const QByteArray &bytes)
{
    m_process.write(bytes);
    m_process.waitForBytesWritten(5000);
}

const QByteArray &ClientProgram::Output()
{
    m_output += m_process.readAllStandardOutput();
    return m_output;
}

bool ClientProgram::WaitForOutput(const QByteArray &expected, int timeoutMs)
{
    // The event loop runs meanwhile: the server may live in this process.
    return WaitFor([&] { return Output().contains(expected); }, timeoutMs);
}

bool ClientProgram::WaitForExit(int timeoutMs)
{
    return WaitFor([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
}
