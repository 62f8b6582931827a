#pragma once

#include "net/address_prefix.h"
#include "sessions/event_guard.h"
#include "sessions/log_throttle.h"
#include "sessions/login_penalties.h"
#include "sessions/server_events.h"
#include "settings/server_settings.h"
#include "sessions/tcp_srv_client.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>

#include <memory>
#include <vector>

class Listener;
class TlsContext;
class TlsTransport;
class Transport;
class UniqueFd;

// The TCP listener with its client list and the whole login exchange. Listens with a
// queue of kListenQueue, accepts each connection into a TTcpSrvClient appended to the list,
// sends it the welcome and "Password:", checks its answer within the login time-out, and
// admits it with "connected!" or turns it away as a third client. The list keeps the order
// of acceptance and holds every connection from acceptance until its close notice has been
// handled, those at the password prompt included. What the server above hears of it is
// its log lines and, after login, each line (ServerEvents).
//
// Errors raised inside these events are logged ("Server exception occured: ...") and the
// listener keeps listening; a client whose acceptance failed is closed at once.
//
// Addresses that are not exempt are held to the limits: one held off after failed logins
// has its new connections closed at once, as has one over the prompt bounds; such a
// connection never enters the list and is sent nothing. At the prompt such a connection
// holds none of the two places, and leaving the prompt unanswered counts as a failure.
//
// With TLS, a connection enters the list only once its handshake has ended well; until
// then it counts toward the prompt bounds, and a failed handshake counts as a failed
// login for its address. With the telnet protocol, the session sees the byte stream
// inside it.
//
// Sessions end through one queue: their close notices are handled, and the sessions
// deleted, after the event that ended them, never under a handler of theirs.
class TcpServer : public QObject, private SessionHost
{
    Q_OBJECT

public:
    static constexpr int kMaxClients = 2;
    // Room for a burst of connects: with a short queue the kernel let connections in that the
    // queue then dropped, and those clients waited for a prompt forever.
    static constexpr int kListenQueue = 128;
    static constexpr int kLoginTimeoutMs = 30000;
    static constexpr int kHandshakeTimeoutMs = 30000;

    // `events` and `policy` must outlive the server.
    TcpServer(ServerEvents *events, const LoginPolicy *policy, QObject *parent = nullptr);
    ~TcpServer() override;      // every open connection is reset, without log lines

    // The limits and the addresses spared them; until set, the defaults of ServerLimits,
    // which spare the server's own machine.
    void SetLimits(const ServerLimits &limits);
    bool IsExempt(const QByteArray &peer) const;
    // What new connections speak: TLS with `tls` when given, and the telnet protocol
    // (inside TLS, if both) when `telnet`. Connections already accepted keep theirs.
    void SetProtocols(std::shared_ptr<const TlsContext> tls, bool telnet);
    void SetLoginTimeoutMs(int milliseconds) { m_loginTimeoutMs = milliseconds; }
    void SetHandshakeTimeoutMs(int milliseconds) { m_handshakeTimeoutMs = milliseconds; }

    // Closes any listening socket, then listens on `address` (empty: every local address,
    // IPv6 and IPv4) at the port `portText` names (see ResolvePortText). The port text is
    // kept, trimmed, even when listening fails. Throws ESocketException naming the failing
    // step; the listener is then not listening.
    void Listen(const QByteArray &portText, const QByteArray &address = {});
    // Listens on `address` at the port `portText` names while the listener listens on, and
    // only then closes the old one: a port that cannot be bound throws ESocketException and
    // leaves the listener and its port text as they were. The port it listens on already, in
    // other words, changes the text alone.
    void MoveListener(const QByteArray &portText, const QByteArray &address);
    // Closes the listening socket; accepted connections are not touched.
    void CloseListener();
    bool IsListening() const;
    // The port text last given, trimmed of blanks and control characters.
    const QByteArray &PortText() const { return m_portText; }
    // The port actually bound (useful after listening on port 0); 0 when not listening.
    quint16 LocalPort() const;
    // The address actually bound ("::" for every local address); empty when not listening.
    QByteArray LocalAddress() const;
    // What new connections speak, in words: "clear text", "TLS", "telnet", "TLS and telnet".
    QByteArray Mode() const;

