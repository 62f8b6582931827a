// The web console on a loopback port, beside a server core on another, driven as a browser
// would drive it: Qt's HTTP and WebSocket clients with the Origin and Cookie headers set by
// hand, so each check can leave one out or forge it.
#include "core_fixture.h"
#include "net/tls_context.h"
#include "test_pki.h"
#include "login_steps.h"
#include "web/http_rules.h"
#include "web/web_console.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

#include <memory>

namespace {

struct Answer {
    int status = 0;
    QList<QNetworkReply::RawHeaderPair> headers;
    QByteArray body;

    QByteArray Header(const QByteArray &name) const
    {
        for (const auto &[key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
};

// A port free on loopback a moment ago.
quint16 FreePort()
{
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    return probe.serverPort();
}

class WebConsoleTest : public CoreFixture
{
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        // Loopback is exempt by default; here it stands for a stranger's address.
        ServerLimits limits;
        limits.Failures = 2;
        limits.Exempt.clear();
        m_core.Server()->SetLimits(limits);
        m_core.Settings().Web.Port = FreePort();
        m_core.Settings().Web.Bind = "127.0.0.1";
        Configure();
        m_console = std::make_unique<WebConsole>(&m_core);
        const QByteArray &bind = m_core.Settings().Web.Bind;
        m_host = (bind.contains(':') ? '[' + bind + ']' : bind) + ':' + QByteArray::number(m_console->Port());
        m_origin = (m_console->Tls() ? "https://" : "http://") + m_host;
    }

    // The settings a fixture of its own changes before the console starts.
    virtual void Configure() {}

    // [NETWORK]'s TLS with the test certificates; `clientCa` asks clients for theirs.
    void UseTls(bool clientCa)
    {
        const TestPki &pki = TestPki::Shared();
        ASSERT_TRUE(pki.IsValid());
        ServerNetwork &network = m_core.Settings().Network;
        network.TlsCert = pki.Path("server.pem");
        network.TlsKey = pki.Path("server.key");
        network.TlsClientCa = clientCa ? pki.Path("ca.pem") : QString();
        network.Tls = TlsContext::Load(network.TlsCert, network.TlsKey, network.TlsClientCa);
        m_tls = QSslConfiguration::defaultConfiguration();
        m_tls.setCaCertificates(QSslCertificate::fromPath(pki.Path("ca.pem")));
    }

    // The client certificate `name` (.pem and .key of the test certificates) for what follows.
    void PresentCertificate(const char *name)
    {
        const TestPki &pki = TestPki::Shared();
        QFile key(pki.Path((QByteArray(name) + ".key").constData()));
        ASSERT_TRUE(key.open(QIODevice::ReadOnly));
        m_tls.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
        ASSERT_FALSE(m_tls.privateKey().isNull());
        const auto chain = QSslCertificate::fromPath(pki.Path((QByteArray(name) + ".pem").constData()));
        ASSERT_EQ(chain.size(), 1);
        m_tls.setLocalCertificate(chain.front());
    }

    // One request, on a manager of its own so no cookie is kept between requests.
    Answer Request(const QByteArray &method, const QByteArray &path, const QByteArray &body = {},
                   const QByteArray &cookie = {}, const QByteArray &origin = "(page)")
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(QString::fromLatin1(m_origin + path)));
        if (m_console->Tls())
            request.setSslConfiguration(m_tls);
        if (!cookie.isEmpty())
            request.setRawHeader("Cookie", QByteArray(kSessionCookie) + '=' + cookie);
        if (!origin.isEmpty())
            request.setRawHeader("Origin", origin == "(page)" ? m_origin : origin);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, method, body));
        EXPECT_TRUE(WaitFor([&] { return reply->isFinished(); }));
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->rawHeaderPairs(),
                reply->readAll()};
    }

    Answer SignIn(const QByteArray &password) { return Request("POST", "/signin", "password=" + password); }

    // The session token a right password gets.
    QByteArray SignedIn()
    {
        const Answer answer = SignIn(kPassword);
        EXPECT_EQ(answer.status, 204);
        const QByteArray cookie = answer.Header("Set-Cookie");
        const QByteArray prefix = QByteArray(kSessionCookie) + '=';
        EXPECT_TRUE(cookie.startsWith(prefix)) << cookie.constData();
        return cookie.mid(prefix.size(), cookie.indexOf(';') - prefix.size());
    }

    // A WebSocket to /ws, its text frames recorded; connected once the handshake passed.
    struct Socket {
        QWebSocket socket;
        QList<QString> frames;
        bool ended = false;
    };
    std::unique_ptr<Socket> OpenSocket(const QByteArray &cookie, const QByteArray &origin)
    {
        auto s = std::make_unique<Socket>();
        QObject::connect(&s->socket, &QWebSocket::textMessageReceived, [raw = s.get()](const QString &frame) {
            raw->frames.append(frame);
        });
        QObject::connect(&s->socket, &QWebSocket::disconnected, [raw = s.get()] { raw->ended = true; });
        QObject::connect(&s->socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), [raw = s.get()] { raw->ended = true; });
        QNetworkRequest request(QUrl(QString::fromLatin1((m_console->Tls() ? "wss://" : "ws://") + m_host + "/ws")));
        if (m_console->Tls())
            s->socket.setSslConfiguration(m_tls);
        if (!cookie.isEmpty())
            request.setRawHeader("Cookie", QByteArray(kSessionCookie) + '=' + cookie);
        request.setRawHeader("Origin", origin);
        s->socket.open(request);
        EXPECT_TRUE(WaitFor([&] { return s->ended || s->socket.state() == QAbstractSocket::ConnectedState; }));
        return s;
    }

    static QString LogFrame(const QByteArray &text)
    {
        return QStringLiteral(R"({"text":"%1","type":"log"})").arg(QString::fromLatin1(text));
    }

    std::unique_ptr<WebConsole> m_console;
    QByteArray m_host;   // address and port, as a Host header names them
    QByteArray m_origin;
    QSslConfiguration m_tls;
};

