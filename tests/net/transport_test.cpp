// The clear-text transport on real loopback sockets: what a session relies on when it
// sends its last texts and closes, and when the peer goes away.
#include "errno_text.h"
#include "transport_fixture.h"
#include "net/socket_exception.h"

#include <QByteArray>

namespace {

// The clear-text transport itself, as the server makes it of an accepted connection.
using TransportTest = TransportFixture;

TEST_F(TransportTest, ReportsInputAndTheClientsHalfClose)
{
    auto client = Connect();
    EXPECT_EQ(m_transport->PeerAddress(), "127.0.0.1");
    client->Send("abc\r\n");
    ASSERT_TRUE(WaitFor([&] { return m_events.received == "abc\r\n"; }));
    client->ShutdownWrite();
    ASSERT_TRUE(WaitFor([&] { return m_events.peerClosed; }));
    m_transport->Write("still heard");
    EXPECT_TRUE(client->WaitReceived("still heard"));
}

// A queue far larger than the socket buffers is delivered whole before FIN, while the
// client reads slowly; a reset instead would make the client's system drop the tail.
TEST_F(TransportTest, CloseDeliversTheQueueThenSendsFin)
{
    auto client = Connect(4096);
    QByteArray big(4 * 1024 * 1024, 'x');
    big.append("end");
    m_transport->Write(big);
    EXPECT_GT(m_transport->QueuedBytes(), 0);
    m_transport->Close(false);
    EXPECT_FALSE(m_events.closed);
    ASSERT_TRUE(client->WaitClosed(20000));
    EXPECT_FALSE(client->WasReset());
    EXPECT_EQ(client->Received().size(), big.size());
    EXPECT_TRUE(client->Received().endsWith("end"));
    EXPECT_TRUE(m_events.closed);
    EXPECT_FALSE(m_events.lost);
}

TEST_F(TransportTest, CloseDroppingTheQueueSendsOnlyFin)
{
    auto client = Connect(4096);
    m_transport->Write(QByteArray(4 * 1024 * 1024, 'x'));
    m_transport->Close(true);
    EXPECT_TRUE(m_events.closed);
    ASSERT_TRUE(client->WaitClosed());
    EXPECT_LT(client->Received().size(), 4 * 1024 * 1024);
}

TEST_F(TransportTest, AClientResetIsLostAndLaterWritesAreDropped)
{
    auto client = Connect();
    client->Reset();
    ASSERT_TRUE(WaitFor([&] {
        m_transport->Write("x");
        return m_events.lost;
    }));
    EXPECT_FALSE(m_events.closed);
    EXPECT_EQ(m_transport->QueuedBytes(), 0);
    m_transport->Write("after");
    EXPECT_EQ(m_transport->QueuedBytes(), 0);
}

TEST_F(TransportTest, DeletingAnOpenTransportResetsTheConnection)
{
    auto client = Connect();
    delete m_transport.data();
    ASSERT_TRUE(client->WaitClosed());
    EXPECT_TRUE(client->WasReset());
}

TEST(ListenerTest, FailuresNameTheStep)
{
    QObject owner;
    Listener first([](UniqueFd, const QByteArray &) {}, &owner);
    first.Listen("127.0.0.1", 0, 5);
    Listener second([](UniqueFd, const QByteArray &) {}, &owner);
    try {
        second.Listen("127.0.0.1", first.LocalPort(), 5);
        ADD_FAILURE() << "a port in use was taken";
    } catch (const ESocketException &error) {
        EXPECT_EQ(std::string(error.what()).rfind("bind: error #", 0), 0u) << error.what();
    }
    EXPECT_FALSE(second.IsListening());
    EXPECT_THROW(second.Listen("not-an-address", 0, 5), ESocketException);
}

TEST(ESocketException, NamesTheStepTheNumberAndTheDescription)
{
    EXPECT_TRUE(IsErrnoText(ESocketException::FromErrno("bind", 98).what(), "bind: error #98: "));
}

} // namespace
