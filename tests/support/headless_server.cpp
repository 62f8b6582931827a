#include "headless_server.h"

#include "login_steps.h"
#include "process_figures.h"
#include "wait_for.h"

#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

quint16 FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

HeadlessServer::HeadlessServer(const QString &executable, const QString &com1)
    : m_exe(m_dir.filePath(QFileInfo(executable).fileName()))
    , m_port(FreeLoopbackPort())
{
    QFile::copy(executable, m_exe);
    WriteIni("[SERVER]\r\nPORT=" + QByteArray::number(m_port) + "\r\nPWD=" + Scrambled(kPassword)
             + "\r\n[SERIAL]\r\nCOM1=" + com1.toLocal8Bit()
             + "\r\nCOM2=/nonexistent/2\r\nCOM3=/nonexistent/3\r\n");
}

HeadlessServer::~HeadlessServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

QString HeadlessServer::IniPath() const
{
    return m_dir.filePath(QStringLiteral("Config.INI"));
}

void HeadlessServer::WriteIni(const QByteArray &bytes)
{
    QFile file(IniPath());
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

void HeadlessServer::AppendIni(const QByteArray &bytes)
{
    QFile file(IniPath());
    if (file.open(QIODevice::Append))
        file.write(bytes);
}

QByteArray HeadlessServer::Scrambled(const QByteArray &clear)
{
    QByteArray out = clear;
    for (char &c : out)
        c = char(quint8(c) + 128);
    return out;
}

bool HeadlessServer::Start(const QStringList &arguments, const QByteArray &defaultPassword,
                           int maxDescriptors)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("HA_DEFAULT_PASSWORD"));
    if (!defaultPassword.isEmpty())
        env.insert(QStringLiteral("HA_DEFAULT_PASSWORD"), QString::fromLatin1(defaultPassword));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("NOTIFY_SOCKET"));
    env.insert(m_extraEnvironment);
    m_process.setProcessEnvironment(env);
    if (maxDescriptors > 0)
        m_limits.softDescriptors = m_limits.hardDescriptors = maxDescriptors;
    m_process.setChildProcessModifier([limits = m_limits] {
        if (limits.hardDescriptors > 0) {
            const rlimit limit{rlim_t(limits.softDescriptors), rlim_t(limits.hardDescriptors)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (limits.addressSpaceBytes > 0) {
            const rlimit limit{rlim_t(limits.addressSpaceBytes), rlim_t(limits.addressSpaceBytes)};
            ::setrlimit(RLIMIT_AS, &limit);
        }
    });
    // A file, not a pipe: a test that blocks on its own sockets must not stall the server
    // on a full pipe.
    QFile::remove(LogPath());
    m_process.setStandardOutputFile(m_standardOutput.isEmpty() ? LogPath() : m_standardOutput);
    if (!m_standardInput.isEmpty())
        m_process.setStandardInputFile(m_standardInput);
    m_process.start(m_exe, arguments);
    return m_process.waitForStarted();
}

QString HeadlessServer::LogPath() const
{
    return m_dir.filePath(QStringLiteral("stdout.log"));
}

QList<QByteArray> HeadlessServer::OutputLines()
{
    QFile file(LogPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    lines.removeLast();             // the part after the last line end
    return lines;
}

bool HeadlessServer::WaitForLine(const QByteArray &line, int count, int timeoutMs)
{
    return WaitFor([&] { return OutputLines().count(line) >= count; }, timeoutMs);
}

int HeadlessServer::Stop(int signal)
{
    // A pid of 0 would signal this whole process group.
    const qint64 pid = m_process.processId();
    if (pid <= 0)
        return -1;
    ::kill(pid_t(pid), signal);
    m_process.waitForFinished(10000);
    return m_process.exitCode();
}

qint64 HeadlessServer::ResidentKiB() const
{
    return ::ResidentKiB(Pid());
}

qint64 HeadlessServer::CpuMs() const
{
    return ::CpuMs(Pid());
}

int HeadlessServer::OpenDescriptors() const
{
    return ::OpenDescriptors(Pid());
}
