// A client whose network went away loses its place: the server's keepalive probes go
// unanswered and the connection ends, logged with its reason. The server runs in a network
// namespace of the test's own, where nft drops every packet to and from the client's address.
#include "headless_server.h"
#include "login_steps.h"
#include "wait_for.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// A client from 127.0.0.2 that logs in, says "in" on standard output, and then waits, its
// socket open, until it is ended.
constexpr char kClient[] = R"(
import socket, sys, time
port, password = int(sys.argv[1]), sys.argv[2].encode()
s = socket.socket()
s.bind(("127.0.0.2", 0))
s.connect(("127.0.0.1", port))
def until(text):
    got = b""
    while text not in got:
        chunk = s.recv(100)
        if not chunk:
            sys.exit(1)
        got += chunk
until(b"Password:")
s.sendall(password + b"\r\n")
until(b"connected!")
print("in", flush=True)
time.sleep(120)
)";

// A program run in the network namespace of the process `pid`.
bool RunIn(qint64 pid, const QStringList &command, const QByteArray &input = {})
{
    QProcess process;
    process.start(QStringLiteral("nsenter"), QStringList{QStringLiteral("--net=/proc/%1/ns/net").arg(pid)} + command);
    if (!process.waitForStarted())
        return false;
    process.write(input);
    process.closeWriteChannel();
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

TEST(KeepAlive, AClientWhoseNetworkWentAwayLosesItsPlace)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("nft")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("nsenter")).isEmpty())
        GTEST_SKIP() << "needs root, nft and nsenter";
    HeadlessServer server(QStringLiteral(HA_SERVERD_EXE));
    server.AppendIni("[LIMITS]\r\nKEEPALIVE=1,1,2\r\n");
    server.SetPrivateNetwork(true);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForLine("Waiting for client..."));
    ASSERT_TRUE(RunIn(server.Pid(), {QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"),
                                     QStringLiteral("lo"), QStringLiteral("up")}));

    QProcess client;
    client.start(QStringLiteral("nsenter"),
                 {QStringLiteral("--net=/proc/%1/ns/net").arg(server.Pid()), QStringLiteral("python3"),
                  QStringLiteral("-c"), QString::fromLatin1(kClient), QString::number(server.Port()),
                  QString::fromLatin1(kPassword)});
    ASSERT_TRUE(WaitFor([&] { return client.canReadLine() || client.state() == QProcess::NotRunning; }, 10000));
    ASSERT_EQ(client.readLine(), "in\n") << client.readAllStandardError().constData();

    ASSERT_TRUE(RunIn(server.Pid(), {QStringLiteral("nft"), QStringLiteral("-f"), QStringLiteral("-")},
                      "table inet gone {\n"
                      "  chain in { type filter hook input priority 0; ip saddr 127.0.0.2 drop; }\n"
                      "  chain out { type filter hook output priority 0; ip daddr 127.0.0.2 drop; }\n"
                      "}\n"));
    // Idle 1 s, then 2 probes 1 s apart: gone in about 3 s.
    const auto lost = [&] {
        for (const QByteArray &line : server.OutputLines()) {
            if (line.startsWith("Client disconnected: 127.0.0.2   Duration: ")
                && line.endsWith("   (peer stopped answering)"))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(WaitFor(lost, 15000)) << server.OutputLines().join('\n').constData();
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    client.kill();
    client.waitForFinished();
}

} // namespace
