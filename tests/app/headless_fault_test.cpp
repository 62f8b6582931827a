// The real program under faults and load: descriptor exhaustion, a client that never reads,
// and a soak of login cycles. Each figure is read from /proc for the server process.
#include "headless_server.h"
#include "login_steps.h"
#include "loopback_client.h"
#include "process_figures.h"
#include "qt_printers.h"
#include "wait_for.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the event loop for `ms`: a window over which CPU time is measured, not a wait for
// something to happen.
void RunFor(int ms)
{
    WaitFor([] { return false; }, ms);
}

TEST(HeadlessFaults, OutOfDescriptorsTheServerNeitherSpinsNorStopsServing)
{
#ifdef HA_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check and report";
#endif
    HeadlessServer server(QStringLiteral(HA_SERVERD_EXE));
    ASSERT_TRUE(server.Start({QStringLiteral("--headless")}, {}, 48));
    ASSERT_TRUE(server.WaitForLine("Waiting for client..."));
    auto active = LogIn(server.Port());

    // Connect one at a time until the server has no descriptor left, then a few more that
    // wait in the listen queue.
    std::vector<std::unique_ptr<LoopbackClient>> burst;
    // Each connect waits for the server to take it: the listen queue would hold a hundred
    // before a busy server took any.
    while (server.OpenDescriptors() < 48 && burst.size() < 100) {
        const int before = server.OpenDescriptors();
        burst.push_back(std::make_unique<LoopbackClient>(server.Port()));
        WaitFor([&] { return server.OpenDescriptors() > before; }, 2000);
    }
    ASSERT_GE(server.OpenDescriptors(), 47) << "the burst should have used up every descriptor";
    for (int i = 0; i < 4; ++i)
        burst.push_back(std::make_unique<LoopbackClient>(server.Port()));

    const qint64 cpuBefore = server.CpuMs();
    RunFor(1000);
    const qint64 cpuMs = server.CpuMs() - cpuBefore;
    EXPECT_LT(cpuMs, 200) << "CPU over one second with no descriptor left";
    std::printf("out of descriptors: %lld ms CPU in 1 s\n", cpuMs);

    active->Send("com?\r\n");
    EXPECT_TRUE(active->WaitReceived(kLoggedIn + "Current Port3\n\r"));

    burst.clear();
    ASSERT_TRUE(WaitFor([&] { return server.OpenDescriptors() < 30; }, 10000));
    auto late = LogIn(server.Port());
    late->Send("exit\r\n");
    EXPECT_TRUE(late->WaitClosed());
    EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// One login cycle with plain blocking calls; the server is another process.
bool LoginCycle(quint16 port, bool rightPassword)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    const QByteArray answer = (rightPassword ? kPassword : QByteArray("wrong")) + "\r\n";
    ok = ok && ::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL) == answer.size();
    QByteArray received;
    const QByteArray &admitted = kLoggedIn;
    bool exitSent = false;
    char buffer[512];
    while (ok) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        received.append(buffer, n);
        if (rightPassword && !exitSent && received == admitted) {
            exitSent = ::send(fd, "exit\r\n", 6, MSG_NOSIGNAL) == 6;
            ok = exitSent;
        }
    }
    ::close(fd);
    return ok && received == (rightPassword ? admitted : kWelcomeAndPrompt + "Login incorrect");
}

TEST(HeadlessSoak, LoginCyclesLeaveNothingBehind)
{
    const int cycles = qEnvironmentVariableIsSet("HA_SOAK_CYCLES")
        ? qEnvironmentVariableIntValue("HA_SOAK_CYCLES") : 10000;
    HeadlessServer server(QStringLiteral(HA_SERVERD_EXE));
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForLine("Waiting for client..."));
    // Warm up, so allocations made once per process do not count as growth.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(LoginCycle(server.Port(), i % 2 == 0));
    ASSERT_TRUE(server.WaitForLine("Client connecting: 127.0.0.1", 200));
    ASSERT_TRUE(WaitFor([&] {
        return server.OutputLines().count("Client disconnected: 127.0.0.1   Duration: 00:00:00") == 200;
    }));
    const int fdsBefore = server.OpenDescriptors();
    const qint64 rssBefore = server.ResidentKiB();

    QElapsedTimer clock;
    clock.start();
    int failed = 0;
    for (int i = 0; i < cycles; ++i)
        failed += LoginCycle(server.Port(), i % 2 == 0) ? 0 : 1;
    const qint64 elapsed = clock.elapsed();
    EXPECT_EQ(failed, 0);

    const int total = cycles + 200;
    ASSERT_TRUE(WaitFor([&] {
        return server.OutputLines().count("Client disconnected: 127.0.0.1   Duration: 00:00:00") == total;
    }, 30000));
    const QList<QByteArray> lines = server.OutputLines();
    EXPECT_EQ(lines.count("Client connecting: 127.0.0.1"), total);
    EXPECT_EQ(lines.count("Received : 'exit'"), total / 2);
    ASSERT_TRUE(WaitFor([&] { return server.OpenDescriptors() <= fdsBefore; }, 15000))
        << server.OpenDescriptors() << " open, " << fdsBefore << " before";
    const qint64 rssAfter = server.ResidentKiB();
    if (kResidentMemoryMeaningful) {
        EXPECT_LE(rssAfter, rssBefore + rssBefore / 20 + 64) << "resident memory back within a few percent";
    }
    std::printf("soak: %d login cycles in %lld ms (%.0f/s); descriptors %d -> %d; resident %lld -> %lld KiB\n",
                cycles, elapsed, cycles * 1000.0 / qMax<qint64>(1, elapsed), fdsBefore,
                server.OpenDescriptors(), rssBefore, rssAfter);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
}

} // namespace
