// The limits on what one client address may do, through real sockets from loopback
// addresses that are not the server's own (127.0.0.2, 127.0.0.3, ...), with small values
// so they are quick.
#include "net/address_prefix.h"
#include "core_fixture.h"
#include "login_steps.h"
#include "sessions/tcp_server.h"

#include <QElapsedTimer>

#include <algorithm>

#include <vector>

namespace {

class Limits : public CoreFixture
{
protected:
    // Sets the limits, with the exempt list their texts name.
    void SetLimits(ServerLimits limits)
    {
        m_core.Server()->SetLimits(limits);
    }

    // A client from `source` that answers `answer` at the prompt and is turned away.
    void FailLogin(const char *source, const QByteArray &answer = "wrong")
    {
        LoopbackClient client(m_port, true, 0, source);
        ASSERT_TRUE(client.WaitReceived(kWelcomeAndPrompt)) << source;
        client.Send(answer + "\r\n");
        ASSERT_TRUE(client.WaitClosed()) << source;
    }

    // Waits until a connection from `source` gets its prompt again, and answers it with
    // `answer` (a probe that left unanswered would count as a failed login itself). The
    // connection is gone, and off the list, on return.
    bool AnswerWhenServed(const char *source, const QByteArray &answer, int timeoutMs)
    {
        std::unique_ptr<LoopbackClient> served;
        const bool ok = WaitFor([&] {
            auto probe = std::make_unique<LoopbackClient>(m_port, true, 0, source);
            if (!probe->WaitReceived(kWelcomeAndPrompt, 200))
                return false;
            served = std::move(probe);
            return true;
        }, timeoutMs);
        if (!ok)
            return false;
        served->Send(answer + "\r\n");
        if (answer == kPassword)
            served->WaitReceived(kLoggedIn);
        else
            served->WaitClosed();
        served.reset();
        return WaitFor([&] { return ClientCount() == 0; });
    }

    // How many log entries hold `part`.
    qsizetype Logged(const QByteArray &part) const
    {
        return std::count_if(m_log.begin(), m_log.end(), [&](const QByteArray &line) { return line.contains(part); });
    }