    // A password given elsewhere than at the prompt (the web console's sign-in), judged as
    // the prompt judges it: refused unheard while the address is held off, a wrong one
    // counted against the address as a failed login here, a right one clearing it.
    enum class OutsideLogin { Accepted, Refused, HeldOff };
    OutsideLogin CheckOutsideLogin(const QByteArray &peer, QByteArrayView answer);

    const QList<TTcpSrvClient *> &Clients() const { return m_clients; }
    // The connections that hold one of the kMaxClients places: those that have logged in,
    // and every connection from an exempt address, even one still at the prompt. A
    // stranger's connection at the prompt holds none, or anyone could keep the owner out
    // by connecting twice and saying nothing.
    qsizetype PlacesTaken() const;
    // Where the controller's bytes go: the first entry of the list that has logged in or is
    // exempt, when that entry has logged in and is open; nullptr otherwise (the bytes are
    // dropped). A stranger's connection at the prompt is passed over, as it holds no place,
    // or anyone could hide the controller's answers by connecting and saying nothing.
    TTcpSrvClient *SerialRecipient() const;

private:
    Listener *NewListener();
    void Accept(UniqueFd socket, const QByteArray &peer);
    void HandshakeEnded(TlsTransport *transport, const QByteArray &failure, bool exempt);
    // Puts a session on `transport` into the list and sends it the welcome and the prompt;
    // one not `exempt` counts at the prompt of its address `group`.
    void StartSession(Transport *transport, bool exempt, const QByteArray &group);
    void CountAtPrompt(const QObject *connection, const QByteArray &group);
    void Uncount(const QObject *connection);
    // Whether a connection from the address group may enter now; a refusal for the prompt
    // bounds is logged at most once a minute per group.
    bool MayEnter(const QByteArray &group, qint64 now);
    // A wrong answer at the prompt (a time-out, an over-long answer, a prompt left
    // unanswered): counted against the client's address unless it is exempt, and logged
    // when it starts a hold-off.
    void LoginFailed(const QByteArray &peer);
    void LogHoldOff(const QByteArray &peer, qint64 holdOffMs);
    // Ends the acceptance of a client that has logged in: "connected!" and CR LF, or, when
    // more than kMaxClients places are taken, the busy text and the close. True when the
    // client was admitted.
    bool Admit(TTcpSrvClient *client);
    // Runs `event` as an event of the listener: an error it raises is logged, and
    // `client`, if given, is closed at once, so no acceptance is left half-done.
    template <typename Event>
    void RunListenerEvent(TTcpSrvClient *client, Event &&event);
    void DrainClosed();

    // SessionHost
    void ReportError(EventSource source, const std::exception &error) override;
    void Answered(TTcpSrvClient *client, const LoginAnswer &answer) override;
    void LineReceived(TTcpSrvClient *client) override;
    void NoticeClosed(TTcpSrvClient *client) override;
    void PromptEnded(TTcpSrvClient *client) override;
    void BoundPassed(TTcpSrvClient *client, Bound bound) override;

    ServerEvents *m_events;
    const LoginPolicy *m_policy;
    Listener *m_listener;
    ServerLimits m_limits;
    LoginPenalties m_penalties;
    QElapsedTimer m_clock;
    std::shared_ptr<const TlsContext> m_tls;
    bool m_telnet = false;
    int m_loginTimeoutMs = kLoginTimeoutMs;
    int m_handshakeTimeoutMs = kHandshakeTimeoutMs;
    QHash<const QObject *, QByteArray> m_promptGroups;   // counted prompt connections and handshakes
    QHash<QByteArray, qsizetype> m_promptsByGroup;
    LogThrottle m_refusalLog;          // refusals for the prompt bounds, per address group
    LogThrottle m_failureLog;          // failed logins, per address
    QByteArray m_portText;
    QList<TTcpSrvClient *> m_clients;
    QList<TTcpSrvClient *> m_closed;   // close notices due, in the order the connections ended
    qsizetype m_peakClients = 0;       // most sessions at once since the last crowd left
};
