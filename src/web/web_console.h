#pragma once

#include "web/console_api.h"
#include "web/console_feed.h"
#include "web/page_sockets.h"
#include "web/session_store.h"
#include "web/web_start.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

class ServerCore;
class TlsContext;
struct mg_connection;
struct mg_context;

// The server's web console, as [WEB] asks: a page to sign in with the server password,
// follow the activity log and the controller, see the server's state, talk to the
// controller and change the setup. The HTTP and WebSocket server (civetweb) runs on
// threads of its own; what needs the core (the password check, counted with the TCP
// logins, and every operation) is queued to the core's thread, and the core only appends
// to the feed, never waiting on a browser. Each open page has a writer thread of its own.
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
    static int ServerTls(void **context, void *self);
    static int HandleRequest(mg_connection *connection, void *self);
    static int WebSocketConnect(const mg_connection *connection, void *self);
    static void WebSocketReady(mg_connection *connection, void *self);
    static int WebSocketData(mg_connection *connection, int bits, char *data, size_t length, void *self);
    static void WebSocketClose(const mg_connection *connection, void *self);

    int Request(mg_connection *connection);
    int Operation(mg_connection *connection, const QByteArray &method, const QByteArray &path,
                  const QByteArray &body);
    int SignIn(mg_connection *connection, const QByteArray &peer, const QByteArray &body);
    // Runs `work` on the core's thread and waits for it; nothing when the console stops first.
    std::optional<ApiReply> OnCore(std::function<ApiReply()> work);
    QByteArray SessionOf(const mg_connection *connection) const;
    bool OriginAllowed(const mg_connection *connection) const;
    bool HostAllowed(const mg_connection *connection) const;
    qint64 Now() const { return m_clock.elapsed(); }
    void Publish();

    ServerCore *m_core;
    std::shared_ptr<const TlsContext> m_tls;
    QByteArray m_bind;
    QList<QByteArray> m_hostNames;  // what the Host header may name beyond addresses
    quint16 m_port = 0;
    struct File {
        QByteArray type;
        QByteArray body;
    };
    QHash<QByteArray, File> m_files;          // the page's own files by path, set once
    QElapsedTimer m_clock;
    SessionStore m_sessions;
    ConsoleFeed m_feed;
    // Wakes the pages' writers once the core is done with the event that logged: after the
    // line it logged has gone on to the controller, and once for a burst of entries.
    QTimer m_publish;
    PageSockets m_pages;
    std::atomic<bool> m_stopping = false;
    mg_context *m_context = nullptr;
};
