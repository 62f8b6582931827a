// The server under faults: clients that vanish mid-way or never read, a controller that
// goes away. Each test fails when the fault is mishandled.
#include "core_fixture.h"
#include "process_figures.h"
#include "pty_pair.h"
#include "serial/serial_link.h"
#include "sessions/tcp_srv_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>

namespace {

class Faults : public CoreFixture
{
protected:
    void OpenController()
    {
        ASSERT_TRUE(m_controller.IsValid());
        m_core.Serial()->SetDevices(
            {m_controller.SlavePath(), QStringLiteral("/nonexistent/2"), QStringLiteral("/nonexistent/3")});
        m_core.ScanPorts();
        ASSERT_TRUE(m_core.Serial()->IsPortOpen());
    }

    PtyPair m_controller;
};

TEST_F(Faults, AClientResetDuringASerialDeliveryLeavesTheOthersServed)
{
    OpenController();
    auto first = LogIn(m_port);
    auto second = LogIn(m_port);
    ASSERT_TRUE(m_controller.WriteAll(QByteArray(3000, 'a')));
    ASSERT_TRUE(WaitFor([&] { return first->Received().size() > kLoggedIn.size(); }));
    first->Reset();
    ASSERT_TRUE(m_controller.WriteAll(QByteArray(3000, 'b')));
    ASSERT_TRUE(WaitLogged(Disconnected()));
    EXPECT_EQ(m_log.count(Disconnected()), 1);
    ASSERT_TRUE(m_controller.WriteAll("now yours"));
    EXPECT_TRUE(WaitFor([&] { return second->Received().endsWith("now yours"); }))
        << "the second client is now first in the list";
    EXPECT_FALSE(m_log.join().contains("exception"));
}

TEST_F(Faults, AClientThatNeverReadsCostsOnlyWhatIsQueuedForIt)
{
    auto sleeper = std::make_unique<LoopbackClient>(m_port, true, 4096);
    sleeper->Send(kPassword + "\r\n");
    ASSERT_TRUE(WaitFor([&] { return ClientCount() == 1 && m_core.Server()->Clients()[0]->LoggedIn(); }));
    TTcpSrvClient *session = m_core.Server()->Clients()[0];

    // Deliveries as fast as the link could hand them over, far more than the system's
    // socket buffers take.
    const QByteArray tick(2048, 'z');
    const qint64 before = ResidentKiB();
    constexpr int kTicks = 4096;    // 8 MiB
    for (int i = 0; i < kTicks; ++i) {
        m_core.ReceiveData(tick.constData(), tick.size());
        if (i % 64 == 0)
            QCoreApplication::processEvents();
    }
    const qint64 queuedKiB = session->QueuedBytes() / 1024;
    const qint64 grownKiB = ResidentKiB() - before;
    EXPECT_GT(queuedKiB, 1024) << "the system took it all; the test shows nothing";
    if (kResidentMemoryMeaningful) {
        EXPECT_LT(grownKiB, 2 * queuedKiB + 1024) << "memory grows by what is queued, and no more";
    }

    sleeper->Reset();
    ASSERT_TRUE(WaitLogged(Disconnected()));
    ASSERT_TRUE(WaitFor([&] { return ClientCount() == 0; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const qint64 after = ResidentKiB();
    std::printf("never-reading client: %lld KiB queued, resident +%lld KiB, %+lld KiB after it went\n",
                queuedKiB, grownKiB, after - before);
    if (kResidentMemoryMeaningful) {
        EXPECT_LT(after - before, 1024) << "the queue is freed with the client";
    }
}

TEST_F(Faults, AControllerThatVanishesIsSurvivedAndReopenedOnCommand)
{
    OpenController();
    auto client = LogIn(m_port);
    m_controller.CloseMaster();
    client->Send("ON A1\r\ncom?\r\n");
    EXPECT_TRUE(client->WaitReceived(kLoggedIn + "Current Port1\n\r"))
        << "the line is dropped at once; the port still counts as open";
    EXPECT_TRUE(m_core.Serial()->IsPortOpen());
    EXPECT_TRUE(WaitLogged("Port lost on Com1: the device hung up"));

    PtyPair replacement;
    ASSERT_TRUE(replacement.IsValid());
    m_core.Serial()->SetDevices(
        {replacement.SlavePath(), QStringLiteral("/nonexistent/2"), QStringLiteral("/nonexistent/3")});
    client->Send("com1\r\nclose\r\ncom1\r\nON A2\r\n");
    EXPECT_TRUE(client->WaitReceived(kLoggedIn + "Current Port1\n\rClose port first\n\rClose Port\n\r"
                                                "Port Open on Com1\n\r"));
    EXPECT_EQ(replacement.ReadExactly(7), "ON A2\n\r");
    ASSERT_TRUE(replacement.WriteAll("back"));
    EXPECT_TRUE(WaitFor([&] { return client->Received().endsWith("back"); }));
}

// Lines for a controller that has hung up fail at once: before, each one held the whole
// server for half a second, so ten of them kept every other client waiting five.
TEST_F(Faults, LinesForAHungUpControllerHoldNobodyUp)
{
    OpenController();
    auto writer = LogIn(m_port);
    auto other = LogIn(m_port);
    m_controller.CloseMaster();
    QByteArray lines;
    for (int i = 0; i < 10; ++i)
        lines += "ON A" + QByteArray::number(i) + "\r\n";
    QElapsedTimer clock;
    clock.start();
    writer->Send(lines);
    other->Send("com?\r\n");
    ASSERT_TRUE(other->WaitReceived(kLoggedIn + "Current Port1\n\r"));
    EXPECT_LT(clock.elapsed(), 1000) << "another client's command waited on the dead controller";
    EXPECT_TRUE(WaitLogged("Received : 'ON A9'"));
    EXPECT_TRUE(m_core.Serial()->IsPortOpen());
}

// A controller that stops reading: the lines wait in the link's queue, so another client
// logs in and has its command answered meanwhile (before, each 1 KB line held the whole
// server until it went out or gave up); the lines the port never took are logged as
// dropped, and once it reads again it gets only whole lines.
TEST_F(Faults, AStalledControllerHoldsNobodyUp)
{
    OpenController();
    auto writer = LogIn(m_port);
    QByteArray lines;
    for (int i = 0; i < 200; ++i)
        lines += "ON " + QByteArray::number(i).rightJustified(4, '0') + ' ' + QByteArray(1000, 'x') + "\r\n";
    writer->Send(lines);
    ASSERT_TRUE(WaitLogged("Received : 'ON 0199 " + QByteArray(1000, 'x') + "'", 1, 10000));

    auto other = LogIn(m_port, "127.0.0.2");
    QElapsedTimer clock;
    clock.start();
    other->Send("com?\r\n");
    ASSERT_TRUE(other->WaitReceived(kLoggedIn + "Current Port1\n\r"));
    // The goal is far lower (the benchmark's stalled-controller row); this only tells a
    // server that waits from one that does not.
    EXPECT_LT(clock.elapsed(), 1000) << "a command waited on the stalled controller";

    ASSERT_TRUE(WaitFor([&] {
        return std::any_of(m_log.cbegin(), m_log.cend(), [](const QByteArray &line) {
            return line.startsWith("Controller does not take input: ");
        });
    }));
    QByteArray received;
    ASSERT_TRUE(WaitFor([&] {
        received += m_controller.ReadAvailable();
        return m_core.Serial()->QueuedBytes() == 0 && received.endsWith("\n\r");
    }));
    for (const QByteArray &line : received.split('\r')) {
        if (!line.isEmpty()) {
            EXPECT_EQ(line.size(), 1009) << "a line was cut or spliced: " << line.left(20).constData();
        }
    }
}

} // namespace