TEST_F(WebConsoleTest, EveryAnswerCarriesTheSecurityHeaders)
{
    const Answer answers[] = {
        Request("GET", "/"), Request("GET", "/app.js"), Request("GET", "/session"),
        Request("GET", "/nothing"), SignIn("wrong"), Request("POST", "/signout"),
    };
    for (const Answer &a : answers) {
        EXPECT_NE(a.status, 0);
        EXPECT_TRUE(a.Header("Content-Security-Policy").startsWith("default-src 'self';")) << a.status;
        EXPECT_TRUE(a.Header("Content-Security-Policy").contains("frame-ancestors 'none'"));
        EXPECT_FALSE(a.Header("Content-Security-Policy").contains("unsafe-inline"));
        EXPECT_EQ(a.Header("X-Frame-Options"), "DENY");
        EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(a.Header("Referrer-Policy"), "no-referrer");
    }
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_TRUE(answers[0].body.contains("<form id=\"signin\""));
    EXPECT_FALSE(answers[0].body.contains("<script>")) << "no inline script";
    EXPECT_EQ(answers[3].status, 404);
}

TEST_F(WebConsoleTest, TheRightPasswordGivesASessionCookieUntilSignOut)
{
    const Answer answer = SignIn(kPassword);
    ASSERT_EQ(answer.status, 204);
    const QByteArray cookie = answer.Header("Set-Cookie");
    EXPECT_TRUE(cookie.contains("; HttpOnly")) << cookie.constData();
    EXPECT_TRUE(cookie.contains("; SameSite=Strict"));
    EXPECT_TRUE(cookie.contains("; Max-Age=43200"));
    EXPECT_TRUE(cookie.contains("; Path=/"));
    EXPECT_FALSE(cookie.contains("Secure")) << "clear text cannot keep a Secure cookie";

    const QByteArray token = SignedIn();
    EXPECT_EQ(token.size(), 64);
    EXPECT_EQ(Request("GET", "/session", {}, token).status, 200);
    EXPECT_EQ(Request("GET", "/session").status, 403) << "no cookie";
    EXPECT_EQ(Request("GET", "/session", {}, QByteArray(64, 'a')).status, 403) << "a forged cookie";

    EXPECT_EQ(Request("POST", "/signout", {}, token, "http://evil.example").status, 403) << "another site";
    EXPECT_EQ(Request("POST", "/signout", {}, token, {}).status, 403) << "no origin";
    EXPECT_EQ(Request("GET", "/session", {}, token).status, 200);
    const Answer out = Request("POST", "/signout", {}, token);
    EXPECT_EQ(out.status, 204);
    EXPECT_TRUE(out.Header("Set-Cookie").contains("Max-Age=0"));
    EXPECT_EQ(Request("GET", "/session", {}, token).status, 403);
}

