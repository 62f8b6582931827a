/*
 * Accept checks each connection against hold-offs and prompt bounds, wraps the socket in a plain
 * transport and, with TLS, a handshake transport that reports to HandshakeEnded. StartSession adds
 * telnet when set, creates the session and sends the welcome and prompt; the session's answer
 * comes back to Answered, which checks the password, updates the penalty table and admits or
 * refuses. Prompt places are counted per connection in m_promptGroups and per group in
 * m_promptsByGroup, from entry until the prompt ends or the session is drained. Close notices are
 * queued, and DrainClosed logs, removes and deletes the sessions in a later event.
 */
#include "sessions/tcp_server.h"

#include "sessions/duration_format.h"
#include "net/listener.h"
#include "sessions/login_check.h"
#include "net/plain_transport.h"
#include "net/port_text.h"
#include "platform/process.h"
#include "net/socket_calls.h"
#include "net/telnet_transport.h"
#include "platform/text_trim.h"
#include "net/tls_transport.h"

#include <algorithm>
#include <typeinfo>

namespace {

// How many sessions at once make it worth trimming the heap once they have all gone.
constexpr qsizetype kTrimAfterPeak = 64;
// A refusal for the prompt bounds is logged at most this often per address group.
constexpr qint64 kRefusalLogIntervalMs = 60000;
// A failed login at most this often per address: enough for a log watcher to act on.
constexpr qint64 kFailureLogIntervalMs = 1000;

// The prompt and the refusal text go out without a line end; the banner and the busy text carry CR
// LF.
constexpr QByteArrayView kPrompt = "Password:";
constexpr QByteArrayView kLoginIncorrect = "Login incorrect";
constexpr QByteArrayView kBanner = "connected!\r\n";
constexpr QByteArrayView kBusy = "Please wait! Another Client is using the Server.\r\n";

// Settings give seconds, the table takes milliseconds: 30 s becomes 30000.
LoginPenalties::Policy PolicyOf(const ServerLimits &limits)
{
    return {limits.Failures, limits.HoldOffSeconds * 1000, limits.HoldOffMaxSeconds * 1000};
}

} // namespace

// Errors are reported with Server as the source; when RunGuarded reports a failure, a given client
// is closed at once, while with nullptr only the log line results.
template <typename Event>
void TcpServer::RunListenerEvent(TTcpSrvClient *client, Event &&event)
{
    const auto report = [this](EventSource source, const std::exception &error) { ReportError(source, error); };
    if (!RunGuarded(report, EventSource::Server, std::forward<Event>(event)) && client)
        client->BeginClose(true);
}

// m_limits is declared before m_penalties, so it is initialised first and the table starts from
// the default limits.
TcpServer::TcpServer(ServerEvents *events, const LoginPolicy *policy, QObject *parent)
    : QObject(parent)
    , m_events(events)
    , m_policy(policy)
    , m_listener(NewListener())
    , m_penalties(PolicyOf(m_limits))
    , m_refusalLog(kRefusalLogIntervalMs)
    , m_failureLog(kFailureLogIntervalMs)
{
    // Every time passed to the penalty table and the throttles is read from this clock, so it must
    // run before the first event.
    m_clock.start();
}

void TcpServer::SetLimits(const ServerLimits &limits)
{
    m_limits = limits;
    // A new table forgets every failure count and current hold-off, and its capacity returns to
    // the default.
    m_penalties = LoginPenalties(PolicyOf(limits));
}

void TcpServer::SetProtocols(std::shared_ptr<const TlsContext> tls, bool telnet)
{
    m_tls = std::move(tls);
    m_telnet = telnet;
}

bool TcpServer::IsExempt(const QByteArray &peer) const
{
    return AddressPrefix::AnyContains(m_limits.Exempt, peer);
}

void TcpServer::LoginFailed(const QByteArray &peer)
{
    // Exempt addresses are neither logged nor counted.
    if (IsExempt(peer))
        return;
    const qint64 now = m_clock.elapsed();
    if (m_failureLog.Allow(peer, now))
        m_events->Log("Login failed from " + peer);
    // The log line names the exact peer, but the count is kept under its address group, so peers
    // of one group share one count and one hold-off.
    LogHoldOff(peer, m_penalties.Failure(AddressGroup(peer), now));
}

