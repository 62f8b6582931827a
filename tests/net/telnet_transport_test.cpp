// The telnet transport around a clear-text one on real loopback sockets: what the session
// sees of a telnet client, what the client gets back, and how the connection ends.
#include "transport_fixture.h"
#include "net/telnet_transport.h"

#include <QByteArray>

using namespace Qt::StringLiterals;

namespace {

const QByteArray kIacIac = "\xff\xff"_ba;
const QByteArray kDoSga = "\xff\xfd\x03"_ba, kWontSga = "\xff\xfc\x03"_ba;
const QByteArray kWillNaws = "\xff\xfb\x1f"_ba, kDontNaws = "\xff\xfe\x1f"_ba;
const QByteArray kDoEcho = "\xff\xfd\x01"_ba, kWillEcho = "\xff\xfb\x01"_ba, kWontEcho = "\xff\xfc\x01"_ba;

// Accepted connections become telnet transports over clear-text ones.
class TelnetTransportTest : public TransportFixture
{
protected:
    Transport *Wrap(PlainTransport *plain) override { return new TelnetTransport(plain, &m_owner); }
};

// A read holding only negotiation is answered and reaches the session not at all; the
// password line after it comes with its CR NUL as CR LF.
TEST_F(TelnetTransportTest, AnswersNegotiationAndPassesOnTheData)
{
    auto client = Connect();
    EXPECT_EQ(m_transport->PeerAddress(), "127.0.0.1");
    client->Send(kWillNaws + kDoSga);
    ASSERT_TRUE(client->WaitReceived(kDontNaws + kWontSga));
    EXPECT_EQ(m_events.receivedCalls, 0);
    client->Send("sec"_ba + kIacIac + "ret\r\0"_ba);
    ASSERT_TRUE(WaitFor([&] { return m_events.received == "sec\xff" "ret\r\n"_ba; }));
}

// Output has its 255 bytes doubled, and a hidden input is an ECHO offer, withdrawn after.
TEST_F(TelnetTransportTest, EscapesOutputAndOffersEchoWhileHidden)
{
    auto client = Connect();
    m_transport->SetInputHidden(true);
    m_transport->Write("Password:"_ba);
    QByteArray expected = kWillEcho + "Password:"_ba;
    ASSERT_TRUE(client->WaitReceived(expected));
    client->Send(kDoEcho + "secret\r\n"_ba);
    ASSERT_TRUE(WaitFor([&] { return m_events.received == "secret\r\n"; }));
    m_transport->SetInputHidden(false);
    m_transport->Write("\xff\r\n"_ba);
    expected += kWontEcho + kIacIac + "\r\n"_ba;
    EXPECT_TRUE(client->WaitReceived(expected));
    EXPECT_EQ(m_transport->QueuedBytes(), 0);
}

TEST_F(TelnetTransportTest, HalfCloseAndCloseReachTheSession)
{
    auto client = Connect();
    client->ShutdownWrite();
    ASSERT_TRUE(WaitFor([&] { return m_events.peerClosed; }));
    m_transport->Write("bye"_ba);
    m_transport->Close(false);
    ASSERT_TRUE(client->WaitClosed());
    EXPECT_FALSE(client->WasReset());
    EXPECT_EQ(client->Received(), "bye");
    EXPECT_TRUE(m_events.closed);
    EXPECT_FALSE(m_events.lost);
}

// The client resets right after a negotiation, so answering it fails and reports Lost
// inside the transport's own write: the data behind the negotiation must then go nowhere.
TEST_F(TelnetTransportTest, ALossWhileAnsweringEndsTheInput)
{
    auto client = Connect();
    client->Send(kDoSga + "typed"_ba);
    client->Reset();
    ASSERT_TRUE(WaitFor([&] { return m_events.lost; }));
    EXPECT_EQ(m_events.receivedCalls, 0);
    EXPECT_FALSE(m_events.closed);
}

TEST_F(TelnetTransportTest, DeletingItResetsTheConnection)
{
    auto client = Connect();
    delete m_transport.data();
    ASSERT_TRUE(client->WaitClosed());
    EXPECT_TRUE(client->WasReset());
}

} // namespace