TEST_F(WebConsoleTest, APasswordChangeEndsEverySession)
{
    const QByteArray token = SignedIn();
    SetupValues values = m_core.CurrentSetupValues();
    values.Password = "changed";
    m_core.ApplySetup(values);
    EXPECT_EQ(Request("GET", "/session", {}, token).status, 403);
    EXPECT_EQ(SignIn(kPassword).status, 403);
    EXPECT_EQ(SignIn("changed").status, 204);
}

TEST_F(WebConsoleTest, WrongWebPasswordsCountTowardTheTcpHoldOff)
{
    EXPECT_EQ(Request("POST", "/signin", "password=" + kPassword, {}, "http://evil.example").status, 403)
        << "a sign-in from another site";
    EXPECT_EQ(SignIn("wrong").status, 403);
    EXPECT_TRUE(WaitLogged("Login failed from 127.0.0.1"));
    EXPECT_EQ(SignIn("wrong again").status, 403);
    ASSERT_TRUE(WaitLogged("Holding off 127.0.0.1 for 30 s after failed logins"));

    EXPECT_EQ(SignIn(kPassword).status, 429) << "held off: not even the right password is heard";
    LoopbackClient tcp(m_port);
    EXPECT_TRUE(tcp.WaitClosed()) << "the TCP listener holds the address off too";
    EXPECT_TRUE(tcp.Received().isEmpty());
}

TEST_F(WebConsoleTest, ASignedInWebSocketGetsTheRecentLogThenEachNewEntry)
{
    m_core.AppendLog("before");
    const QByteArray token = SignedIn();

    EXPECT_TRUE(OpenSocket(token, "http://evil.example")->ended) << "another site's page";
    EXPECT_TRUE(OpenSocket({}, m_origin)->ended) << "no session";
    EXPECT_TRUE(OpenSocket(QByteArray(64, '0'), m_origin)->ended) << "a forged session";

    const auto socket = OpenSocket(token, m_origin);
    ASSERT_FALSE(socket->ended);
    ASSERT_TRUE(WaitFor([&] { return socket->frames.contains(LogFrame("before")); }));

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

// With [NETWORK]'s certificate set, the console speaks HTTPS with it, and its cookie is
// kept to HTTPS.
class WebConsoleOverTls : public WebConsoleTest
{
protected:
    void Configure() override { UseTls(false); }
};

TEST_F(WebConsoleOverTls, SignsInAndFollowsTheLogOverHttpsWithASecureCookie)
{
    const Answer page = Request("GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.contains("<form id=\"signin\""));
    const Answer signIn = SignIn(kPassword);
    ASSERT_EQ(signIn.status, 204);
    EXPECT_TRUE(signIn.Header("Set-Cookie").contains("; Secure")) << signIn.Header("Set-Cookie").constData();
    const QByteArray token = SignedIn();
    EXPECT_EQ(Request("GET", "/session", {}, token).status, 200);
    EXPECT_EQ(Request("POST", "/signout", {}, token, "http://" + m_host).status, 403)
        << "the clear-text page is another origin";

    m_core.AppendLog("over tls");
    const auto socket = OpenSocket(token, m_origin);
    ASSERT_FALSE(socket->ended);
    EXPECT_TRUE(WaitFor([&] { return socket->frames.contains(LogFrame("over tls")); }));

    m_origin = "http://" + m_host;
    EXPECT_EQ(Request("GET", "/").status, 0) << "no clear text on the TLS port";
}

// With [NETWORK] TLS_CLIENT_CA set, a browser shows a certificate from that authority.
class WebConsoleAskingCertificates : public WebConsoleTest
{
protected:
    void Configure() override { UseTls(true); }
};

TEST_F(WebConsoleAskingCertificates, ServesOnlyAClientWithACertificateOfTheAuthority)
{
    EXPECT_EQ(Request("GET", "/").status, 0) << "no certificate";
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
