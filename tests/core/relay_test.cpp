// Both directions end to end: clients over loopback, a pseudo-terminal as the controller.
#include "core_fixture.h"
#include "pty_pair.h"
#include "serial/serial_link.h"

#include <QFile>
#include <QTemporaryDir>

namespace {

// Puts a pseudo-terminal pair in front of the CoreFixture core as the controller. A test calls
// Scan before logging a client in, so the core's port scan either finds the pty or misses it.
class Relay : public CoreFixture
{
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        // Every test reads from or writes to m_controller, so a pty that failed to open stops the
        // test here instead of turning up later as timeouts.
        ASSERT_TRUE(m_controller.IsValid());
    }

    // COM1 is the controller's pty when `present`; COM2 and COM3 lead nowhere.
    void Scan(bool present = true)
    {
        // The three paths become COM1, COM2 and COM3 in that order.
        m_core.Serial()->SetDevices(
            {present ? m_controller.SlavePath() : QStringLiteral("/nonexistent/1"),
             QStringLiteral("/nonexistent/2"), QStringLiteral("/nonexistent/3")});
        // The scan logs its outcome as the first log entry, which the tests read with
        // m_log.value(0).
        m_core.ScanPorts();
    }

    // The test keeps the master side, and SlavePath is the device the core opens as its serial
    // port.
    PtyPair m_controller;
};

TEST_F(Relay, CommandWordsInAnyLetterCaseGetTheirExactReplies)
{
    Scan();
    ASSERT_EQ(m_log.value(0), "Port Open on Com1");
    auto client = LogIn(m_port);
    // Traced through the replies: COM? gives Port1, and COM1 on an open port gives "Close port
    // first". Closing twice answers "Close Port" both times, Com2 fails on its missing path, and
    // COM1 then reopens. Every reply ends in "\n\r".
    client->Send("COM?\r\nHeLp\r\nCOM1\r\ncLoSe\r\nClOsE\r\ncom?\r\nCom2\r\nCOM1\r\n");
    EXPECT_TRUE(client->WaitReceived(
        kLoggedIn
        + "Current Port1\n\r"
          "Help\n\rcom? - get current port\n\rclose - close port\n\rcom1 - open comm1\n\r"
          "com2 - open comm2\n\rexit - disconnect\n\r"
          "Close port first\n\r"
          "Close Port\n\rClose Port\n\r"
          "Current Port1\n\r"
          "Unable to open port\n\r"
          "Port Open on Com1\n\r"));
    EXPECT_TRUE(m_controller.ReadAvailable().isEmpty()) << "commands never reach the controller";
    // "Exit" in mixed case ends the session, so the server closes the connection.
    client->Send("Exit\r\n");
    EXPECT_TRUE(client->WaitClosed());
}

TEST_F(Relay, OtherLinesReachTheControllerWithLfCrAndNoReply)
{
    Scan();
    auto client = LogIn(m_port);
    // Lines that are not exact command words: "help " with a trailing space, " com?" with a
    // leading space, an empty line, and "com3", for which there is no command. "x\r\r\n" arrives
    // as x and "y\n\r\n" as y, while the \r inside "a\rb" is kept.
    client->Send("help \r\n com?\r\n\r\nx\r\r\ny\n\r\na\rb\r\ncom3\r\n");
    const QByteArray expected = "help \n\r com?\n\r\n\rx\n\ry\n\ra\rb\n\rcom3\n\r";
    // Reads exactly the expected length, so any extra byte would show up in a later read rather
    // than here.
    EXPECT_EQ(m_controller.ReadExactly(expected.size()), expected);
    // The last line is awaited so that every earlier line is in the log before the whole log is
    // compared.
    ASSERT_TRUE(WaitLogged("Received : 'com3'"));
    // Skips the first two log entries, the first of which is the scan's result.
    EXPECT_EQ(m_log.mid(2), (QList<QByteArray>{"Received : 'help '", "Received : ' com?'", "Received : ''",
                                              "Received : 'x'", "Received : 'y'", "Received : 'a\rb'",
                                              "Received : 'com3'"}));
    EXPECT_EQ(client->Received(), kLoggedIn);
}

