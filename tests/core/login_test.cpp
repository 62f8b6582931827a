/*
 * Drives the login exchange end to end, through loopback clients, against a CoreFixture server. It
 * covers the exact bytes sent for each answer, the login wait and its cap, the two-client limit,
 * line editing after login, closing behaviour, listener restarts and a thousand idle prompts. Each
 * test checks both what the client received and the lines the core logged, so a change in the
 * wording of either fails it. The parametrised cases come from ExchangeCase rows, each naming its
 * welcome, password, input and full expected reply.
 */
#include "case_name.h"
#include "core_fixture.h"
#include "errno_text.h"
#include "process_figures.h"
#include "net/socket_exception.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>

#include <sys/resource.h>

#include <algorithm>

namespace {

// An empty subclass, so the login tests share CoreFixture's server and log.
class Login : public CoreFixture {};

struct ExchangeCase {
    const char *name;
    QByteArray welcome;
    QByteArray password;
    QByteArray sent;
    QByteArray expected;            // every byte the client receives
    // Admitted cases wait for the reply and expect the connection to stay open. Refused cases
    // expect a normal close after exactly the expected bytes.
    bool admitted;
};

// Lets GoogleTest print a failing case by its name rather than by its raw bytes.
void PrintTo(const ExchangeCase &c, std::ostream *out) { *out << c.name; }

class LoginExchange : public CoreFixture, public testing::WithParamInterface<ExchangeCase> {};

TEST_P(LoginExchange, SendsExactlyTheseBytes)
{
    const ExchangeCase &c = GetParam();
    // These settings change after SetUp has started the server, and the next connection is still
    // expected to see them.
    m_core.Settings().Welcome = c.welcome;
    m_core.Settings().Password = c.password;
    auto client = Connect();
    client->Send(c.sent);
    if (c.admitted) {
        EXPECT_TRUE(client->WaitReceived(c.expected)) << c.name << ": " << client->Received().constData();
        EXPECT_FALSE(client->PeerClosed()) << c.name;
        // value(0) yields an empty array instead of failing when nothing has been logged yet.
        EXPECT_EQ(m_log.value(0), "Client connecting: 127.0.0.1");
    } else {
        ASSERT_TRUE(client->WaitClosed()) << c.name;
        EXPECT_EQ(client->Received(), c.expected) << c.name;
        EXPECT_FALSE(client->WasReset()) << c.name << ": the last text arrives before a normal close";
        ASSERT_TRUE(WaitLogged(Disconnected())) << c.name;
        // For a refused client the whole log is its connect and disconnect lines; a wrong password
        // adds nothing else.
        EXPECT_EQ(m_log, (QList<QByteArray>{"Client connecting: 127.0.0.1", Disconnected()}));
    }
}

// The prompt is the welcome, then LF CR, then Password:, so an empty welcome starts the reply with
// LF CR. The answer is trimmed of surrounding blanks but compared case-sensitively, and a
// backspace in it is kept as a byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginExchange,
    testing::Values(
        ExchangeCase{"right", "HA V0.9", "secret", "secret\r\n", "HA V0.9\n\rPassword:connected!\r\n", true},
        ExchangeCase{"wrong", "HA V0.9", "secret", "nope\r\n", "HA V0.9\n\rPassword:Login incorrect", false},
        ExchangeCase{"other letter case", "HA V0.9", "secret", "SECRET\r\n",
                     "HA V0.9\n\rPassword:Login incorrect", false},
        ExchangeCase{"blanks around", "HA V0.9", "secret", "  secret \t\r\n",
                     "HA V0.9\n\rPassword:connected!\r\n", true},
        ExchangeCase{"empty welcome", "", "secret", "secret\r\n", "\n\rPassword:connected!\r\n", true},
        ExchangeCase{"backspace not applied", "W", "secret", "secrex\bt\r\n", "W\n\rPassword:Login incorrect",
                     false},
        ExchangeCase{"empty password setting, empty line", "W", "", "\r\n", "W\n\rPassword:connected!\r\n",
                     true},
        ExchangeCase{"password and command in one piece", "W", "secret", "secret\r\ncom?\r\n",
                     "W\n\rPassword:connected!\r\nCurrent Port1\n\r", true},
        ExchangeCase{"input after a wrong answer is dropped", "W", "secret", "x\r\nhelp\r\n",
                     "W\n\rPassword:Login incorrect", false}),
    CaseName());