void TcpServer::LogHoldOff(const QByteArray &peer, qint64 holdOffMs)
{
    if (holdOffMs > 0)
        m_events->Log("Holding off " + AddressGroup(peer) + " for " + QByteArray::number(holdOffMs / 1000)
                      + " s after failed logins");
}

bool TcpServer::MayEnter(const QByteArray &group, qint64 now)
{
    if (m_penalties.HeldOffFor(group, now) > 0)
        return false;               // said once, when the hold-off began
    // Both bounds count handshakes and sessions at the prompt alike; with PromptPerAddress 2, a
    // group that already has 2 counted is refused.
    if (m_promptsByGroup.value(group) < m_limits.PromptPerAddress
        && m_promptGroups.size() < m_limits.PromptTotal)
        return true;
    // Throttled per group, so a flood of refused connects writes at most one line per interval.
    if (!m_refusalLog.Allow(group, now))
        return false;
    // Run as a listener event without a client, so an error from the log writer is reported
    // instead of escaping Accept.
    RunListenerEvent(nullptr, [&] { m_events->Log("Too many connections at the password prompt from " + group); });
    return false;
}

void TcpServer::PromptEnded(TTcpSrvClient *client)
{
    Uncount(client);
}

// Harmless for a connection never counted (exempt) or already uncounted at the prompt's end; a
// group whose count reaches zero is erased, so the hash holds only groups with connections.
void TcpServer::Uncount(const QObject *connection)
{
    const auto counted = m_promptGroups.find(connection);
    if (counted == m_promptGroups.end())
        return;
    const auto group = m_promptsByGroup.find(*counted);
    if (group != m_promptsByGroup.end() && --*group <= 0)
        m_promptsByGroup.erase(group);
    m_promptGroups.erase(counted);
}

void TcpServer::BoundPassed(TTcpSrvClient *client, Bound bound)
{
    RunListenerEvent(nullptr, [&] {
        m_events->Log(bound == Bound::Line ? "Line too long from " + client->PeerAddr() + ": connection closed"
                                           : "Client " + client->PeerAddr() + " does not read: connection dropped");
    });
}

TcpServer::~TcpServer()
{
    CloseListener();
    // Sessions and lingering closes are children: their destructors reset what is open.
}

void TcpServer::Listen(const QByteArray &portText, const QByteArray &address)
{
    CloseListener();
    m_portText = TrimControl(portText);
    m_listener->Listen(address, ResolvePortText(m_portText), kListenQueue);
}

Listener *TcpServer::NewListener()
{
    // Each listener hands its accepted sockets and peer address text to Accept.
    return new Listener([this](UniqueFd socket, const QByteArray &peer) { Accept(std::move(socket), peer); }, this);
}

void TcpServer::MoveListener(const QByteArray &portText, const QByteArray &address)
{
    const QByteArray trimmed = TrimControl(portText);
    const quint16 port = ResolvePortText(trimmed);
    if (m_listener->IsListening() && port == m_listener->LocalPort()) {
        m_portText = trimmed;       // the same port in other words: nothing to bind
        return;
    }
    // Held in a unique_ptr so a throw from Listen deletes the new listener and leaves m_listener
    // untouched; the old one is swapped out and deleted only after success.
    std::unique_ptr<Listener> moved(NewListener());
    moved->Listen(address, port, kListenQueue);
    delete std::exchange(m_listener, moved.release());
    m_portText = trimmed;
}

void TcpServer::CloseListener()
{
    m_listener->Close();
}

bool TcpServer::IsListening() const
{
    return m_listener->IsListening();
}

QByteArray TcpServer::LocalAddress() const
{
    return m_listener->LocalAddress();
}

QByteArray TcpServer::Mode() const
{
    if (m_tls)
        return m_telnet ? "TLS and telnet" : "TLS";
    return m_telnet ? "telnet" : "clear text";
}

quint16 TcpServer::LocalPort() const
{
    return m_listener->LocalPort();
}