    // A connection from `source` closed at once, having been sent nothing.
    static testing::AssertionResult RefusedAtOnce(quint16 port, const char *source)
    {
        LoopbackClient client(port, true, 0, source);
        if (!client.WaitClosed())
            return testing::AssertionFailure() << source << " was not closed";
        if (!client.Received().isEmpty())
            return testing::AssertionFailure() << source << " was sent " << client.Received().constData();
        return testing::AssertionSuccess();
    }
};

TEST_F(Limits, FailedLoginsHoldTheAddressOffDoublingUntilARightPassword)
{
    ServerLimits limits;
    limits.HoldOffSeconds = 1;
    limits.HoldOffMaxSeconds = 60;
    SetLimits(limits);

    FailLogin("127.0.0.2");
    FailLogin("127.0.0.2", "");
    EXPECT_EQ(m_log.count("Holding off 127.0.0.2 for 1 s after failed logins"), 0);
    QElapsedTimer heldSince;
    FailLogin("127.0.0.2");
    heldSince.start();
    ASSERT_TRUE(WaitLogged("Holding off 127.0.0.2 for 1 s after failed logins"));

    EXPECT_TRUE(RefusedAtOnce(m_port, "127.0.0.2"));
    EXPECT_TRUE(RefusedAtOnce(m_port, "127.0.0.2"));
    EXPECT_EQ(m_log.count("Holding off 127.0.0.2 for 1 s after failed logins"), 1) << "said once per hold-off";
    EXPECT_EQ(m_log.count("Client connecting: 127.0.0.2"), 3) << "a refused connection never enters the list";
    LogIn(m_port, "127.0.0.3");     // other addresses go on as ever
    ASSERT_TRUE(WaitFor([&] { return ClientCount() == 0; }));

    // Once it is over, the next failure doubles the hold-off.
    ASSERT_TRUE(AnswerWhenServed("127.0.0.2", "wrong", 5000));
    EXPECT_GE(heldSince.elapsed(), 900);
    ASSERT_TRUE(WaitLogged("Holding off 127.0.0.2 for 2 s after failed logins"));
    EXPECT_TRUE(RefusedAtOnce(m_port, "127.0.0.2"));

    // A right password clears the count: two further failures hold nothing off.
    ASSERT_TRUE(AnswerWhenServed("127.0.0.2", kPassword, 6000));
    FailLogin("127.0.0.2");
    FailLogin("127.0.0.2");
    LogIn(m_port, "127.0.0.2");
    EXPECT_EQ(Logged("Holding off"), 2);
}

TEST_F(Limits, PromptConnectionsAreBoundedPerAddressAndInAll)
{
    ServerLimits limits;
    limits.PromptTotal = 2;
    SetLimits(limits);

    LoopbackClient idle(m_port, true, 0, "127.0.0.2");
    ASSERT_TRUE(idle.WaitReceived(kWelcomeAndPrompt));
    EXPECT_TRUE(RefusedAtOnce(m_port, "127.0.0.2"));
    EXPECT_TRUE(RefusedAtOnce(m_port, "127.0.0.2"));
    EXPECT_EQ(m_log.count("Too many connections at the password prompt from 127.0.0.2"), 1)
        << "at most one line a minute per address";
    EXPECT_EQ(ClientCount(), 1);

    // One address can no longer take both places of the client limit: a right password
    // from another address still gets in while the first holds its prompt connection.
    auto user = LogIn(m_port, "127.0.0.3");
    EXPECT_FALSE(user->PeerClosed());

    LoopbackClient second(m_port, true, 0, "127.0.0.4");
    ASSERT_TRUE(second.WaitReceived(kWelcomeAndPrompt));
    EXPECT_TRUE(RefusedAtOnce(m_port, "127.0.0.5")) << "two at the prompt in all";
    EXPECT_TRUE(WaitLogged("Too many connections at the password prompt from 127.0.0.5"));

    // The server's own machine is exempt: as many prompts as it likes, and no hold-off.
    std::vector<std::unique_ptr<LoopbackClient>> local;
    for (int i = 0; i < 3; ++i) {
        local.push_back(Connect());
        EXPECT_TRUE(local.back()->WaitReceived(kWelcomeAndPrompt));
    }
    local.clear();
    for (int i = 0; i < 4; ++i)
        FailLogin("127.0.0.1");
    EXPECT_EQ(Logged("Holding off"), 0);
}

TEST_F(Limits, StrangersAtThePromptHoldNoPlaceOfTheTwo)
{
    ServerLimits limits;
    limits.Failures = 1000;         // the renewed prompts are never held off here
    SetLimits(limits);
    for (int round = 0; round < 3; ++round) {
        // Two strangers hold prompts open, renewing them each round, ahead of the owners.
        LoopbackClient first(m_port, true, 0, "127.0.0.2");
        LoopbackClient second(m_port, true, 0, "127.0.0.3");
        ASSERT_TRUE(first.WaitReceived(kWelcomeAndPrompt));
        ASSERT_TRUE(second.WaitReceived(kWelcomeAndPrompt));
        auto local = LogIn(m_port);
        auto remote = LogIn(m_port, "127.0.0.4");
        EXPECT_EQ(local->Received(), kLoggedIn) << "round " << round;
        EXPECT_EQ(remote->Received(), kLoggedIn) << "round " << round;
        // The two places are the owners' now: a third right password is busy.
        auto third = std::make_unique<LoopbackClient>(m_port, true, 0, "127.0.0.5");
        ASSERT_TRUE(third->WaitReceived(kWelcomeAndPrompt));
        third->Send(kPassword + "\r\n");
        EXPECT_TRUE(third->WaitReceived(kWelcomeAndPrompt
                                        + "Please wait! Another Client is using the Server.\r\n"));
        third.reset();
        local.reset();
        remote.reset();
        first.Reset();
        second.Reset();
        ASSERT_TRUE(WaitFor([&] { return ClientCount() == 0; }));
    }
}

TEST_F(Limits, APromptLeftUnansweredCountsAsAFailedLogin)
{
    ServerLimits limits;
    limits.Failures = 2;
    SetLimits(limits);
    for (const char *source : {"127.0.0.1", "127.0.0.2"}) {
        for (int i = 0; i < 2; ++i) {
            LoopbackClient quitter(m_port, true, 0, source);
            ASSERT_TRUE(quitter.WaitReceived(kWelcomeAndPrompt));
            if (i == 0)
                quitter.Reset();
            else
                quitter.ShutdownWrite();
            const QByteArray gone = "Client disconnected: " + QByteArray(source);
            ASSERT_TRUE(WaitFor([&] { return Logged(gone) == i + 1; }));
        }
    }
    ASSERT_TRUE(WaitLogged("Holding off 127.0.0.2 for 30 s after failed logins"));
    EXPECT_TRUE(RefusedAtOnce(m_port, "127.0.0.2"));
    EXPECT_EQ(Logged("Holding off"), 1) << "the server's own machine is spared";
    LogIn(m_port);
}

// A log watcher (fail2ban) needs a line per failed login from a stranger, but a flood of
// guesses must not flood the log: at most one a second per address.
TEST_F(Limits, FailedLoginsFromStrangersAreLoggedAtMostOnceASecond)
{
    ServerLimits limits;
    limits.Failures = 1000;
    SetLimits(limits);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 3; ++i) {
        FailLogin("127.0.0.2");
        FailLogin("127.0.0.1");
    }
    const qint64 logged = Logged("Login failed from 127.0.0.2");
    EXPECT_GE(logged, 1);
    EXPECT_LE(logged, clock.elapsed() / 1000 + 1);
    EXPECT_EQ(Logged("Login failed from 127.0.0.1"), 0) << "the server's own machine is exempt";
    EXPECT_TRUE(WaitFor([&] {
        FailLogin("127.0.0.2");
        return Logged("Login failed from 127.0.0.2") > logged;
    }, 3000)) << "a later failure is logged again";
    EXPECT_EQ(m_log.count("Login failed from 127.0.0.2"), Logged("Login failed from 127.0.0.2")) << "the line is exact";
}