// Waits out the real 30-second login time-out: labelled slow in CTest.
class LoginSlow : public CoreFixture {};

TEST_F(LoginSlow, TheAnswerIsWhatWasTypedWhenTheRealWaitEnds)
{
    auto typed = Connect();
    // There is no line end, so the answer is only taken when the 30-second wait runs out.
    typed->Send(kPassword);
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(typed->WaitReceived(kLoggedIn, 40000));
    // The bound is 29 s rather than 30 so timer slack is allowed, while the real wait is still
    // told apart from a short one.
    EXPECT_GE(clock.elapsed(), 29000);
}

TEST_F(Login, TheAnswerIsWhatWasTypedWhenTheWaitEnds)
{
    // Shortens the wait to 200 ms. Text typed without a line end is then accepted, nothing typed
    // is refused, and nothing typed passes once the password setting is empty.
    m_core.SetLoginTimeoutMs(200);
    auto typed = Connect();
    typed->Send(kPassword);
    EXPECT_TRUE(typed->WaitReceived(kLoggedIn));

    auto silent = Connect();
    ASSERT_TRUE(silent->WaitClosed());
    EXPECT_EQ(silent->Received(), kWelcomeAndPrompt + "Login incorrect");

    m_core.Settings().Password = "";
    auto silentOpen = Connect();
    EXPECT_TRUE(silentOpen->WaitReceived(kLoggedIn));
}

TEST_F(Login, PendingInputBeforeLoginIsCapped)
{
    auto client = Connect();
    // Sends 9000 bytes with no line end. The close comes from the cap on input pending before
    // login, not from the wait, and the reply is the same refusal.
    client->Send(QByteArray(9000, 'x'));
    ASSERT_TRUE(client->WaitClosed()) << "the cap ends the wait long before its 30 seconds";
    EXPECT_EQ(client->Received(), kWelcomeAndPrompt + "Login incorrect");
    EXPECT_TRUE(WaitLogged(Disconnected()));
}

TEST_F(Login, DisconnectDuringTheWaitEndsTheLoginQuietly)
{
    auto client = Connect();
    ASSERT_TRUE(client->WaitReceived(kWelcomeAndPrompt));
    // A reset right after the prompt: the log holds only connect and disconnect, with no refusal
    // text, and the session leaves the list.
    client->Reset();
    ASSERT_TRUE(WaitLogged(Disconnected()));
    EXPECT_EQ(m_log, (QList<QByteArray>{"Client connecting: 127.0.0.1", Disconnected()}));
    EXPECT_EQ(ClientCount(), 0);
}

TEST_F(Login, AThirdClientIsRefusedAfterItsLogin)
{
    // The busy text follows the prompt, so a third client learns of it only after giving the right
    // password.
    const QByteArray busy = kWelcomeAndPrompt
        + "Please wait! Another Client is using the Server.\r\n";
    {
        // Two at the prompt count as much as two logged in.
        auto first = Connect();
        auto second = Connect();
        ASSERT_TRUE(second->WaitReceived(kWelcomeAndPrompt));
        auto third = Connect();
        third->Send(kPassword + "\r\n");
        ASSERT_TRUE(third->WaitClosed());
        EXPECT_EQ(third->Received(), busy);
        EXPECT_FALSE(third->WasReset());
        EXPECT_TRUE(WaitLogged(Disconnected()));
    }
    ASSERT_TRUE(WaitFor([&] { return ClientCount() == 0; }));
    m_log.clear();

    auto first = LogIn(m_port);
    auto second = LogIn(m_port);
    auto third = Connect();
    third->Send(kPassword + "\r\n");
    ASSERT_TRUE(third->WaitClosed());
    EXPECT_EQ(third->Received(), busy);
    ASSERT_TRUE(WaitLogged(Disconnected()));
    // All three connections were logged as connecting; the third was refused only after its login.
    EXPECT_EQ(m_log.count("Client connecting: 127.0.0.1"), 3);

    // Sending exit frees a place: a fourth client then logs in, and the second, logged in all
    // along, is still answered.
    first->Send("exit\r\n");
    ASSERT_TRUE(first->WaitClosed());
    // Two disconnect lines are expected: one for the refused third client and one for the first,
    // which exited.
    ASSERT_TRUE(WaitLogged(Disconnected(), 2));
    auto fourth = LogIn(m_port);
    fourth->Send("com?\r\n");
    EXPECT_TRUE(fourth->WaitReceived(kLoggedIn + "Current Port1\n\r"));
    second->Send("com?\r\n");
    EXPECT_TRUE(second->WaitReceived(kLoggedIn + "Current Port1\n\r"));
}

