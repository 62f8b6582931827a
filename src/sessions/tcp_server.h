#pragma once

#include "address_prefix.h"
#include "event_guard.h"
#include "login_penalties.h"
#include "server_settings.h"
#include "tcp_srv_client.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class Listener;
class TlsContext;
class TlsTransport;
class Transport;
class UniqueFd;

// The TCP listener with its client list (the system's WSocketServer1). Listens with a
// queue of 5, accepts each connection into a TTcpSrvClient appended to the list, and runs
// the listener's events (acceptance with the login exchange, admission, close notices)
// through one guard that hands errors to the error reporter; the listener keeps
// listening after such an error. The list keeps the order of acceptance and holds every
// connection from acceptance until its close notice has been handled, those at the
// password prompt included.
//
// Addresses that are not exempt are held to the limits: one held off after failed logins
// has its new connections closed at once, as has one over the prompt bounds; such a
// connection never enters the list and is sent nothing.
//
// With TLS, a connection enters the list only once its handshake has ended well; until
// then it counts toward the prompt bounds, and a failed handshake counts as a failed
// login for its address. With the telnet protocol, the session sees the byte stream
// inside it.
class TcpServer : public QObject, private SessionHost
{
    Q_OBJECT

public:
    static constexpr int kMaxClients = 2;
    // Room for a burst of connects: with a short queue the kernel let connections in that the
    // queue then dropped, and those clients waited for a prompt forever.
    static constexpr int kListenQueue = 128;

    QByteArray Banner = QByteArrayLiteral("connected!");
    QByteArray BannerToBusy = QByteArrayLiteral("Please wait! Another Client is using the Server.");

    // Handlers of the listener's events.
    std::function<void(TTcpSrvClient *client)> OnClientConnect;
    std::function<void(TTcpSrvClient *client)> OnClientDisconnect;
    // A connection refused for the prompt bounds, at most once a minute per address group.
    std::function<void(const QByteArray &group)> OnPromptBoundRefused;
    // A client passed its line or queue bound; its session has begun its close.
    std::function<void(TTcpSrvClient *client, Bound bound)> OnBoundPassed;
    // A TLS handshake failed; the hold-off it started, in milliseconds, or 0.
    std::function<void(const QByteArray &peer, const QByteArray &reason, qint64 holdOffMs)> OnHandshakeFailed;

    // How long a TLS handshake may take.
    static constexpr int kHandshakeTimeoutMs = 30000;

    explicit TcpServer(QObject *parent = nullptr);
    ~TcpServer() override;      // every open connection is reset, without log lines

    // The limits and the addresses spared them; until set, the defaults of ServerLimits,
    // which spare the server's own machine.
    void SetLimits(const ServerLimits &limits, std::vector<AddressPrefix> exempt);
    bool IsExempt(const QByteArray &peer) const;
    // What new connections speak: TLS with `tls` when given, and the telnet protocol
    // (inside TLS, if both) when `telnet`. Connections already accepted keep theirs.
    void SetProtocols(std::shared_ptr<const TlsContext> tls, bool telnet);
    void SetHandshakeTimeoutMs(int milliseconds) { m_handshakeTimeoutMs = milliseconds; }
    // A wrong answer at the prompt (a time-out and an over-long answer too): counted
    // against the client's address unless it is exempt. The hold-off it starts, in
    // milliseconds, or 0.
    qint64 LoginFailed(TTcpSrvClient *client);
    void LoginSucceeded(TTcpSrvClient *client);

    // Where errors of the listener's and the sessions' events go.
    void SetErrorReporter(ErrorReporter reporter) { m_reporter = std::move(reporter); }
    const ErrorReporter &Reporter() const override { return m_reporter; }

    // Closes any listening socket, then listens on `address` (empty: every local address,
    // IPv6 and IPv4) at the port `portText` names (see ResolvePortText). The port text is kept, trimmed, even when listening fails.
    // Throws ESocketException naming the failing step; the listener is then not listening.
    void Listen(const QByteArray &portText, const QByteArray &address = {});
    // Closes the listening socket; accepted connections are not touched.
    void CloseListener();
    bool IsListening() const;
    // The port text last given, trimmed of blanks and control characters.
    const QByteArray &PortText() const { return m_portText; }
    // The port actually bound (useful after listening on port 0); 0 when not listening.
    quint16 LocalPort() const;

    const QList<TTcpSrvClient *> &Clients() const { return m_clients; }

    // Ends the acceptance of a client that has logged in: "connected!" and CR LF, or, when
    // more than kMaxClients places are taken, the busy text and the close. True when the
    // client was admitted.
    bool Admit(TTcpSrvClient *client);
    // The connections that hold one of the kMaxClients places: those that have logged in,
    // and every connection from an exempt address, even one still at the prompt. A
    // stranger's connection at the prompt holds none, or anyone could keep the owner out
    // by connecting twice and saying nothing.
    qsizetype PlacesTaken() const;

    // Runs `event` as an event of the listener: an error it raises goes to the reporter,
    // and `client`, if given, is closed at once, so no acceptance is left half-done.
    void RunListenerEvent(TTcpSrvClient *client, const std::function<void()> &event) override;

private:
    void Accept(UniqueFd socket, const QByteArray &peer);
    void HandshakeEnded(TlsTransport *transport, const QByteArray &failure, bool exempt);
    // Puts a session on `transport` into the list; one not `exempt` counts at the prompt
    // of its address `group`.
    void StartSession(Transport *transport, bool exempt, const QByteArray &group);
    void CountAtPrompt(const QObject *connection, const QByteArray &group);
    void Uncount(const QObject *connection);
    // Whether a connection from the address group may enter now; a refusal for the prompt
    // bounds is told to OnPromptBoundRefused, at most once a minute per group.
    bool MayEnter(const QByteArray &group, qint64 now);
    void NoticeClosed(TTcpSrvClient *client) override;
    void PromptEnded(TTcpSrvClient *client) override;
    void BoundPassed(TTcpSrvClient *client, Bound bound) override;
    void HandleCloseNotice(TTcpSrvClient *client);

    Listener *m_listener;
    ErrorReporter m_reporter;
    ServerLimits m_limits;
    std::vector<AddressPrefix> m_exempt;
    LoginPenalties m_penalties;
    QElapsedTimer m_clock;
    std::shared_ptr<const TlsContext> m_tls;
    bool m_telnet = false;
    int m_handshakeTimeoutMs = kHandshakeTimeoutMs;
    QHash<const QObject *, QByteArray> m_promptGroups;   // counted prompt connections and handshakes
    QHash<QByteArray, qsizetype> m_promptsByGroup;
    QHash<QByteArray, qint64> m_promptRefusalLogged;     // when each group was last logged
    QByteArray m_portText;
    QList<TTcpSrvClient *> m_clients;
    qsizetype m_peakClients = 0;   // most sessions at once since the last crowd left
};