TEST_F(Relay, ALineForAClosedPortIsLostWithoutAWord)
{
    Scan();
    auto client = LogIn(m_port);
    // "ON A1" arrives while the port is closed.
    client->Send("close\r\nON A1\r\ncom1\r\nON A2\r\n");
    EXPECT_TRUE(client->WaitReceived(kLoggedIn + "Close Port\n\rPort Open on Com1\n\r"));
    // "ON A2\n\r" is 7 bytes; had "ON A1" been forwarded, it would have come first in this read.
    EXPECT_EQ(m_controller.ReadExactly(7), "ON A2\n\r");
    // The lost line is still logged as received.
    EXPECT_TRUE(m_log.contains("Received : 'ON A1'"));
}

TEST_F(Relay, PortNumberAfterAFailedScanAndAFailedOpen)
{
    Scan(false);
    EXPECT_EQ(m_log.value(0), "Unable to open port");
    auto client = LogIn(m_port);
    client->Send("com?\r\ncom2\r\ncom?\r\n");
    // After the failed scan the current port is 3, the last one tried. A failed com2 still makes 2
    // the current port.
    EXPECT_TRUE(client->WaitReceived(kLoggedIn + "Current Port3\n\rUnable to open port\n\rCurrent Port2\n\r"));
}

TEST_F(Relay, ADeviceThatAppearsAfterAFailedScanIsOpened)
{
    // COM2 appears later, under a name made after the start, as udev makes a USB adapter's.
    QTemporaryDir folder;
    // The file does not exist yet, so opening this path fails at first.
    const QString late = folder.filePath(QStringLiteral("ttyUSB0"));
    m_core.Serial()->SetDevices({QStringLiteral("/nonexistent/1"), late, QStringLiteral("/nonexistent/3")});
    m_core.ScanPorts();
    ASSERT_EQ(m_log.value(0), "Unable to open port");
    auto client = LogIn(m_port);
    client->Send("com?\r\n");
    ASSERT_TRUE(client->WaitReceived(kLoggedIn + "Current Port3\n\r")) << "the port selected last, as specified";

    // The symlink makes the late path lead to the pty, and the core opens it on its own, without a
    // client command.
    ASSERT_TRUE(QFile::link(m_controller.SlavePath(), late));
    ASSERT_TRUE(WaitLogged("Port Open on Com2"));
    EXPECT_FALSE(m_core.Serial()->IsRescanning());
    client->Send("com?\r\n");
    ASSERT_TRUE(m_controller.WriteAll("ready\r\n"));
    // The first com? was answered before the device appeared. Controller output "ready\r\n" passes
    // through with its line ends unchanged.
    EXPECT_TRUE(client->WaitReceived(kLoggedIn + "Current Port3\n\rCurrent Port2\n\rready\r\n"));
}

TEST_F(Relay, AClientsPortCommandEndsTheTriesAfterAFailedScan)
{
    for (const QByteArray command : {"close", "com1", "com2"}) {
        // Each round scans again, so retrying is on at the start of every round.
        Scan(false);
        ASSERT_TRUE(m_core.Serial()->IsRescanning());
        auto client = LogIn(m_port);
        client->Send(command + "\r\n");
        // close answers at once; com1 and com2 fail because their paths do not exist.
        ASSERT_TRUE(client->WaitReceived(kLoggedIn + (command == "close" ? "Close Port\n\r" : "Unable to open port\n\r")));
        // Any of the three ends the retries, even one whose open failed.
        EXPECT_FALSE(m_core.Serial()->IsRescanning()) << command.constData();
        client->Send("exit\r\n");
        ASSERT_TRUE(client->WaitClosed());
        // Waits until the server has dropped the client, so the next round logs in with the client
        // list empty.
        ASSERT_TRUE(WaitFor([&] { return m_core.Server()->Clients().isEmpty(); }));
    }
}