TEST_F(Login, LinesAfterLoginAreEditedAndCutAtCrLf)
{
    auto client = LogIn(m_port);
    // Edits traced through: "ab BS c" gives "ac"; a tab becomes eight blanks; BS at the start of a
    // line removes nothing and DEL is kept, giving "DEL z"; "abc LF" is no line end, so it joins
    // "com?" into one line.
    client->Send("ab\bc\r\n");
    client->Send("\tx\r\n");
    client->Send("\b\x7fz\r\n");
    client->Send("abc\n");
    client->Send("com?\r\n");
    ASSERT_TRUE(WaitLogged("Received : 'abc\ncom?'"));
    EXPECT_EQ(m_log.mid(1), (QList<QByteArray>{"Received : 'ac'", "Received : '        x'",
                                               "Received : '\x7fz'", "Received : 'abc\ncom?'"}));
    EXPECT_EQ(client->Received(), kLoggedIn)
        << "an LF alone ended no line, so com? was no command";
}

TEST_F(Login, ALastLineWithoutLineEndIsHandledWhenTheClientClosesItsSide)
{
    auto client = LogIn(m_port);
    client->Send("he");
    // The line "help" is split across two sends and joined. "com?" has no line end and is handled
    // only when the client shuts down its sending side.
    client->Send("lp\r\ncom?");
    client->ShutdownWrite();
    ASSERT_TRUE(client->WaitClosed());
    EXPECT_FALSE(client->WasReset());
    // The help text ends with its exit entry; the com? reply then arrives before the server
    // closes.
    EXPECT_TRUE(client->Received().endsWith("exit - disconnect\n\rCurrent Port1\n\r"));
    ASSERT_TRUE(WaitLogged(Disconnected()));
    EXPECT_EQ(m_log.mid(1), (QList<QByteArray>{"Received : 'help'", "Received : 'com?'", Disconnected()}));
}

TEST_F(Login, ExitAfterLinesOfTheSamePieceClosesOnceTheyAreDone)
{
    auto client = LogIn(m_port);
    // exit comes first in the piece, yet help is still answered before the normal close.
    client->Send("exit\r\nhelp\r\n");
    ASSERT_TRUE(client->WaitClosed());
    EXPECT_FALSE(client->WasReset());
    EXPECT_EQ(client->Received(),
              kLoggedIn + "Help\n\rcom? - get current port\n\rclose - close port\n\r"
                          "com1 - open comm1\n\rcom2 - open comm2\n\rexit - disconnect\n\r");
    ASSERT_TRUE(WaitLogged(Disconnected()));
}

TEST_F(Login, AReplyOnAConnectionResetMeanwhileIsAClientException)
{
    auto client = LogIn(m_port);
    client->Send("help\r\n");
    // The reset comes before the reply goes out, so the server's send fails and the failure is
    // logged as a client exception.
    client->Reset();
    ASSERT_TRUE(WaitLogged(Disconnected()));
    EXPECT_TRUE(m_log.contains("Received : 'help'"));
    const auto exception = std::find_if(m_log.cbegin(), m_log.cend(), [](const QByteArray &line) {
        return line.startsWith("Client exception occured: ");
    });
    ASSERT_NE(exception, m_log.cend()) << m_log.join('|').constData();
    EXPECT_TRUE(IsErrnoText(exception->toStdString(),
                            "Client exception occured: ESocketException: send: error #107: "));
}

