// TLS handshakes under the address limits: a failed handshake is a failed login, and a
// handshake in progress holds a place at the prompt without entering the client list.
#include "net/address_prefix.h"
#include "core_fixture.h"
#include "test_pki.h"
#include "net/tls_context.h"

#include <vector>

namespace {

class TlsLimits : public CoreFixture
{
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        ASSERT_TRUE(TestPki::Shared().IsValid());
        // Turns the listener to TLS with the test certificate and key.
        m_core.Server()->SetProtocols(TlsContext::Load(TestPki::Shared().Path("server.pem"),
                                                       TestPki::Shared().Path("server.key"), QString()),
                                      false);
        // A 1 s handshake timeout and a 1 s hold-off keep the timed tests short.
        m_core.Server()->SetHandshakeTimeoutMs(1000);
        ServerLimits limits;
        limits.HoldOffSeconds = 1;
        m_core.Server()->SetLimits(limits);
    }

    // A client from `source` that sends a clear-text password where the handshake belongs.
    void FailHandshake(const char *source)
    {
        LoopbackClient client(m_port, true, 0, source);
        client.Send(kPassword + "\r\n");
        // Closes the sending side after the clear text, so the server has nothing more to read.
        client.ShutdownWrite();
        ASSERT_TRUE(client.WaitClosed()) << source;
        // A failed handshake never gets as far as the password prompt.
        EXPECT_FALSE(client.Received().contains("Password:"));
    }

    qsizetype Failures(const QByteArray &source) const
    {
        const QByteArray prefix = "TLS handshake failed from " + source + ": ";
        return std::count_if(m_log.begin(), m_log.end(), [&](const QByteArray &line) { return line.startsWith(prefix); });
    }
};

TEST_F(TlsLimits, FailedHandshakesHoldTheAddressOffLikeWrongPasswords)
{
    for (int i = 0; i < 3; ++i)
        FailHandshake("127.0.0.2");
    ASSERT_TRUE(WaitLogged("Holding off 127.0.0.2 for 1 s after failed logins"));
    EXPECT_TRUE(WaitFor([&] { return Failures("127.0.0.2") == 3; }));
    LoopbackClient refused(m_port, true, 0, "127.0.0.2");
    EXPECT_TRUE(refused.WaitClosed());
    // The count stays at 3 because the held-off connection is closed before any handshake is
    // tried.
    EXPECT_EQ(Failures("127.0.0.2"), 3) << "a held-off address gets no handshake";

    for (int i = 0; i < 4; ++i)
        FailHandshake("127.0.0.1");
    EXPECT_TRUE(WaitFor([&] { return Failures("127.0.0.1") == 4; }));
    EXPECT_EQ(m_log.count("Holding off 127.0.0.1 for 1 s after failed logins"), 0) << "exempt";
    EXPECT_EQ(ClientCount(), 0) << "no failed handshake ever entered the client list";
}

TEST_F(TlsLimits, AHandshakeInProgressHoldsAPlaceAtThePromptUntilItsTimeOut)
{
    LoopbackClient silent(m_port, true, 0, "127.0.0.2");
    // With `silent` holding the address's place at the prompt, this second connection is closed
    // without a byte.
    LoopbackClient second(m_port, true, 0, "127.0.0.2");
    EXPECT_TRUE(second.WaitClosed());
    EXPECT_TRUE(second.Received().isEmpty());
    EXPECT_TRUE(WaitLogged("Too many connections at the password prompt from 127.0.0.2"));
    EXPECT_EQ(ClientCount(), 0) << "not in the client list before its handshake";

    // Waits up to 5000 ms for the 1 s handshake timeout to fire.
    ASSERT_TRUE(WaitLogged("TLS handshake failed from 127.0.0.2: no handshake within 1 s", 1, 5000));
    EXPECT_TRUE(silent.WaitClosed());
    EXPECT_TRUE(silent.Received().isEmpty());
    LoopbackClient third(m_port, true, 0, "127.0.0.2");
    // Still open after 300 ms means this connection was let in.
    EXPECT_FALSE(third.WaitClosed(300)) << "the place is free again";
}

} // namespace
