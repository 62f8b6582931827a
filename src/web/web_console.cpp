#include "web/web_console.h"

#include "core/server_core.h"
#include "net/tls_context.h"
#include "sessions/login_check.h"
#include "sessions/tcp_server.h"
#include "web/http_rules.h"

#include <civetweb.h>

#include <QFile>
#include <QTcpSocket>

#include <chrono>
#include <future>
#include <string>

namespace {

constexpr char kSocketPath[] = "/ws";
// How long the feeder sleeps when nothing comes: the time a session that ended keeps its
// WebSocket at most.
constexpr std::chrono::milliseconds kFeedIdle{1000};

QByteArray ListeningPorts(const QByteArray &bind, quint16 port, bool tls)
{
    QByteArray ports = QByteArray::number(port);
    if (!bind.isEmpty())
        ports = (bind.contains(':') ? '[' + bind + ']' : bind) + ':' + ports;
    return tls ? ports + 's' : ports;
}

bool IsLoopback(const QByteArray &bind)
{
    return bind.startsWith("127.") || bind == "::1" || bind == "localhost";
}

// One whole answer, closing the connection after it.
int Answer(mg_connection *connection, int status, const char *reason, const QByteArray &type,
           const QByteArray &body, const QByteArray &headers = {})
{
    const QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n"
                          + "Content-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size())
                          + "\r\n" + SecurityHeaders() + headers + "Connection: close\r\n\r\n";
    mg_write(connection, head.constData(), size_t(head.size()));
    if (!body.isEmpty())
        mg_write(connection, body.constData(), size_t(body.size()));
    return status;
}

int Refuse(mg_connection *connection, int status, const char *reason)
{
    return Answer(connection, status, reason, "text/plain; charset=utf-8", QByteArray(reason) + '\n');
}

// The body of a request, up to `limit` bytes; nothing when it is longer.
std::optional<QByteArray> ReadBody(mg_connection *connection, qsizetype limit)
{
    QByteArray body;
    char chunk[4096];
    for (;;) {
        const int n = mg_read(connection, chunk, sizeof chunk);
        if (n <= 0)
            return body;
        if (body.size() + n > limit)
            return std::nullopt;
        body.append(chunk, n);
    }
}

// What civetweb said while starting, for the error that names why it did not.
thread_local std::string t_startMessage;

int LogCivetweb(const mg_connection *, const char *message)
{
    t_startMessage = message ? message : "";
    return 1;
}

} // namespace

WebConsole::WebConsole(ServerCore *core, QObject *parent)
    : QObject(parent)
    , m_core(core)
    , m_tls(core->Settings().Network.Tls)
    , m_bind(core->Settings().Web.Bind)
    , m_port(core->Settings().Web.Port)
{
    m_clock.start();
    const struct {
        const char *path;
        const char *resource;
        const char *type;
    } files[] = {
        {"/", ":/web/index.html", "text/html; charset=utf-8"},
        {"/app.js", ":/web/app.js", "text/javascript; charset=utf-8"},
        {"/app.css", ":/web/app.css", "text/css; charset=utf-8"},
    };
    for (const auto &f : files) {
        QFile file(QString::fromLatin1(f.resource));
        if (file.open(QIODevice::ReadOnly))
            m_files.insert(f.path, {f.type, file.readAll()});
    }

    connect(core, &ServerCore::LogAppended, this, [this](const QByteArray &text) { m_feed.Append(text); });
    connect(core, &ServerCore::PasswordChanged, this, [this] {
        m_sessions.CloseAll();
        m_feed.Wake();
    });

    mg_init_library(MG_FEATURES_WEBSOCKET);
    const QByteArray ports = ListeningPorts(m_bind, m_port, Tls());
    const QByteArray headers = SecurityHeaders().replace("\r\n", "\n").trimmed();
    const char *options[] = {
        "listening_ports", ports.constData(),
        "num_threads", "16",
        "request_timeout_ms", "10000",
        "enable_keep_alive", "no",
        "additional_header", headers.constData(),
        nullptr,
    };
    mg_callbacks callbacks{};
    callbacks.log_message = LogCivetweb;
    callbacks.external_ssl_ctx = ServerTls;
    t_startMessage.clear();
    m_context = mg_start(&callbacks, this, options);
    if (!m_context) {
        mg_exit_library();
        throw EWebStartError("cannot start the web console on " + ports.toStdString() + ": " + t_startMessage);
    }
    for (const char *path : {"/", "/app.js", "/app.css", "/session", "/signin", "/signout"})
        mg_set_request_handler(m_context, path, HandleRequest, this);
    mg_set_websocket_handler(m_context, kSocketPath, WebSocketConnect, WebSocketReady, WebSocketData,
                             WebSocketClose, this);
    m_feeder = std::thread([this] { Feed(); });
}