void TcpServer::Accept(UniqueFd socket, const QByteArray &peer)
{
    // Exempt connections get an empty group and are never counted at the prompt or penalised.
    const bool exempt = IsExempt(peer);
    const QByteArray group = exempt ? QByteArray() : AddressGroup(peer);
    if (!exempt && !MayEnter(group, m_clock.elapsed()))
        return;                     // the socket closes here, nothing sent
    // Keep-alive is set only when an idle time is configured; the values are narrowed to int for
    // the socket call.
    if (m_limits.KeepAliveIdle > 0)
        net::SetKeepAlive(socket.Get(), int(m_limits.KeepAliveIdle), int(m_limits.KeepAliveInterval),
                          int(m_limits.KeepAliveProbes));
    // A handshake is several flights and each text its own record: with Nagle's rule a
    // client waited a delayed acknowledgement for its prompt. Clear text keeps the
    // system's default.
    if (m_tls)
        net::SetNoDelay(socket.Get());
    auto *plain = new PlainTransport(std::move(socket), peer, this, nullptr);
    plain->SetQueueBound(kMaxQueuedBeforeLogin);
    if (!m_tls) {
        StartSession(plain, exempt, group);
        return;
    }
    // The TLS transport wraps the plain one and reports to HandshakeEnded whether the handshake
    // succeeds or fails; whether the peer is exempt is fixed at accept time.
    auto *tls = new TlsTransport(plain, *m_tls, m_handshakeTimeoutMs,
                                 [this, exempt](TlsTransport *transport, const QByteArray &failure) {
                                     HandshakeEnded(transport, failure, exempt);
                                 },
                                 this);
    // The handshake is counted under the TLS transport, so connections still handshaking use up
    // the prompt bounds.
    if (!exempt)
        CountAtPrompt(tls, group);
}

void TcpServer::CountAtPrompt(const QObject *connection, const QByteArray &group)
{
    m_promptGroups.insert(connection, group);
    ++m_promptsByGroup[group];
}

void TcpServer::HandshakeEnded(TlsTransport *transport, const QByteArray &failure, bool exempt)
{
    // The group is read before Uncount erases it; an exempt handshake was never counted and yields
    // an empty group.
    const auto counted = m_promptGroups.constFind(transport);
    const QByteArray group = counted != m_promptGroups.cend() ? *counted : QByteArray();
    // The session takes over the place at the prompt the handshake held.
    Uncount(transport);
    // An empty failure text means the handshake succeeded.
    if (failure.isEmpty()) {
        StartSession(transport, exempt, group);
        return;
    }
    const QByteArray peer = transport->PeerAddress();
    // A failed handshake counts against the group directly, possibly starting a hold-off, without
    // the throttled "Login failed" line.
    RunListenerEvent(nullptr, [&] {
        m_events->Log("TLS handshake failed from " + peer + ": " + failure);
        if (!exempt)
            LogHoldOff(peer, m_penalties.Failure(group, m_clock.elapsed()));
    });
}

void TcpServer::StartSession(Transport *transport, bool exempt, const QByteArray &group)
{
    // Telnet wraps whichever transport arrived, TLS or plain, so the session sees the bytes inside
    // it.
    if (m_telnet)
        transport = new TelnetTransport(transport);
    auto *client = new TTcpSrvClient(transport, this, this);
    client->SetBounds(m_limits.LineMax, m_limits.QueueMax);
    if (!exempt)
        CountAtPrompt(client, group);
    m_clients.append(client);
    // The peak feeds DrainClosed's decision to trim the heap.
    m_peakClients = qMax(m_peakClients, m_clients.size());
    // Passing the client makes an error here close it at once, so no session is left
    // half-welcomed.
    RunListenerEvent(client, [&] {
        m_events->Log("Client connecting: " + client->PeerAddr());
        client->MarkConnected();
        client->SendText(m_policy->Welcome() + "\n\r");
        client->HideInput();
        client->SendText(kPrompt);
        client->WaitForPassword(m_loginTimeoutMs);
    });
}

void TcpServer::Answered(TTcpSrvClient *client, const LoginAnswer &answer)
{
    RunListenerEvent(client, [&] {
        if (answer.kind == LoginAnswer::Disconnected) {
            // Leaving the prompt unanswered is a guess that gave up: without this count, a
            // stranger could hold a prompt open for 29 s, reconnect, and never be held off.
            LoginFailed(client->PeerAddr());
            return;
        }
        // An over-long answer is refused without being compared.
        const bool right = answer.kind != LoginAnswer::TooLong && PasswordMatches(answer.text, m_policy->Password());
        if (!right) {
            LoginFailed(client->PeerAddr());
            // Input already received is discarded before the refusal goes out and the close is
            // requested.
            client->DiscardInput();
            client->SendText(kLoginIncorrect);
            client->RequestClose();
            return;
        }
        // Only non-exempt peers clear a count, matching LoginFailed, which never counts exempt
        // ones.
        if (!IsExempt(client->PeerAddr()))
            m_penalties.Success(AddressGroup(client->PeerAddr()));
        client->SetLoggedIn();
        // Admit runs after SetLoggedIn, so PlacesTaken includes this client: with kMaxClients 2, a
        // third logged-in client makes 3 > 2 and gets the busy text.
        if (Admit(client))
            client->StartLineMode();
    });
}