TEST_F(Relay, ControllerOutputGoesOnlyToTheFirstLoggedInClient)
{
    Scan();
    auto first = Connect();
    ASSERT_TRUE(first->WaitReceived(kWelcomeAndPrompt));
    // The length is given explicitly because the bytes contain a NUL.
    const QByteArray whileAtPrompt("dropped\0\r\n", 10);
    ASSERT_TRUE(m_controller.WriteAll(whileAtPrompt));
    const quint64 ticks = m_core.Serial()->TickCount();
    // Waits for at least one more serial tick, so the bytes are taken while the only client still
    // sits at the prompt.
    ASSERT_TRUE(WaitFor([&] { return m_core.Serial()->TickCount() > ticks; }));

    first->Send(kPassword + "\r\n");
    ASSERT_TRUE(first->WaitReceived(kLoggedIn));
    auto second = LogIn(m_port);

    // Raw bytes, NUL and 0xff among them, go to the client unchanged.
    const QByteArray output("status\0\x11\x13\xff\n\r", 12);
    ASSERT_TRUE(m_controller.WriteAll(output));
    EXPECT_TRUE(first->WaitReceived(kLoggedIn + output)) << "what waited at the prompt never arrives later";

    // The second client can close and reopen the port the first one reads from; each
    // hears only its own replies.
    second->Send("close\r\ncom?\r\n");
    EXPECT_TRUE(second->WaitReceived(kLoggedIn + "Close Port\n\rCurrent Port1\n\r"));
    first->Send("com1\r\n");
    // The first client reopens the port that the second one closed.
    EXPECT_TRUE(first->WaitReceived(kLoggedIn + output + "Port Open on Com1\n\r"));
    ASSERT_TRUE(m_controller.WriteAll("again"));
    EXPECT_TRUE(first->WaitReceived(kLoggedIn + output + "Port Open on Com1\n\ragain"));
    // The second client has seen nothing beyond its own replies.
    EXPECT_EQ(second->Received(), kLoggedIn + "Close Port\n\rCurrent Port1\n\r");
}

TEST_F(Relay, AStrangerAtThePromptHidesNothingAnExemptConnectionThereDoes)
{
    Scan();
    LoopbackClient stranger(m_port, true, 0, "127.0.0.2");
    ASSERT_TRUE(stranger.WaitReceived(kWelcomeAndPrompt));
    auto owner = LogIn(m_port, "127.0.0.3");
    ASSERT_TRUE(m_controller.WriteAll("door open\r\n"));
    EXPECT_TRUE(owner->WaitReceived(kLoggedIn + "door open\r\n")) << "the stranger ahead is passed over";

    // The server's own machine at the prompt ahead of the owner: the bytes are dropped.
    owner->Send("exit\r\n");
    ASSERT_TRUE(owner->WaitClosed());
    // Waits until only the stranger is left.
    ASSERT_TRUE(WaitFor([&] { return m_core.Server()->Clients().size() == 1; }));
    auto own = Connect();
    ASSERT_TRUE(own->WaitReceived(kWelcomeAndPrompt));
    auto second = LogIn(m_port, "127.0.0.3");
    ASSERT_TRUE(m_controller.WriteAll("dropped\r\n"));
    const quint64 ticks = m_core.Serial()->TickCount();
    // The tick shows these bytes were taken while the own machine's connection was ahead at the
    // prompt.
    ASSERT_TRUE(WaitFor([&] { return m_core.Serial()->TickCount() > ticks; }));
    own->Send(kPassword + "\r\n");
    ASSERT_TRUE(own->WaitReceived(kLoggedIn));
    ASSERT_TRUE(m_controller.WriteAll("window shut\r\n"));
    EXPECT_TRUE(own->WaitReceived(kLoggedIn + "window shut\r\n"));
    // The logged-in second client got none of the dropped bytes.
    EXPECT_EQ(second->Received(), kLoggedIn);
    EXPECT_EQ(stranger.Received(), kWelcomeAndPrompt);
}

} // namespace
