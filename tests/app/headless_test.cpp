// The real program, run headless from a copy in a fresh folder, as an installation runs it.
#include "errno_text.h"
#include "headless_server.h"
#include "port_blocker.h"
#include "login_steps.h"
#include "loopback_client.h"
#include "qt_printers.h"
#include "wait_for.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The service program, ha-serverd.
class Headless : public testing::Test
{
protected:
    HeadlessServer m_server{QStringLiteral(HA_SERVERD_EXE)};
};

// Both programs run the same headless server: ha-serverd, and ha-server --headless.
class EitherProgram : public testing::TestWithParam<const char *>
{
protected:
    HeadlessServer m_server{QString::fromLocal8Bit(GetParam())};
};

INSTANTIATE_TEST_SUITE_P(Programs, EitherProgram, testing::Values(HA_SERVERD_EXE, HA_SERVER_EXE),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.index == 0 ? "ha_serverd" : "ha_server");
                         });

TEST_P(EitherProgram, LogsEachEntryAsOneEscapedLineAndSavesOnSigterm)
{
    ASSERT_TRUE(m_server.Start());
    ASSERT_TRUE(m_server.WaitForLine("Waiting for client..."));
    EXPECT_EQ(m_server.OutputLines().mid(0, 2),
              (QList<QByteArray>{"Unable to open port", "Waiting for client..."}));
    {
        LoopbackClient client(m_server.Port());
        ASSERT_TRUE(client.WaitReceived(kWelcomeAndPrompt));
        client.Send(kPassword + "\r\nclear \x1b[2J\\ screen\r\n");
        ASSERT_TRUE(m_server.WaitForLine("Received : 'clear \\x1B[2J\\\\ screen'"));
    }
    ASSERT_TRUE(m_server.WaitForLine("Client disconnected: 127.0.0.1   Duration: 00:00:00"));
    QFile::remove(m_server.IniPath());

    EXPECT_EQ(m_server.Stop(SIGTERM), 0);
    EXPECT_EQ(m_server.Process().exitStatus(), QProcess::NormalExit);
    QFile file(m_server.IniPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "[SERVER]\r\nWELCOME=HA V0.9\r\nPORT=" + QByteArray::number(m_server.Port())
                                  + "\r\nPWD=" + HeadlessServer::Scrambled(kPassword)
                                  + "\r\n[SMTP]\r\nSERVER=\r\nMAILTO=\r\nKEYWORD=\r\n");
    struct stat st {};
    ::stat(QFile::encodeName(m_server.IniPath()).constData(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Headless, AFailedSaveOnSigintExitsWithOne)
{
    ASSERT_TRUE(m_server.Start());
    ASSERT_TRUE(m_server.WaitForLine("Waiting for client..."));
    ASSERT_TRUE(QFile::setPermissions(m_server.IniPath(), QFile::ReadOwner));
    EXPECT_EQ(m_server.Stop(SIGINT), 1);
    EXPECT_EQ(m_server.ErrorsBesideStartNotices(), "Unable to write to " + m_server.IniPath().toLocal8Bit() + ".\n");
}

// Beside the log's "Unable to open port", standard error says for each device why, and so
// for a client's com1 that fails.
TEST_F(Headless, EachSerialPortThatDoesNotOpenIsNamedWithItsReason)
{
    ASSERT_TRUE(m_server.Start());
    ASSERT_TRUE(m_server.WaitForLine("Waiting for client..."));
    auto client = LogIn(m_server.Port());
    client->Send("com1\r\n");
    ASSERT_TRUE(client->WaitReceived(kLoggedIn + "Unable to open port\n\r"));
    QByteArray errors;
    EXPECT_TRUE(WaitFor([&] {
        errors += m_server.Process().readAllStandardError();
        return errors.count("COM1 = ") == 2;
    })) << errors.constData();
    QList<QByteArray> lines = errors.split('\n');
    lines.removeIf([](const QByteArray &line) { return !line.startsWith("COM"); });
    EXPECT_EQ(lines, (QList<QByteArray>{"COM1 = /nonexistent/1: does not exist", "COM2 = /nonexistent/2: does not exist",
                                        "COM3 = /nonexistent/3: does not exist", "COM1 = /nonexistent/1: does not exist"}));
    EXPECT_EQ(m_server.OutputLines().value(0), "Unable to open port") << "the log as specified";
}

// A service that never listens is of no use: it ends with 1, naming where it could not.
TEST_F(Headless, APortInUseEndsItWithOneNamingTheAddressAndPort)
{
    const PortBlocker blocker(m_server.Port(), false);
    ASSERT_TRUE(blocker.IsListening());
    ASSERT_TRUE(m_server.Start());
    EXPECT_EQ(m_server.WaitForExit(), 1);
    EXPECT_EQ(m_server.ErrorsBesideStartNotices(),
              "cannot listen on [::]:" + QByteArray::number(m_server.Port()) + ": " + std::strerror(EADDRINUSE) + "\n");
    EXPECT_EQ(m_server.OutputLines(), QList<QByteArray>{"Unable to open port"});
}

TEST_F(Headless, WithoutAnyPasswordItRefusesToStart)
{
    m_server.WriteIni("[SERVER]\r\nPORT=" + QByteArray::number(m_server.Port()) + "\r\n");
    ASSERT_TRUE(m_server.Start());
    ASSERT_TRUE(m_server.Process().waitForFinished(5000));
    EXPECT_EQ(m_server.Process().exitCode(), 2);
    EXPECT_TRUE(m_server.Process().readAllStandardError().contains("HA_DEFAULT_PASSWORD"));

    ASSERT_TRUE(m_server.Start({QStringLiteral("--headless")}, "Default8"));
    ASSERT_TRUE(m_server.WaitForLine("Waiting for client..."));
    LoopbackClient client(m_server.Port());
    client.Send("Default8\r\n");
    EXPECT_TRUE(client.WaitReceived(kLoggedIn));
}

TEST_P(EitherProgram, CommandLine)
{
    const QByteArray program = QFileInfo(QString::fromLocal8Bit(GetParam())).fileName().toLocal8Bit();
    const struct {
        QStringList arguments;
        int exitCode;
        QByteArray output;
    } cases[] = {
        {{QStringLiteral("--help")}, 0, "Usage: " + program},
        {{QStringLiteral("-h")}, 0, "Usage: " + program},
        {{QStringLiteral("--version")}, 0, program},
        {{QStringLiteral("--bogus")}, 2, ""},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(m_server.Start(c.arguments));
        ASSERT_TRUE(m_server.Process().waitForFinished(5000));
        EXPECT_EQ(m_server.Process().exitCode(), c.exitCode) << c.arguments.join(QLatin1Char(' ')).toStdString();
        // The first word after "Usage:" is this program's own name, as is the first of the version.
        const QByteArray first = m_server.OutputLines().value(0);
        EXPECT_TRUE(first == c.output || first.startsWith(c.output + ' ')) << first.toStdString();
    }

    // The help names what this run would use and where to read more.
    ASSERT_TRUE(m_server.Start({QStringLiteral("-h")}));
    ASSERT_TRUE(m_server.Process().waitForFinished(5000));
    const QByteArray help = m_server.OutputLines().join('\n');
    EXPECT_TRUE(help.contains(m_server.IniPath().toLocal8Bit() + " here")) << help.constData();
    EXPECT_TRUE(help.contains("port 8888")) << help.constData();
    EXPECT_TRUE(help.contains("man " + program)) << help.constData();
}

} // namespace
