#include "headless_server.h"

#include "login_steps.h"
#include "process_figures.h"
#include "wait_for.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <csignal>
#include <cstdio>
#include <random>
#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Whether a listener could take `port` now, on IPv4 loopback and on every IPv6 address.
bool PortIsFree(quint16 port)
{
    const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_port = htons(port);
    any4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(v4, reinterpret_cast<sockaddr *>(&any4), sizeof any4) == 0;
    ::close(v4);
    const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6 >= 0) {
        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_port = htons(port);
        free = free && ::bind(v6, reinterpret_cast<sockaddr *>(&any6), sizeof any6) == 0;
        ::close(v6);
    }
    return free;
}

} // namespace

quint16 FreeLoopbackPort()
{
    // Below the system's range for the local ends of outgoing connections (32768 and up):
    // the tests' own clients, thousands of them, then never take a port a server is about
    // to listen on, and parallel test programs rarely draw the same one.
    static std::mt19937 random(std::random_device{}() ^ unsigned(::getpid()));
    std::uniform_int_distribution<int> range(20000, 32000);
    for (int tries = 0; tries < 200; ++tries) {
        const quint16 port = quint16(range(random));
        if (PortIsFree(port))
            return port;
    }
    return 0;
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
    // Its owner's alone, as the server and the package make it: one others could read
    // is warned of at start.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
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

namespace {

// Writes `text` to the file `path`; only calls a child between fork and exec may make.
bool WriteProcFile(const char *path, const char *text, size_t size)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text, size) == ssize_t(size);
    ::close(fd);
    return written;
}

// A user namespace in which the user is itself, and a network namespace it owns.
bool EnterPrivateNetworkAsUser(uid_t uid, gid_t gid)
{
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    char map[64];
    int size = std::snprintf(map, sizeof map, "%u %u 1\n", unsigned(uid), unsigned(uid));
    if (!WriteProcFile("/proc/self/uid_map", map, size_t(size)))
        return false;
    if (!WriteProcFile("/proc/self/setgroups", "deny", 4))
        return false;
    size = std::snprintf(map, sizeof map, "%u %u 1\n", unsigned(gid), unsigned(gid));
    return WriteProcFile("/proc/self/gid_map", map, size_t(size));
}

} // namespace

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
    m_process.setChildProcessModifier([limits = m_limits, privateNetwork = m_privateNetwork,
                                       uid = ::getuid(), gid = ::getgid()] {
        if (privateNetwork && ::unshare(CLONE_NEWNET) != 0 && !EnterPrivateNetworkAsUser(uid, gid)) {
            static const char text[] = "HeadlessServer: no network namespace could be made\n";
            [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, sizeof text - 1);
            ::_exit(126);
        }
        if (limits.hardDescriptors > 0) {
            const rlimit limit{rlim_t(limits.softDescriptors), rlim_t(limits.hardDescriptors)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (limits.addressSpaceBytes > 0) {
            const rlimit limit{rlim_t(limits.addressSpaceBytes), rlim_t(limits.addressSpaceBytes)};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        if (limits.runAsUser >= 0 && ::setgroups(0, nullptr) == 0 && ::setgid(gid_t(limits.runAsUser)) == 0)
            [[maybe_unused]] const int changed = ::setuid(uid_t(limits.runAsUser));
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

int HeadlessServer::WaitForExit(int timeoutMs)
{
    if (!m_process.waitForFinished(timeoutMs) || m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process.exitCode();
}

QByteArray HeadlessServer::ErrorsBesideStartNotices()
{
    QByteArray errors;
    for (const QByteArray &line : m_process.readAllStandardError().split('\n')) {
        static const QRegularExpression portNotice(QStringLiteral("^COM[0-9]+ = "));
        if (!line.startsWith("Listening on ") && !line.startsWith("Settings file: ")
            && !portNotice.match(QString::fromLocal8Bit(line)).hasMatch())
            errors += line + '\n';
    }
    errors.chop(1);                 // the split's last piece had no line end
    return errors;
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
