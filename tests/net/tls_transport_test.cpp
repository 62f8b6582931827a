// The TLS transport around a clear-text one on real loopback sockets, with an OpenSSL
// client: the handshake and the text after it, a close whose close_notify follows the last
// text, and handshakes that never complete.
#include "net/tls_context.h"
#include "net/tls_transport.h"
#include "test_pki.h"
#include "tls_test_client.h"
#include "transport_fixture.h"

#include <QByteArray>

#include <optional>

namespace {

// The server's certificate and key, loaded once: a context outlives every transport made
// with it.
const TlsContext &ServerContext()
{
    static const std::unique_ptr<TlsContext> context = TlsContext::Load(
        TestPki::Shared().Path("server.pem"), TestPki::Shared().Path("server.key"), QString());
    return *context;
}

// Accepted connections become TLS transports over clear-text ones. The handshake handler's
// word is kept; the transport's events are recorded from the start, so that anything
// reported around a failed handshake shows.
class TlsTransportTest : public TransportFixture
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestPki::Shared().IsValid());
        TransportFixture::SetUp();
    }

    Transport *Wrap(PlainTransport *plain) override
    {
        const auto handshakeEnded = [this](TlsTransport *, const QByteArray &failure) {
            m_handshake = failure;
            m_receivedBeforeHandshake = m_events.receivedCalls;
        };
        return new TlsTransport(plain, ServerContext(), 5000, handshakeEnded, &m_owner);
    }

    // A client whose handshake completed on both sides.
    std::unique_ptr<TlsTestClient> ConnectAndHandshake()
    {
        auto client = std::make_unique<TlsTestClient>(Connect());
        EXPECT_TRUE(WaitFor([&] { return client->Handshaken() && m_handshake; }));
        EXPECT_EQ(m_handshake, QByteArray()) << "the handshake failed";
        return client;
    }

    std::optional<QByteArray> m_handshake;     // empty once it succeeded, else the reason
    int m_receivedBeforeHandshake = -1;
};

// Text the client sends along with the end of its handshake reaches the session, but only
// after the handshake handler has heard of the success.
TEST_F(TlsTransportTest, AHandshakeThatCompletesCarriesTextBothWays)
{
    TlsTestClient client(Connect());
    EXPECT_EQ(m_transport->PeerAddress(), "127.0.0.1");
    client.Send("secret\r\n");
    ASSERT_TRUE(WaitFor([&] { return client.Handshaken() && m_handshake; }));
    EXPECT_EQ(m_handshake, QByteArray());
    ASSERT_TRUE(WaitFor([&] { return m_events.received == "secret\r\n"; }));
    EXPECT_EQ(m_receivedBeforeHandshake, 0);

    m_transport->Write("connected!\r\n");
    ASSERT_TRUE(WaitFor([&] { return client.Received() == "connected!\r\n"; }));

    // The client's close_notify is its half-close: the server can still send.
    client.SendCloseNotify();
    ASSERT_TRUE(WaitFor([&] { return m_events.peerClosed; }));
    m_transport->Write("bye");
    ASSERT_TRUE(WaitFor([&] { return client.Received() == "connected!\r\nbye"; }));
    EXPECT_FALSE(m_events.closed);
    EXPECT_FALSE(m_events.lost);
}

// A close behind a queue far larger than the socket buffers: the client reads all the text,
// then close_notify, then the end of the stream. A close_notify sent ahead of the queue
// would end the client's reading early and leave the tail unread.
TEST_F(TlsTransportTest, CloseSendsCloseNotifyAfterTheQueuedText)
{
    auto client = ConnectAndHandshake();
    QByteArray big(4 * 1024 * 1024, 'x');
    big.append("end");
    m_transport->Write(big);
    ASSERT_GT(m_transport->QueuedBytes(), 0);
    m_transport->Close(false);
    ASSERT_TRUE(WaitFor([&] {
        client->Pump();
        return client->Socket().PeerClosed();
    }, 20000));
    client->Pump();
    EXPECT_FALSE(client->Socket().WasReset());
    EXPECT_EQ(client->Received().size(), big.size());
    EXPECT_TRUE(client->Received().endsWith("end"));
    EXPECT_TRUE(client->CloseNotifyReceived());
    EXPECT_EQ(client->UnreadBytes(), 0) << "nothing after close_notify";
    EXPECT_TRUE(WaitFor([&] { return m_events.closed; }));
    EXPECT_FALSE(m_events.lost);
}

// The client resets the connection once the server has answered its ClientHello: the
// handshake handler hears of a failure, the session is told nothing, and the transport
// goes by itself.
TEST_F(TlsTransportTest, ALossDuringTheHandshakeIsAFailedHandshake)
{
    TlsTestClient client(Connect());
    // The server's answer is read off the socket but never given to the client's library,
    // so the client's side of the handshake goes no further.
    ASSERT_TRUE(WaitFor([&] { return !client.Socket().Received().isEmpty(); }));
    EXPECT_FALSE(m_handshake);
    client.Socket().Reset();
    ASSERT_TRUE(WaitFor([&] { return m_handshake.has_value(); }));
    EXPECT_EQ(*m_handshake, "connection reset");
    EXPECT_TRUE(WaitFor([&] { return m_transport.isNull(); }));
    EXPECT_EQ(m_events.receivedCalls, 0);
    EXPECT_FALSE(m_events.peerClosed || m_events.closed || m_events.lost);
}

// A peer that does not speak TLS: its bytes fail the handshake in the library's words,
// reach no session, and the connection ends normally.
TEST_F(TlsTransportTest, BytesThatAreNoClientHelloFailTheHandshake)
{
    auto client = Connect();
    client->Send("secret\r\n");
    ASSERT_TRUE(WaitFor([&] { return m_handshake.has_value(); }));
    EXPECT_FALSE(m_handshake->isEmpty());
    EXPECT_NE(*m_handshake, "connection closed") << "the bytes were refused, not the client's going";
    ASSERT_TRUE(client->WaitClosed());
    EXPECT_FALSE(client->WasReset());
    EXPECT_TRUE(WaitFor([&] { return m_transport.isNull(); }));
    EXPECT_EQ(m_events.receivedCalls, 0);
    EXPECT_FALSE(m_events.peerClosed || m_events.closed || m_events.lost);
}

} // namespace
