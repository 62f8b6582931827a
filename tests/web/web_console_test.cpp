// Signing in, its cookie and its origins, the live log, TLS and IPv6 of the web console.
#include "web_console_fixture.h"

namespace {

TEST_F(WebConsoleTest, EveryAnswerCarriesTheSecurityHeaders)
{
    // Six requests cover the page, its script, the session check, an unknown path, a refused
    // sign-in and a sign-out without a session, so the headers are checked on successes and
    // refusals alike.
    const Answer answers[] = {
        Request("GET", "/"), Request("GET", "/app.js"), Request("GET", "/session"),
        Request("GET", "/nothing"), SignIn("wrong"), Request("POST", "/signout"),
    };
    for (const Answer &a : answers) {
        // Request reads the status attribute, which is 0 when no HTTP answer came at all; each
        // answer must be a real one for its headers to count.
        EXPECT_NE(a.status, 0);
        EXPECT_TRUE(a.Header("Content-Security-Policy").startsWith("default-src 'self';")) << a.status;
        EXPECT_TRUE(a.Header("Content-Security-Policy").contains("frame-ancestors 'none'"));
        EXPECT_FALSE(a.Header("Content-Security-Policy").contains("unsafe-inline"));
        EXPECT_EQ(a.Header("X-Frame-Options"), "DENY");
        EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(a.Header("Referrer-Policy"), "no-referrer");
    }
    // answers[0] is the GET of "/" and answers[3] the GET of "/nothing"; the page must hold the
    // sign-in form without inline script, in line with a policy that has no unsafe-inline.
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_TRUE(answers[0].body.contains("<form id=\"signin\""));
    EXPECT_FALSE(answers[0].body.contains("<script>")) << "no inline script";
    EXPECT_EQ(answers[3].status, 404);
}

TEST_F(WebConsoleTest, TheRightPasswordGivesASessionCookieUntilSignOut)
{
    // This sign-in is read whole for its cookie attributes; SignedIn below signs in a second time
    // for a token to use.
    const Answer answer = SignIn(kPassword);
    ASSERT_EQ(answer.status, 204);
    const QByteArray cookie = answer.Header("Set-Cookie");
    EXPECT_TRUE(cookie.contains("; HttpOnly")) << cookie.constData();
    EXPECT_TRUE(cookie.contains("; SameSite=Strict"));
    // 43200 seconds is 12 hours.
    EXPECT_TRUE(cookie.contains("; Max-Age=43200"));
    EXPECT_TRUE(cookie.contains("; Path=/"));
    EXPECT_FALSE(cookie.contains("Secure")) << "clear text cannot keep a Secure cookie";

    const QByteArray token = SignedIn();
    // The forged cookie below has the same 64 characters, so it is refused for its value and not
    // for its form.
    EXPECT_EQ(token.size(), 64);
    EXPECT_EQ(Request("GET", "/session", {}, token).status, 200);
    EXPECT_EQ(Request("GET", "/session").status, 403) << "no cookie";
    EXPECT_EQ(Request("GET", "/session", {}, QByteArray(64, 'a')).status, 403) << "a forged cookie";

    // Both refused sign-outs carry a valid token but a foreign or missing Origin; the session
    // check after them shows neither ended the session.
    EXPECT_EQ(Request("POST", "/signout", {}, token, "http://evil.example").status, 403) << "another site";
    EXPECT_EQ(Request("POST", "/signout", {}, token, {}).status, 403) << "no origin";
    EXPECT_EQ(Request("GET", "/session", {}, token).status, 200);
    const Answer out = Request("POST", "/signout", {}, token);
    EXPECT_EQ(out.status, 204);
    // Max-Age=0 tells the browser to drop the cookie at once; the session check after it shows the
    // server dropped the token as well.
    EXPECT_TRUE(out.Header("Set-Cookie").contains("Max-Age=0"));
    EXPECT_EQ(Request("GET", "/session", {}, token).status, 403);
}

TEST_F(WebConsoleTest, APasswordChangeEndsEverySession)
{
    // The token is taken before the change, so the first check shows an existing session ended and
    // not only that new sign-ins need the new password.
    const QByteArray token = SignedIn();
    SetupValues values = m_core.CurrentSetupValues();
    values.Password = "changed";
    m_core.ApplySetup(values);
    EXPECT_EQ(Request("GET", "/session", {}, token).status, 403);
    // One wrong password, below the limit of 2 set in SetUp, so the sign-in after it is still
    // heard.
    EXPECT_EQ(SignIn(kPassword).status, 403);
    EXPECT_EQ(SignIn("changed").status, 204);
}

TEST_F(WebConsoleTest, WrongWebPasswordsCountTowardTheTcpHoldOff)
{
    // If this refusal counted as a failure, "wrong" would already reach the limit of 2 and "wrong
    // again" would get 429 instead of the 403 checked below.
    EXPECT_EQ(Request("POST", "/signin", "password=" + kPassword, {}, "http://evil.example").status, 403)
        << "a sign-in from another site";
    EXPECT_EQ(SignIn("wrong").status, 403);
    EXPECT_TRUE(WaitLogged("Login failed from 127.0.0.1"));
    EXPECT_EQ(SignIn("wrong again").status, 403);
    // Two wrong passwords reach the limit of 2 from SetUp, where Exempt was emptied so loopback is
    // not spared.
    ASSERT_TRUE(WaitLogged("Holding off 127.0.0.1 for 30 s after failed logins"));

    EXPECT_EQ(SignIn(kPassword).status, 429) << "held off: not even the right password is heard";
    // The same hold-off covers the core's TCP port m_port: that connection is closed without a
    // byte sent.
    LoopbackClient tcp(m_port);
    EXPECT_TRUE(tcp.WaitClosed()) << "the TCP listener holds the address off too";
    EXPECT_TRUE(tcp.Received().isEmpty());
}

TEST_F(WebConsoleTest, ASignedInWebSocketGetsTheRecentLogThenEachNewEntry)
{
    // Logged before any page connects, so it can only arrive in the recent log a page is sent when
    // it connects.
    m_core.AppendLog("before");
    const QByteArray token = SignedIn();

    // Each refused socket ends during its handshake; OpenSocket returns once a socket is either
    // connected or ended.
    EXPECT_TRUE(OpenSocket(token, "http://evil.example")->ended) << "another site's page";
    EXPECT_TRUE(OpenSocket({}, m_origin)->ended) << "no session";
    EXPECT_TRUE(OpenSocket(QByteArray(64, '0'), m_origin)->ended) << "a forged session";

    const auto socket = OpenSocket(token, m_origin);
    ASSERT_FALSE(socket->ended);
    ASSERT_TRUE(WaitFor([&] { return socket->frames.contains(LogFrame("before")); }));

    // The timer starts in the slot below when the core logs the line and is read once its frame
    // reaches the page, so the check bounds that delay to 100 ms.
    QElapsedTimer sinceLogged;
    const QString connecting = LogFrame("Client connecting: 127.0.0.1");
    QObject::connect(&m_core, &ServerCore::LogAppended, [&](const QByteArray &text) {
        if (text == "Client connecting: 127.0.0.1")
            sinceLogged.start();
    });
    LoopbackClient tcp(m_port);
    ASSERT_TRUE(WaitFor([&] { return socket->frames.contains(connecting); }));
    EXPECT_LT(sinceLogged.elapsed(), 100);

    // Signing out ends the WebSocket too.
    EXPECT_EQ(Request("POST", "/signout", {}, token).status, 204);
    EXPECT_TRUE(WaitFor([&] { return socket->ended; }));
}

TEST_F(WebConsoleTest, APageThatStopsReadingHoldsUpNoOtherPage)
{
    const QByteArray token = SignedIn();
    LoopbackClient stuck(m_console->Port(), true, 4096);
    // The handshake is written by hand on a raw client so the page can go on reading nothing after
    // the 101.
    stuck.Send("GET /ws HTTP/1.1\r\nHost: " + m_host + "\r\nOrigin: " + m_origin
               + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: "
               + kSessionCookie + '=' + token + "\r\n\r\n");
    ASSERT_TRUE(WaitFor([&] { return stuck.Received().startsWith("HTTP/1.1 101"); }));
    const auto reading = OpenSocket(token, m_origin);
    ASSERT_FALSE(reading->ended);

    // More than the stuck page's socket buffers hold, on both sides; it reads none of it.
    const QByteArray filler(4000, 'x');
    // 3000 entries of 4000 bytes make about 12 MB.
    for (int i = 0; i < 3000; ++i)
        m_core.AppendLog(filler);
    m_core.AppendLog("after the flood");
    EXPECT_TRUE(WaitFor([&] { return reading->frames.contains(LogFrame("after the flood")); }, 5000))
        << "the reading page is not kept waiting behind the stuck one";

    // Nor does the stop wait for the stuck page's write to time out (10 s).
    QElapsedTimer stopping;
    stopping.start();
    // Destroying the console stops it while the stuck page still has unread frames pending.
    m_console.reset();
    EXPECT_LT(stopping.elapsed(), 5000);
}

// A page's frames are small: one that announces a gigabyte is refused before any of it is
// held, with the close code 1009 (message too big).
TEST_F(WebConsoleTest, AFrameLargerThan64KiBClosesItsPage)
{
    const QByteArray token = SignedIn();
    LoopbackClient page(m_console->Port());
    page.Send("GET /ws HTTP/1.1\r\nHost: " + m_host + "\r\nOrigin: " + m_origin
              + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: "
              + kSessionCookie + '=' + token + "\r\n\r\n");
    ASSERT_TRUE(WaitFor([&] { return page.Received().contains("\r\n\r\n"); }));
    ASSERT_TRUE(page.Received().startsWith("HTTP/1.1 101"));
    // The offset where the handshake answer ends, so the close frame is looked for only in what
    // the server sent after it.
    const qsizetype upgraded = page.Received().size();
    // A masked text frame of 1 GiB, 64-bit length, and the first megabyte of it.
    page.Send(QByteArray("\x81\xff\x00\x00\x00\x00\x40\x00\x00\x00" "abcd", 14) + QByteArray(1048576, 'x'));
    // The server must close on the announced length, long before a gigabyte could arrive; only one
    // megabyte is ever sent.
    ASSERT_TRUE(page.WaitClosed());
    // On failure the first 200 hex digits, that is 100 bytes, of what followed the handshake are
    // printed.
    EXPECT_TRUE(page.Received().mid(upgraded).contains(QByteArray("\x88\x02\x03\xf1", 4)))
        << page.Received().mid(upgraded).toHex().left(200).constData();
}

// A page of another site whose name was pointed at this machine (DNS rebinding) sends its
// own name as the Host and as the Origin: it reaches nothing, not even the sign-in.
TEST_F(WebConsoleTest, ARequestForAnotherHostNameIsRefused)
{
    const QByteArray token = SignedIn();
    // Each raw request goes on a connection of its own, which the console must close after its
    // answer.
    const auto raw = [&](const QByteArray &request) {
        LoopbackClient client(m_console->Port());
        client.Send(request);
        EXPECT_TRUE(client.WaitClosed());
        return client.Received();
    };
    // The foreign name keeps the console's own port, so only the host name differs from m_host.
    const QByteArray foreign = "evil.example:" + QByteArray::number(m_console->Port());
    // Content-Length is 9 for "password=" plus the password's length, so the body is whole and the
    // refusal cannot come from a short body.
    const QByteArray signIn = "POST /signin HTTP/1.1\r\nHost: " + foreign + "\r\nOrigin: http://" + foreign
                            + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                            + QByteArray::number(9 + kPassword.size()) + "\r\n\r\npassword=" + kPassword;
    EXPECT_TRUE(raw(signIn).startsWith("HTTP/1.1 403 ")) << "the right password, from a rebound name";
    EXPECT_TRUE(raw("GET /status HTTP/1.1\r\nHost: " + foreign + "\r\nCookie: " + kSessionCookie + '=' + token
                    + "\r\n\r\n").startsWith("HTTP/1.1 403 "));
    // A plain "localhost" Host is served, so the refusals above come from the foreign name and not
    // from raw requests as such.
    EXPECT_TRUE(raw("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n").startsWith("HTTP/1.1 200 "));

    LoopbackClient socket(m_console->Port());
    socket.Send("GET /ws HTTP/1.1\r\nHost: " + foreign + "\r\nOrigin: http://" + foreign
                + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: "
                + kSessionCookie + '=' + token + "\r\n\r\n");
    EXPECT_TRUE(socket.WaitClosed());
    EXPECT_FALSE(socket.Received().startsWith("HTTP/1.1 101"));
}

TEST_F(WebConsoleTest, ABodyLongerThanItsLimitIsRefusedBeforeItIsRead)
{
    LoopbackClient client(m_console->Port());
    // Content-Length 100000 is announced but only "password=" follows; the 413 must come without
    // waiting for the rest.
    client.Send("POST /signin HTTP/1.1\r\nHost: " + m_host + "\r\nOrigin: " + m_origin
                + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\npassword=");
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(client.Received().startsWith("HTTP/1.1 413 ")) << client.Received().constData();
}

TEST_F(WebConsoleTest, NoMorePagesThanTheLimitAreOpen)
{
    const QByteArray token = SignedIn();
    std::vector<std::unique_ptr<Socket>> open;
    // PageSockets::kMax pages all connect; the one after them is refused.
    for (int i = 0; i < PageSockets::kMax; ++i) {
        open.push_back(OpenSocket(token, m_origin));
        ASSERT_FALSE(open.back()->ended) << i;
    }
    EXPECT_TRUE(OpenSocket(token, m_origin)->ended);
    // Dropping the last Socket closes its WebSocket; WaitFor retries because the server may not
    // have seen that close yet, each failed try opening and dropping one more socket.
    open.pop_back();
    EXPECT_TRUE(WaitFor([&] { return !OpenSocket(token, m_origin)->ended; })) << "a place freed is taken again";
}

// With [NETWORK]'s certificate set, the console speaks HTTPS with it, and its cookie is
// kept to HTTPS.
class WebConsoleOverTls : public WebConsoleTest
{
protected:
    // TLS with the test server certificate, asking clients for none.
    void Configure() override { UseTls(false); }
};

TEST_F(WebConsoleOverTls, SignsInAndFollowsTheLogOverHttpsWithASecureCookie)
{
    const Answer page = Request("GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.contains("<form id=\"signin\""));
    const Answer signIn = SignIn(kPassword);
    ASSERT_EQ(signIn.status, 204);
    // Over HTTPS the cookie carries Secure, where the clear-text fixture's cookie has none.
    EXPECT_TRUE(signIn.Header("Set-Cookie").contains("; Secure")) << signIn.Header("Set-Cookie").constData();
    const QByteArray token = SignedIn();
    EXPECT_EQ(Request("GET", "/session", {}, token).status, 200);
    // Same host and port but the "http" scheme, which makes another origin than m_origin.
    EXPECT_EQ(Request("POST", "/signout", {}, token, "http://" + m_host).status, 403)
        << "the clear-text page is another origin";

    m_core.AppendLog("over tls");
    const auto socket = OpenSocket(token, m_origin);
    ASSERT_FALSE(socket->ended);
    EXPECT_TRUE(WaitFor([&] { return socket->frames.contains(LogFrame("over tls")); }));

    // Request builds its URL from m_origin, so this sends clear text to the TLS port; no HTTP
    // answer comes, hence status 0.
    m_origin = "http://" + m_host;
    EXPECT_EQ(Request("GET", "/").status, 0) << "no clear text on the TLS port";
}

// The page's writer thread and the connection's reading thread share one TLS connection:
// frames going out while pings come in and are answered must all arrive intact.
TEST_F(WebConsoleOverTls, FramesGoOutWhilePingsComeIn)
{
    const auto socket = OpenSocket(SignedIn(), m_origin);
    ASSERT_FALSE(socket->ended);
    int pongs = 0;
    QObject::connect(&socket->socket, &QWebSocket::pong, [&pongs] { ++pongs; });
    // With a ping every 10th entry, 3000 entries send 300 pings, the pong count awaited at the
    // end.
    constexpr int kEntries = 3000;
    for (int i = 0; i < kEntries; ++i) {
        m_core.AppendLog("entry " + QByteArray::number(i) + ' ' + QByteArray(200, 'x'));
        if (i % 10 == 0) {
            socket->socket.ping();
            // Letting events run sends the ping and reads incoming frames and pongs while the loop
            // goes on logging.
            QCoreApplication::processEvents();
        }
    }
    // A writer that falls behind by more than the feed keeps skips the oldest; the last
    // entry always comes.
    const QString last = LogFrame("entry " + QByteArray::number(kEntries - 1) + ' ' + QByteArray(200, 'x'));
    // Up to 20 s; ending early also stops the wait, which the check after it counts as a failure.
    EXPECT_TRUE(WaitFor([&] { return socket->ended || (!socket->frames.isEmpty() && socket->frames.last() == last); },
                        20000));
    EXPECT_FALSE(socket->ended);
    EXPECT_TRUE(WaitFor([&] { return pongs == kEntries / 10; }));
}

// With [NETWORK] TLS_CLIENT_CA set, a browser shows a certificate from that authority.
class WebConsoleAskingCertificates : public WebConsoleTest
{
protected:
    // Also sets ca.pem as the client authority, so the TLS handshake asks the client for a
    // certificate.
    void Configure() override { UseTls(true); }
};

TEST_F(WebConsoleAskingCertificates, ServesOnlyAClientWithACertificateOfTheAuthority)
{
    // Status 0: the TLS handshake fails, so no HTTP answer comes.
    EXPECT_EQ(Request("GET", "/").status, 0) << "no certificate";
    // PresentCertificate changes m_tls, which every later Request uses.
    PresentCertificate("stranger");
    EXPECT_EQ(Request("GET", "/").status, 0) << "a certificate of another authority";
    PresentCertificate("client");
    EXPECT_EQ(Request("GET", "/").status, 200);
    EXPECT_EQ(SignIn(kPassword).status, 204);
}

// [WEB] BIND may name an IPv6 address.
class WebConsoleOnIpv6 : public WebConsoleTest
{
protected:
    // SetUp brackets this address in m_host, giving "[::1]:" and the port.
    void Configure() override { m_core.Settings().Web.Bind = "::1"; }
};

TEST_F(WebConsoleOnIpv6, ServesTheLoopbackAddress)
{
    const Answer page = Request("GET", "/");
    EXPECT_EQ(page.status, 200) << m_origin.constData();
    const QByteArray token = SignedIn();
    EXPECT_EQ(Request("GET", "/session", {}, token).status, 200);
    const auto socket = OpenSocket(token, m_origin);
    EXPECT_FALSE(socket->ended);
}

} // namespace