// The console speaks TLS with [NETWORK]'s own context: the same certificate, versions and
// client certificate demand as the TCP port. civetweb asks once to start and once to stop;
// 1 tells it the context is ours, so it neither sets it up nor frees it.
int WebConsole::ServerTls(void **context, void *self)
{
    *context = static_cast<WebConsole *>(self)->m_tls->Get();
    return 1;
}

WebConsole::~WebConsole()
{
    m_stopping = true;
    m_feed.Wake();
    m_feeder.join();
    // civetweb's listening thread looks at its stop flag between waits of up to 2 s; a
    // connection of our own ends the wait, so the program stops at once.
    // Poked until it has stopped: a poke before the flag is up only starts another wait.
    std::future<void> stopped = std::async(std::launch::async, [this] { mg_stop(m_context); });
    const QString address = m_bind.isEmpty() || m_bind == "0.0.0.0" ? QStringLiteral("127.0.0.1")
                          : m_bind == "::"                          ? QStringLiteral("::1")
                                                                     : QString::fromLatin1(m_bind);
    for (int poke = 0; poke < 50 && stopped.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++poke) {
        QTcpSocket socket;
        socket.connectToHost(address, m_port);
        socket.waitForConnected(100);
    }
    stopped.wait();
    mg_exit_library();
}

QByteArray WebConsole::StartWarning() const
{
    if (m_tls || IsLoopback(m_bind))
        return {};
    return "Warning: the web console on port " + QByteArray::number(m_port)
         + " speaks clear text: the password and the log cross the network readable";
}

int WebConsole::HandleRequest(mg_connection *connection, void *self)
{
    return static_cast<WebConsole *>(self)->Request(connection);
}

QByteArray WebConsole::SessionOf(const mg_connection *connection) const
{
    char token[128];
    const char *cookies = mg_get_header(connection, "Cookie");
    if (!cookies || mg_get_cookie(cookies, kSessionCookie, token, sizeof token) <= 0)
        return {};
    const QByteArray value(token);
    return m_sessions.IsOpen(value, Now()) ? value : QByteArray();
}

bool WebConsole::OriginAllowed(const mg_connection *connection) const
{
    return SameOrigin(mg_get_header(connection, "Origin"), mg_get_header(connection, "Host"), Tls());
}

int WebConsole::Request(mg_connection *connection)
{
    const mg_request_info *request = mg_get_request_info(connection);
    const QByteArray path(request->local_uri ? request->local_uri : "");
    const QByteArray method(request->request_method ? request->request_method : "");
    const QByteArray peer = ClientAddress(request->remote_addr);

    if (method == "GET") {
        const auto file = m_files.constFind(path);
        if (file != m_files.cend())
            return Answer(connection, 200, "OK", file->type, file->body);
        if (path == "/session") {
            if (SessionOf(connection).isEmpty())
                return Refuse(connection, 403, "Forbidden");
            return Answer(connection, 200, "OK", "application/json", "{\"signedIn\":true}");
        }
        return Refuse(connection, 404, "Not Found");
    }
    if (method != "POST" || (path != "/signin" && path != "/signout"))
        return Refuse(connection, 405, "Method Not Allowed");
    if (!OriginAllowed(connection))
        return Refuse(connection, 403, "Forbidden");
    if (path == "/signin")
        return SignIn(connection, peer);

    const QByteArray token = SessionOf(connection);
    if (token.isEmpty())
        return Refuse(connection, 403, "Forbidden");
    m_sessions.Close(token);
    m_feed.Wake();
    return Answer(connection, 204, "No Content", "text/plain", {}, SessionCookieHeader({}, 0, Tls()) + "\r\n");
}

