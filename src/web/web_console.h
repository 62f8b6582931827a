#pragma once

#include "web/log_feed.h"
#include "web/session_store.h"
#include "web/web_start.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ServerCore;
class TlsContext;
struct mg_connection;
struct mg_context;

// The server's web console, as [WEB] asks: a page to sign in with the server password and
// follow the activity log. The HTTP and WebSocket server (civetweb) runs on threads of its
// own; what needs the core (the password check, counted with the TCP logins) is queued to
// the core's thread, and the core only appends to the log feed, never waiting on a
// browser. One more thread of ours writes the log to every open WebSocket.
class WebConsole : public QObject
{
    Q_OBJECT

public:
    // Listens at once. Throws EWebStartError when it cannot.
    explicit WebConsole(ServerCore *core, QObject *parent = nullptr);
    ~WebConsole() override;

    quint16 Port() const { return m_port; }
    bool Tls() const { return bool(m_tls); }
    // The warning for a console without TLS on more than the machine itself; empty when none.
    QByteArray StartWarning() const;

private:
    struct Socket {
        mg_connection *connection;
        QByteArray token;
        quint64 next = 0;
        bool closing = false;
    };

    static int ServerTls(void **context, void *self);
    static int HandleRequest(mg_connection *connection, void *self);
    static int WebSocketConnect(const mg_connection *connection, void *self);
    static void WebSocketReady(mg_connection *connection, void *self);
    static int WebSocketData(mg_connection *connection, int bits, char *data, size_t length, void *self);
    static void WebSocketClose(const mg_connection *connection, void *self);

    int Request(mg_connection *connection);
    int SignIn(mg_connection *connection, const QByteArray &peer);
    QByteArray SessionOf(const mg_connection *connection) const;
    bool OriginAllowed(const mg_connection *connection) const;
    qint64 Now() const { return m_clock.elapsed(); }
    void Feed();

    ServerCore *m_core;
    std::shared_ptr<const TlsContext> m_tls;
    QByteArray m_bind;
    quint16 m_port = 0;
    struct File {
        QByteArray type;
        QByteArray body;
    };
    QHash<QByteArray, File> m_files;          // the page's own files by path, set once
    QElapsedTimer m_clock;
    SessionStore m_sessions;
    LogFeed m_feed;
    std::atomic<bool> m_stopping = false;
    std::mutex m_socketsMutex;
    std::vector<Socket> m_sockets;
    std::thread m_feeder;
    mg_context *m_context = nullptr;
};
