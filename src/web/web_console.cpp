#include "web/web_console.h"

#include "core/server_core.h"
#include "net/tls_context.h"
#include "sessions/login_check.h"
#include "sessions/tcp_server.h"
#include "web/http_rules.h"

#include <civetweb.h>

#include <QFile>
#include <QSysInfo>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

namespace {

constexpr char kSocketPath[] = "/ws";
// The longest request body taken: a setup's six texts, or a line for the controller.
constexpr qsizetype kMaxBody = 64 * 1024;
// The longest a request body may take to arrive.
constexpr std::chrono::seconds kBodyTime{10};

// civetweb's listening_ports for the address and port: with no address, every local one,
// IPv6 and IPv4 on one socket ("+") as the TCP listener does, and then IPv4 alone for a
// machine without IPv6.
QList<QByteArray> ListeningPorts(const QByteArray &bind, quint16 port, bool tls)
{
    const QByteArray number = QByteArray::number(port) + (tls ? "s" : "");
    if (bind.isEmpty())
        return {'+' + number, number};
    return {(bind.contains(':') ? '[' + bind + ']' : bind) + ':' + number};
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

// A request's body, as far as it was taken.
struct Body {
    int refusal = 0;            // 0, or the status that refuses it: 413 too long, 408 too slow
    QByteArray bytes;
};

// The body of a request, up to `limit` bytes and within kBodyTime: civetweb's time-out bounds
// each read, not the whole, and a body sent a byte at a time would hold a worker for hours.
Body ReadBody(mg_connection *connection, qsizetype limit)
{
    const long long announced = mg_get_request_info(connection)->content_length;
    if (announced > limit)
        return {413, {}};
    const auto deadline = std::chrono::steady_clock::now() + kBodyTime;
    Body body;
    char chunk[4096];
    for (;;) {
        const int n = mg_read(connection, chunk, sizeof chunk);
        if (n <= 0)
            return body;
        if (body.bytes.size() + n > limit)
            return {413, {}};
        body.bytes.append(chunk, n);
        if (std::chrono::steady_clock::now() > deadline)
            return {408, {}};
    }
}

// civetweb's own error answer, which alone makes it close the connection without reading
// the rest of the body first.
int RefuseBody(mg_connection *connection, const Body &body)
{
    const char *reason = body.refusal == 408 ? "Request Timeout" : "Payload Too Large";
    mg_send_http_error(connection, body.refusal, "%s\n", reason);
    return body.refusal;
}

// The named fields of a form body (application/x-www-form-urlencoded), decoded from UTF-8;
// a field not there is left out.
FormFields ReadForm(const QByteArray &body, std::initializer_list<const char *> names)
{
    FormFields form;
    QByteArray value(body.size() + 1, '\0');
    for (const char *name : names) {
        const int length = mg_get_var(body.constData(), size_t(body.size()), name, value.data(), size_t(value.size()));
        if (length >= 0)
            form.insert(name, QString::fromUtf8(value.constData(), length));
    }
    return form;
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
    , m_hostNames(MachineNames(QSysInfo::machineHostName().toUtf8()) + core->Settings().Web.Hosts)
    , m_port(core->Settings().Web.Port)
    , m_pages(m_feed, [this](const QByteArray &token) { return m_sessions.IsOpen(token, Now()); })
{
    m_clock.start();
    m_feed.SetMaxBytes(core->Settings().Web.FeedMax);
    const struct {
        const char *path;
        const char *resource;
        const char *type;
    } files[] = {
        {"/", ":/web/index.html", "text/html; charset=utf-8"},
        {"/app.js", ":/web/app.js", "text/javascript; charset=utf-8"},
        {"/app.css", ":/web/app.css", "text/css; charset=utf-8"},
        {"/favicon.svg", ":/web/ha-server.svg", "image/svg+xml"},
        {"/favicon.png", ":/web/ha-server.png", "image/png"},
    };
    for (const auto &f : files) {
        QFile file(QString::fromLatin1(f.resource));
        if (file.open(QIODevice::ReadOnly))
            m_files.insert(f.path, {f.type, file.readAll()});
    }

    m_publish.setSingleShot(true);
    m_publish.setInterval(0);
    connect(&m_publish, &QTimer::timeout, this, [this] { m_feed.Wake(); });
    connect(core, &ServerCore::LogAppended, this, [this](const QByteArray &text) {
        m_feed.AppendLog(text);
        Publish();
    });
    connect(core, &ServerCore::ControllerSent, this, [this](const QByteArray &bytes) {
        m_feed.AppendRx(bytes);
        Publish();
    });
    connect(core, &ServerCore::PasswordChanged, this, [this] {
        m_sessions.CloseAll();
        m_feed.Wake();
    });

    mg_init_library(MG_FEATURES_WEBSOCKET);
    const QByteArray headers = SecurityHeaders().replace("\r\n", "\n").trimmed();
    mg_callbacks callbacks{};
    callbacks.log_message = LogCivetweb;
    callbacks.external_ssl_ctx = ServerTls;
    QByteArray ports;
    for (const QByteArray &candidate : ListeningPorts(m_bind, m_port, Tls())) {
        ports = candidate;
        const char *options[] = {
            "listening_ports", ports.constData(),
            "num_threads", "16",
            "request_timeout_ms", "10000",
            "enable_keep_alive", "no",
            // A page gone without a word is found by its unanswered pings and let go.
            "enable_websocket_ping_pong", "yes",
            "websocket_timeout_ms", "30000",
            "additional_header", headers.constData(),
            nullptr,
        };
        t_startMessage.clear();
        m_context = mg_start(&callbacks, this, options);
        if (m_context)
            break;
    }
    if (!m_context) {
        mg_exit_library();
        throw EWebStartError("cannot start the web console on " + ports.toStdString() + ": " + t_startMessage);
    }
    for (const auto &file : files)
        mg_set_request_handler(m_context, file.path, HandleRequest, this);
    for (const char *path : {"/session", "/signin", "/signout", "/status", "/setup", "/controller", "/port"})
        mg_set_request_handler(m_context, path, HandleRequest, this);
    mg_set_websocket_handler(m_context, kSocketPath, WebSocketConnect, WebSocketReady, WebSocketData,
                             WebSocketClose, this);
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
    m_pages.Halt();
    // civetweb's listening thread looks at its stop flag between waits of up to 2 s; a
    // connection of our own ends the wait, so the program stops at once.
    // Poked until it has stopped: a poke before the flag is up only starts another wait.
    std::future<void> stopped = std::async(std::launch::async, [this] { mg_stop(m_context); });
    const QByteArray address = m_bind.isEmpty() || m_bind == "0.0.0.0" ? QByteArray("127.0.0.1")
                             : m_bind == "::"                          ? QByteArray("::1")
                                                                        : m_bind;
    for (int poke = 0; poke < 50 && stopped.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++poke) {
        char error[128];
        if (mg_connection *connection = mg_connect_client(address.constData(), m_port, 0, error, sizeof error))
            mg_close_connection(connection);
    }
    stopped.wait();
    mg_exit_library();
}

void WebConsole::Publish()
{
    if (!m_publish.isActive())
        m_publish.start();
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

bool WebConsole::HostAllowed(const mg_connection *connection) const
{
    return ::HostAllowed(mg_get_header(connection, "Host"), m_hostNames);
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

    // Every body is taken whole, within its size and time, before anything is answered:
    // civetweb would read whatever is left of it after the answer, for as long as it comes.
    const Body body = ReadBody(connection, path == "/signin" ? kMaxPendingBeforeLogin : kMaxBody);
    if (body.refusal)
        return RefuseBody(connection, body);
    if (!HostAllowed(connection))
        return Refuse(connection, 403, "Forbidden");
    if (method == "GET") {
        const auto file = m_files.constFind(path);
        if (file != m_files.cend())
            return Answer(connection, 200, "OK", file->type, file->body);
    }
    if (method == "POST") {
        // A change asked from another site's page, with this browser's cookie, goes nowhere.
        if (!OriginAllowed(connection))
            return Refuse(connection, 403, "Forbidden");
        if (path == "/signin")
            return SignIn(connection, ClientAddress(request->remote_addr), body.bytes);
    }
    return Operation(connection, method, path, body.bytes);
}

int WebConsole::Operation(mg_connection *connection, const QByteArray &method, const QByteArray &path,
                          const QByteArray &body)
{
    static const QHash<QByteArray, QByteArray> kMethods = {
        {"/session", "GET"}, {"/status", "GET"},      {"/setup", "GET POST"},
        {"/signout", "POST"}, {"/controller", "POST"}, {"/port", "POST"},
    };
    const auto allowed = kMethods.constFind(path);
    if (allowed == kMethods.cend())
        return Refuse(connection, 404, "Not Found");
    if (!allowed->split(' ').contains(method))
        return Refuse(connection, 405, "Method Not Allowed");
    const QByteArray token = SessionOf(connection);
    if (token.isEmpty())
        return Refuse(connection, 403, "Forbidden");

    if (path == "/session")
        return Answer(connection, 200, "OK", "application/json", "{\"signedIn\":true}");
    if (path == "/signout") {
        m_sessions.Close(token);
        m_feed.Wake();
        return Answer(connection, 204, "No Content", "text/plain", {}, SessionCookieHeader({}, 0, Tls()) + "\r\n");
    }

    std::function<ApiReply()> work;
    if (method == "GET") {
        if (path == "/status")
            work = [this] { return StatusReply(*m_core); };
        else
            work = [this] { return SetupReply(*m_core); };
    } else {
        if (path == "/setup") {
            const FormFields form = ReadForm(body, {"welcome", "port", "password", "smtpServer", "mailKeyword", "mailTo"});
            work = [this, form] { return ApplySetupForm(*m_core, form); };
        } else if (path == "/controller") {
            const FormFields form = ReadForm(body, {"line"});
            work = [this, form] { return ControllerLineForm(*m_core, form); };
        } else {
            const FormFields form = ReadForm(body, {"command"});
            work = [this, form] { return PortCommandForm(*m_core, form); };
        }
    }
    // The session is looked at again where the work runs: a password changed meanwhile ends it.
    const std::optional<ApiReply> reply = OnCore([this, token, work = std::move(work)] {
        return m_sessions.IsOpen(token, Now()) ? work() : ApiReply{403, "{\"error\":\"Signed out\"}"};
    });
    if (!reply)
        return Refuse(connection, 503, "Service Unavailable");
    const char *reason = reply->status == 200   ? "OK"
                       : reply->status == 400 ? "Bad Request"
                       : reply->status == 403 ? "Forbidden"
                                              : "Conflict";
    return Answer(connection, reply->status, reason, "application/json", reply->body);
}

std::optional<ApiReply> WebConsole::OnCore(std::function<ApiReply()> work)
{
    // This thread waits for the core; the core never waits for this one. The work and its
    // reply are handed over under a mutex of our own, so whatever the work holds is seen
    // whole on the other side, whichever thread lets go of the call last.
    struct Call {
        std::mutex mutex;
        std::condition_variable done;
        std::function<ApiReply()> work;
        std::optional<ApiReply> reply;
    };
    auto call = std::make_shared<Call>();
    std::unique_lock lock(call->mutex);
    call->work = std::move(work);
    QMetaObject::invokeMethod(
        this,
        [call] {
            std::function<ApiReply()> work;
            {
                std::lock_guard taken(call->mutex);
                work = std::move(call->work);
            }
            ApiReply reply = work();
            std::lock_guard lock(call->mutex);
            call->reply = std::move(reply);
            call->done.notify_all();
        },
        Qt::QueuedConnection);
    while (!call->reply) {
        // The console going away drops the call unanswered.
        if (m_stopping)
            return std::nullopt;
        call->done.wait_for(lock, std::chrono::milliseconds(50));
    }
    return std::move(call->reply);
}

int WebConsole::SignIn(mg_connection *connection, const QByteArray &peer, const QByteArray &body)
{
    // The password's bytes as the browser sent them (UTF-8), as a terminal sends them.
    QByteArray password(body.size() + 1, '\0');
    const int length = mg_get_var(body.constData(), size_t(body.size()), "password", password.data(),
                                  size_t(password.size()));
    password.truncate(qMax(length, 0));

    // The check is the TCP listener's, on the core's thread; the session opens there too,
    // so a password change that comes after the check ends it.
    TcpServer::OutsideLogin outcome = TcpServer::OutsideLogin::Refused;
    QByteArray token;
    const std::optional<ApiReply> checked = OnCore([this, &outcome, &token, peer, password] {
        outcome = m_core->Server()->CheckOutsideLogin(peer, password);
        if (outcome == TcpServer::OutsideLogin::Accepted)
            token = m_sessions.Open(Now());
        return ApiReply{};
    });
    if (!checked)
        return Refuse(connection, 503, "Service Unavailable");
    if (outcome == TcpServer::OutsideLogin::HeldOff)
        return Refuse(connection, 429, "Too Many Requests");
    if (outcome == TcpServer::OutsideLogin::Refused)
        return Refuse(connection, 403, "Forbidden");
    return Answer(connection, 204, "No Content", "text/plain", {},
                  SessionCookieHeader(token, SessionStore::kLifetimeMs / 1000, Tls()) + "\r\n");
}

int WebConsole::WebSocketConnect(const mg_connection *connection, void *self)
{
    auto *console = static_cast<WebConsole *>(self);
    if (!console->HostAllowed(connection) || !console->OriginAllowed(connection) || console->m_pages.Full())
        return 1;
    return console->SessionOf(connection).isEmpty() ? 1 : 0;
}

void WebConsole::WebSocketReady(mg_connection *connection, void *self)
{
    // The session is read from the request again (nothing is kept from the check above, which
    // a failed handshake would leave behind); a page beyond the limit, come in beside another,
    // is closed at once.
    auto *console = static_cast<WebConsole *>(self);
    const QByteArray token = console->SessionOf(connection);
    if (token.isEmpty() || !console->m_pages.Add(connection, token)) {
        static constexpr char kTryAgainLater[] = {char(1013 >> 8), char(1013 & 0xff)};
        mg_websocket_write(connection, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, kTryAgainLater, sizeof kTryAgainLater);
    }
}

int WebConsole::WebSocketData(mg_connection *, int bits, char *, size_t, void *)
{
    // The page says nothing on it; only its close ends the connection.
    return (bits & 0x0f) != MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE;
}

void WebConsole::WebSocketClose(const mg_connection *connection, void *self)
{
    static_cast<WebConsole *>(self)->m_pages.Remove(connection);
}