TcpServer::OutsideLogin TcpServer::CheckOutsideLogin(const QByteArray &peer, QByteArrayView answer)
{
    const bool exempt = IsExempt(peer);
    // A held-off peer is refused before its password is compared, so it cannot keep guessing
    // during the hold-off.
    if (!exempt && m_penalties.HeldOffFor(AddressGroup(peer), m_clock.elapsed()) > 0)
        return OutsideLogin::HeldOff;
    if (!PasswordMatches(answer, m_policy->Password())) {
        LoginFailed(peer);
        return OutsideLogin::Refused;
    }
    if (!exempt)
        m_penalties.Success(AddressGroup(peer));
    return OutsideLogin::Accepted;
}

qsizetype TcpServer::PlacesTaken() const
{
    return std::count_if(m_clients.cbegin(), m_clients.cend(), [this](const TTcpSrvClient *client) {
        return client->LoggedIn() || IsExempt(client->PeerAddr());
    });
}

TTcpSrvClient *TcpServer::SerialRecipient() const
{
    // Walks in acceptance order, and the first place-holding entry decides: for [stranger at
    // prompt, logged-in A] it returns A; for [exempt at prompt, logged-in A] it returns nullptr.
    for (TTcpSrvClient *client : m_clients) {
        if (client->LoggedIn())
            return client->IsOpen() ? client : nullptr;
        if (IsExempt(client->PeerAddr()))
            return nullptr;
    }
    return nullptr;
}

bool TcpServer::Admit(TTcpSrvClient *client)
{
    if (PlacesTaken() > kMaxClients) {
        client->SendText(kBusy);
        client->BeginClose();
        return false;
    }
    client->SendText(kBanner);
    return true;
}

void TcpServer::LineReceived(TTcpSrvClient *client)
{
    m_events->ClientLine(client);
}

void TcpServer::ReportError(EventSource source, const std::exception &error)
{
    // The listener keeps listening after its own errors; a client whose line failed is
    // closed by its session.
    const char *prefix = source == EventSource::Server ? "Server exception occured: " : "Client exception occured: ";
    // The exception's dynamic type name comes before its message.
    m_events->Log(prefix + TypeName(typeid(error)) + ": " + QByteArray(error.what()));
}

void TcpServer::NoticeClosed(TTcpSrvClient *client)
{
    // Only the first notice of a batch schedules DrainClosed; later ones join the list it will
    // take.
    if (m_closed.isEmpty())
        QMetaObject::invokeMethod(this, &TcpServer::DrainClosed, Qt::QueuedConnection);
    m_closed.append(client);
}

void TcpServer::DrainClosed()
{
    // Taken whole first: a log line handled here may not add to the list being walked.
    const QList<TTcpSrvClient *> closed = std::exchange(m_closed, {});
    for (TTcpSrvClient *client : closed) {
        RunListenerEvent(nullptr, [&] {
            m_events->Log("Client disconnected: " + client->PeerAddr() + "   Duration: "
                          + FormatDuration(client->ConnectedMs())
                          + (client->PeerStoppedAnswering() ? "   (peer stopped answering)" : ""));
        });
        // Removed from the list and from the prompt counts before deletion, so neither keeps a
        // pointer to a deleted session.
        m_clients.removeOne(client);
        Uncount(client);
        delete client;
    }
    // Trims once the count is back to kMaxClients or fewer after a peak of at least
    // kTrimAfterPeak; resetting the peak makes it fire once per crowd. A peak of 70 with 2 left
    // triggers a trim and sets the peak to 2.
    if (m_clients.size() <= kMaxClients && m_peakClients >= kTrimAfterPeak) {
        m_peakClients = m_clients.size();
        QMetaObject::invokeMethod(this, [] { ReleaseFreeMemory(); }, Qt::QueuedConnection);
    }
}
