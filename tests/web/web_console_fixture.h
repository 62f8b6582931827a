#pragma once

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
inline quint16 FreePort()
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