int WebConsole::SignIn(mg_connection *connection, const QByteArray &peer)
{
    const std::optional<QByteArray> body = ReadBody(connection, kMaxPendingBeforeLogin);
    if (!body)
        return Refuse(connection, 413, "Payload Too Large");
    QByteArray password(body->size() + 1, '\0');
    const int length = mg_get_var(body->constData(), size_t(body->size()), "password", password.data(),
                                  size_t(password.size()));
    password.truncate(qMax(length, 0));

    // The check is the TCP listener's, on the core's thread; this thread waits for it,
    // the core never for this one.
    auto promise = std::make_shared<std::promise<TcpServer::OutsideLogin>>();
    std::future<TcpServer::OutsideLogin> verdict = promise->get_future();
    QMetaObject::invokeMethod(
        this,
        [this, promise = std::move(promise), peer, password] {
            promise->set_value(m_core->Server()->CheckOutsideLogin(peer, password));
        },
        Qt::QueuedConnection);
    while (verdict.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (m_stopping)
            return Refuse(connection, 503, "Service Unavailable");
    }
    TcpServer::OutsideLogin outcome;
    try {
        outcome = verdict.get();
    } catch (const std::future_error &) {
        return Refuse(connection, 503, "Service Unavailable");
    }
    if (outcome == TcpServer::OutsideLogin::HeldOff)
        return Refuse(connection, 429, "Too Many Requests");
    if (outcome == TcpServer::OutsideLogin::Refused)
        return Refuse(connection, 403, "Forbidden");
    const QByteArray token = m_sessions.Open(Now());
    return Answer(connection, 204, "No Content", "text/plain", {},
                  SessionCookieHeader(token, SessionStore::kLifetimeMs / 1000, Tls()) + "\r\n");
}

int WebConsole::WebSocketConnect(const mg_connection *connection, void *self)
{
    auto *console = static_cast<WebConsole *>(self);
    if (!console->OriginAllowed(connection))
        return 1;
    const QByteArray token = console->SessionOf(connection);
    if (token.isEmpty())
        return 1;
    mg_set_user_connection_data(connection, new QByteArray(token));
    return 0;
}

void WebConsole::WebSocketReady(mg_connection *connection, void *self)
{
    auto *console = static_cast<WebConsole *>(self);
    auto *token = static_cast<QByteArray *>(mg_get_user_connection_data(connection));
    {
        std::lock_guard lock(console->m_socketsMutex);
        console->m_sockets.push_back({connection, *token});
    }
    console->m_feed.Wake();
}

int WebConsole::WebSocketData(mg_connection *, int bits, char *, size_t, void *)
{
    // The page says nothing yet; only its close ends the connection.
    return (bits & 0x0f) != MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE;
}

void WebConsole::WebSocketClose(const mg_connection *connection, void *self)
{
    auto *console = static_cast<WebConsole *>(self);
    {
        std::lock_guard lock(console->m_socketsMutex);
        std::erase_if(console->m_sockets, [connection](const Socket &s) { return s.connection == connection; });
    }
    delete static_cast<QByteArray *>(mg_get_user_connection_data(connection));
}

void WebConsole::Feed()
{
    quint64 seen = 0;
    while (!m_stopping) {
        m_feed.WaitFor(seen, kFeedIdle);
        seen = m_feed.End();
        std::lock_guard lock(m_socketsMutex);
        for (Socket &socket : m_sockets) {
            if (socket.closing)
                continue;
            mg_lock_connection(socket.connection);
            if (!m_sessions.IsOpen(socket.token, Now())) {
                socket.closing = true;
                mg_websocket_write(socket.connection, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, "", 0);
            } else {
                // A page that stops reading holds this thread up to the request time-out once,
                // then gets nothing more: the others are not kept waiting behind it again.
                for (const QByteArray &frame : m_feed.Since(socket.next)) {
                    if (mg_websocket_write(socket.connection, MG_WEBSOCKET_OPCODE_TEXT, frame.constData(),
                                           size_t(frame.size())) <= 0) {
                        socket.closing = true;
                        break;
                    }
                }
            }
            mg_unlock_connection(socket.connection);
        }
    }
}