TEST_F(Login, PortInUseAtStartAndRestartKeepingClients)
{
    // A second core on the same port: StartServer throws from bind, logs nothing and is left not
    // listening.
    ServerCore other;
    QList<QByteArray> otherLog;
    QObject::connect(&other, &ServerCore::LogAppended, [&](const QByteArray &t) { otherLog.append(t); });
    other.SetListenAddress("127.0.0.1");
    other.Settings().Port = QByteArray::number(m_port);
    try {
        other.StartServer();
        FAIL() << "the port is taken";
    } catch (const ESocketException &error) {
        EXPECT_TRUE(IsErrnoText(error.what(), "bind: error #98: "));
    }
    EXPECT_TRUE(otherLog.isEmpty()) << "no \"Waiting for client...\"";
    EXPECT_FALSE(other.Server()->IsListening());

    // An empty port text also makes StartServer throw.
    other.Settings().Port = "";
    EXPECT_THROW(other.StartServer(), ESocketException);

    auto first = LogIn(m_port);
    auto second = LogIn(m_port);
    const quint16 oldPort = m_port;
    // Blanks around the port text are trimmed, and 0 lets the system pick a new port. Both
    // logged-in clients keep working through the restart, while the old port refuses connections.
    m_core.RestartListener(" 0 ");
    EXPECT_EQ(m_core.Server()->PortText(), "0");
    m_port = m_core.Server()->LocalPort();
    ASSERT_NE(m_port, oldPort);
    for (auto *client : {first.get(), second.get()}) {
        client->Send("com?\r\n");
        EXPECT_TRUE(client->WaitReceived(kLoggedIn + "Current Port1\n\r"));
    }
    EXPECT_FALSE(LoopbackClient(oldPort).IsConnected());
    EXPECT_EQ(m_log.count("Waiting for client..."), 0) << "a restart logs nothing";
}

TEST_F(Login, AThousandClientsAtThePromptDoNotStopTheServer)
{
    constexpr int kHeld = 1000;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Each held connection takes two descriptors in this process, the client end and the server
    // end, plus a margin of 100: 2100 in all.
    if (limit.rlim_max < 2 * kHeld + 100)
        GTEST_SKIP() << "needs " << 2 * kHeld + 100 << " descriptors";
    // Raises the soft limit to the hard one for the rest of the process.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    auto active = LogIn(m_port);
    const qint64 before = ResidentKiB();
    QElapsedTimer clock;
    clock.start();
    // Connect in small batches, the listen queue being 5, and let the server take each batch.
    std::vector<std::unique_ptr<LoopbackClient>> held;
    QDeadlineTimer deadline(20000);
    while (int(held.size()) < kHeld && !deadline.hasExpired()) {
        for (int i = 0; i < 4 && int(held.size()) < kHeld; ++i)
            held.push_back(std::make_unique<LoopbackClient>(m_port, false));
        // Waits until the server lists every held client plus the logged-in one before starting
        // the next batch.
        while (ClientCount() < int(held.size()) + 1 && !deadline.hasExpired())
            QCoreApplication::processEvents();
    }
    ASSERT_EQ(ClientCount(), kHeld + 1);
    const qint64 acceptMs = clock.elapsed();
    const qint64 during = ResidentKiB();

    // The logged-in client must still be answered while a thousand prompts are open.
    active->Send("com?\r\n");
    EXPECT_TRUE(active->WaitReceived(kLoggedIn + "Current Port1\n\r"));

    held.clear();
    ASSERT_TRUE(WaitFor([&] { return ClientCount() == 1; }, 20000));
    // Each closed prompt connection logs one disconnect line, so exactly a thousand are expected.
    EXPECT_EQ(m_log.count(Disconnected()), kHeld);
    const qint64 after = ResidentKiB();
    // Growth per client in bytes is (during - before) KiB times 1024, divided by 1000; for
    // example, 2000 KiB of growth gives 2048 B each.
    std::printf("1000 held at the prompt: accepted in %lld ms; resident %lld KiB before, %lld KiB "
                "with them (%lld B each), %lld KiB after\n",
                acceptMs, before, during, (during - before) * 1024 / kHeld, after);
    // Stores the accept time as accept_ms in the test's result output.
    RecordProperty("accept_ms", int(acceptMs));
}

} // namespace
