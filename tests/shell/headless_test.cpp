// The real program, run headless from a copy in a fresh folder, as an installation runs it.
#include "loopback_client.h"
#include "qt_printers.h"
#include "wait_for.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

quint16 FreePort()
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

class Headless : public testing::Test
{
protected:
    void SetUp() override
    {
        m_exe = m_dir.filePath(QStringLiteral("ha-server"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(HA_SERVER_EXE), m_exe));
        m_port = FreePort();
        WriteIni("[SERVER]\r\nPORT=" + QByteArray::number(m_port) + "\r\nPWD=" + Scrambled("secret")
                 + "\r\n[SERIAL]\r\nCOM1=/nonexistent/a\r\nCOM2=/nonexistent/b\r\nCOM3=/nonexistent/c\r\n");
    }

    void TearDown() override
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    static QByteArray Scrambled(const QByteArray &clear)
    {
        QByteArray out = clear;
        for (char &c : out)
            c = char(quint8(c) + 128);
        return out;
    }

    QString IniPath() const { return m_dir.filePath(QStringLiteral("Config.INI")); }

    void WriteIni(const QByteArray &bytes)
    {
        QFile file(IniPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    void Start(const QStringList &arguments = {QStringLiteral("--headless")},
               const QByteArray &defaultPassword = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("HA_DEFAULT_PASSWORD"));
        if (!defaultPassword.isEmpty())
            env.insert(QStringLiteral("HA_DEFAULT_PASSWORD"), QString::fromLatin1(defaultPassword));
        env.remove(QStringLiteral("DISPLAY"));
        m_process.setProcessEnvironment(env);
        m_process.start(m_exe, arguments);
        ASSERT_TRUE(m_process.waitForStarted());
    }

    // Waits until standard output holds `line` as a whole line.
    bool WaitForLine(const QByteArray &line, int timeoutMs = 5000)
    {
        return WaitFor([&] {
            m_out += m_process.readAllStandardOutput();
            return m_out.split('\n').contains(line);
        }, timeoutMs);
    }

    int Stop(int signal)
    {
        ::kill(pid_t(m_process.processId()), signal);
        EXPECT_TRUE(m_process.waitForFinished(5000));
        return m_process.exitCode();
    }

    QTemporaryDir m_dir;
    QString m_exe;
    quint16 m_port = 0;
    QProcess m_process;
    QByteArray m_out;
};

TEST_F(Headless, LogsEachEntryAsOneEscapedLineAndSavesOnSigterm)
{
    Start();
    ASSERT_TRUE(WaitForLine("Waiting for client..."));
    EXPECT_TRUE(m_out.startsWith("Unable to open port\nWaiting for client...\n"));
    {
        LoopbackClient client(m_port);
        ASSERT_TRUE(client.WaitReceived("HA V0.9\n\rPassword:"));
        client.Send("secret\r\nclear \x1b[2J\\ screen\r\n");
        ASSERT_TRUE(WaitForLine("Received : 'clear \\x1B[2J\\\\ screen'"));
    }
    ASSERT_TRUE(WaitForLine("Client disconnected: 127.0.0.1   Duration: 00:00:00"));
    QFile::remove(IniPath());

    EXPECT_EQ(Stop(SIGTERM), 0);
    EXPECT_EQ(m_process.exitStatus(), QProcess::NormalExit);
    QFile file(IniPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "[SERVER]\r\nWELCOME=HA V0.9\r\nPORT=" + QByteArray::number(m_port)
                                  + "\r\nPWD=" + Scrambled("secret")
                                  + "\r\n[SMTP]\r\nSERVER=\r\nMAILTO=\r\nKEYWORD=\r\n");
    struct stat st {};
    ::stat(QFile::encodeName(IniPath()).constData(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Headless, AFailedSaveOnSigintExitsWithOne)
{
    Start();
    ASSERT_TRUE(WaitForLine("Waiting for client..."));
    ASSERT_TRUE(QFile::setPermissions(IniPath(), QFile::ReadOwner));
    EXPECT_EQ(Stop(SIGINT), 1);
    EXPECT_EQ(m_process.readAllStandardError(), "Unable to write to " + IniPath().toLocal8Bit() + ".\n");
}

TEST_F(Headless, APortInUseIsReportedAndTheServerStaysUp)
{
    LoopbackClient holder(m_port, false);   // just to be sure nothing else listens there
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_port);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    Start();
    QByteArray err;
    ASSERT_TRUE(WaitFor([&] {
        err += m_process.readAllStandardError();
        return err.endsWith('\n');
    }));
    EXPECT_EQ(err, "bind: error #98: Address already in use.\n");
    m_out += m_process.readAllStandardOutput();
    EXPECT_EQ(m_out, "Unable to open port\n");
    EXPECT_EQ(m_process.state(), QProcess::Running);
    ::close(blocker);
    EXPECT_EQ(Stop(SIGTERM), 0);
}

TEST_F(Headless, WithoutAnyPasswordItRefusesToStart)
{
    WriteIni("[SERVER]\r\nPORT=" + QByteArray::number(m_port) + "\r\n");
    Start();
    ASSERT_TRUE(m_process.waitForFinished(5000));
    EXPECT_EQ(m_process.exitCode(), 2);
    EXPECT_TRUE(m_process.readAllStandardError().contains("HA_DEFAULT_PASSWORD"));

    Start({QStringLiteral("--headless")}, "Default8");
    ASSERT_TRUE(WaitForLine("Waiting for client..."));
    LoopbackClient client(m_port);
    client.Send("Default8\r\n");
    EXPECT_TRUE(client.WaitReceived("HA V0.9\n\rPassword:connected!\r\n"));
}

TEST_F(Headless, CommandLine)
{
    const struct {
        QStringList arguments;
        int exitCode;
        const char *output;
    } cases[] = {
        {{QStringLiteral("--help")}, 0, "Usage: ha-server"},
        {{QStringLiteral("--version")}, 0, "ha-server "},
        {{QStringLiteral("--bogus")}, 2, ""},
    };
    for (const auto &c : cases) {
        Start(c.arguments);
        ASSERT_TRUE(m_process.waitForFinished(5000));
        EXPECT_EQ(m_process.exitCode(), c.exitCode) << c.arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(m_process.readAllStandardOutput().startsWith(c.output));
    }
}

} // namespace