TEST_F(Limits, AnExemptBlockIsSparedTheLimits)
{
    ServerLimits limits;
    limits.Exempt = ParsePrefixes({"127.0.0.0/30"});
    SetLimits(limits);
    for (int i = 0; i < 4; ++i)
        FailLogin("127.0.0.2");
    LoopbackClient first(m_port, true, 0, "127.0.0.3");
    LoopbackClient second(m_port, true, 0, "127.0.0.3");
    EXPECT_TRUE(first.WaitReceived(kWelcomeAndPrompt));
    EXPECT_TRUE(second.WaitReceived(kWelcomeAndPrompt));
    for (int i = 0; i < 3; ++i)
        FailLogin("127.0.0.4");
    EXPECT_TRUE(WaitLogged("Holding off 127.0.0.4 for 30 s after failed logins")) << "outside the block";
    EXPECT_EQ(Logged("Holding off"), 1);
}

TEST_F(Limits, ALineTooLongClosesItsConnectionAfterWhatIsQueued)
{
    // The bound holds the line as edited: 140,000 tabs are 1.1 MB of blanks.
    for (const QByteArray &flood : {QByteArray(1100 * 1000, 'x'), QByteArray(140 * 1000, '\t')}) {
        m_log.clear();
        auto talker = LogIn(m_port);
        auto other = LogIn(m_port);
        talker->Send("com?\r\n" + flood);
        ASSERT_TRUE(talker->WaitClosed(10000));
        EXPECT_FALSE(talker->WasReset());
        EXPECT_EQ(talker->Received(), kLoggedIn + "Current Port1\n\r") << "the reply queued before is delivered";
        EXPECT_TRUE(WaitLogged("Line too long from 127.0.0.1: connection closed"));
        other->Send("com?\r\n");
        EXPECT_TRUE(other->WaitReceived(kLoggedIn + "Current Port1\n\r"));
        other.reset();
        ASSERT_TRUE(WaitFor([&] { return ClientCount() == 0; }));
    }
}

TEST_F(Limits, AClientThatNeverReadsIsDroppedWithItsQueue)
{
    ServerLimits limits;
    limits.QueueMax = 65536;
    SetLimits(limits);
    auto other = LogIn(m_port);
    LoopbackClient silent(m_port, true, 4096);
    ASSERT_TRUE(silent.WaitReceived(kWelcomeAndPrompt));
    silent.Send(kPassword + "\r\n");
    const QByteArray helps = QByteArray("help\r\n").repeated(2000);
    ASSERT_TRUE(WaitFor([&] {
        if (!m_log.contains("Client 127.0.0.1 does not read: connection dropped"))
            silent.Send(helps);
        return m_log.contains("Client 127.0.0.1 does not read: connection dropped");
    }, 20000));
    EXPECT_EQ(m_log.count("Client 127.0.0.1 does not read: connection dropped"), 1);
    EXPECT_EQ(Logged("exception"), 0) << "no error for the texts the handler went on sending";
    other->Send("com?\r\n");
    EXPECT_TRUE(other->WaitReceived(kLoggedIn + "Current Port1\n\r"));
}

TEST_F(Limits, ATelnetPeerThatMakesTheServerAnswerMoreThanItReadsIsClosedAtThePrompt)
{
    m_core.Server()->SetProtocols(nullptr, true);
    LoopbackClient flood(m_port, true, 4096, "127.0.0.2");
    // IAC DO <option>, each asking for an answer, and nothing ever read.
    QByteArray requests;
    for (int i = 0; i < 30000; ++i)
        requests += QByteArray("\xff\xfd", 2) + char(40 + i % 200);
    ASSERT_TRUE(WaitFor([&] {
        if (!m_log.contains("Client 127.0.0.2 does not read: connection dropped"))
            flood.Send(requests);
        return m_log.contains("Client 127.0.0.2 does not read: connection dropped");
    }, 20000));
    EXPECT_TRUE(WaitLogged("Login failed from 127.0.0.2")) << "it counts as a failed login";
    EXPECT_TRUE(WaitFor([&] { return ClientCount() == 0; }));
}

// With a listen queue of 5, a burst of connects saw the kernel let some in that the queue
// then dropped: those clients waited for a prompt forever.
TEST_F(Limits, SixtyFourConcurrentConnectsAllGetTheirPrompt)
{
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 64; ++i)
        clients.push_back(std::make_unique<LoopbackClient>(m_port, false));
    EXPECT_TRUE(WaitFor([&] {
        return std::all_of(clients.begin(), clients.end(),
                           [](const auto &client) { return client->Received() == kWelcomeAndPrompt; });
    }, 10000));
}

} // namespace
