#include "tcp_server.h"

#include "listener.h"
#include "plain_transport.h"
#include "port_text.h"
#include "process.h"
#include "socket_calls.h"
#include "telnet_transport.h"
#include "text_trim.h"
#include "tls_transport.h"

#include <QPointer>

#include <algorithm>

namespace {

// How many sessions at once make it worth trimming the heap once they have all gone.
constexpr qsizetype kTrimAfterPeak = 64;
// A refusal for the prompt bounds is logged at most this often per address group.
constexpr qint64 kRefusalLogIntervalMs = 60000;
// Past this many remembered refusals, those older than the interval are forgotten.
constexpr qsizetype kRefusalLogMemory = 1024;

LoginPenalties::Policy PolicyOf(const ServerLimits &limits)
{
    return {limits.Failures, limits.HoldOffSeconds * 1000, limits.HoldOffMaxSeconds * 1000};
}

} // namespace

TcpServer::TcpServer(QObject *parent)
    : QObject(parent)
    , m_listener(new Listener([this](UniqueFd socket, const QByteArray &peer) {
                                  Accept(std::move(socket), peer);
                              },
                              this))
    , m_exempt(ParsePrefixes(m_limits.Exempt))
    , m_penalties(PolicyOf(m_limits))
{
    m_clock.start();
}

void TcpServer::SetLimits(const ServerLimits &limits, std::vector<AddressPrefix> exempt)
{
    m_limits = limits;
    m_exempt = std::move(exempt);
    m_penalties = LoginPenalties(PolicyOf(limits));
}

void TcpServer::SetProtocols(std::shared_ptr<const TlsContext> tls, bool telnet)
{
    m_tls = std::move(tls);
    m_telnet = telnet;
}

bool TcpServer::IsExempt(const QByteArray &peer) const
{
    return AddressPrefix::AnyContains(m_exempt, peer);
}

qint64 TcpServer::LoginFailed(TTcpSrvClient *client)
{
    if (IsExempt(client->PeerAddr()))
        return 0;
    return m_penalties.Failure(AddressGroup(client->PeerAddr()), m_clock.elapsed());
}

void TcpServer::LoginSucceeded(TTcpSrvClient *client)
{
    if (!IsExempt(client->PeerAddr()))
        m_penalties.Success(AddressGroup(client->PeerAddr()));
}

bool TcpServer::MayEnter(const QByteArray &group, qint64 now)
{
    if (m_penalties.HeldOffFor(group, now) > 0)
        return false;               // said once, when the hold-off began
    if (m_promptsByGroup.value(group) < m_limits.PromptPerAddress
        && m_promptGroups.size() < m_limits.PromptTotal)
        return true;
    const auto logged = m_promptRefusalLogged.constFind(group);
    if (logged != m_promptRefusalLogged.cend() && now - *logged < kRefusalLogIntervalMs)
        return false;
    if (m_promptRefusalLogged.size() >= kRefusalLogMemory)
        m_promptRefusalLogged.removeIf([now](const auto &entry) { return now - entry.value() >= kRefusalLogIntervalMs; });
    m_promptRefusalLogged.insert(group, now);
    RunListenerEvent(nullptr, [&] {
        if (OnPromptBoundRefused)
            OnPromptBoundRefused(group);
    });
    return false;
}

void TcpServer::PromptEnded(TTcpSrvClient *client)
{
    Uncount(client);
}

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
        if (OnBoundPassed)
            OnBoundPassed(client, bound);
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

void TcpServer::CloseListener()
{
    m_listener->Close();
}

bool TcpServer::IsListening() const
{
    return m_listener->IsListening();
}

quint16 TcpServer::LocalPort() const
{
    return m_listener->LocalPort();
}

void TcpServer::Accept(UniqueFd socket, const QByteArray &peer)
{
    const bool exempt = IsExempt(peer);
    const QByteArray group = exempt ? QByteArray() : AddressGroup(peer);
    if (!exempt && !MayEnter(group, m_clock.elapsed()))
        return;                     // the socket closes here, nothing sent
    // A handshake is several flights and each text its own record: with Nagle's rule a
    // client waited a delayed acknowledgement for its prompt. Clear text keeps the
    // system's default.
    if (m_tls)
        net::SetNoDelay(socket.Get());
    auto *plain = new PlainTransport(std::move(socket), peer, this, nullptr);
    if (!m_tls) {
        StartSession(plain, exempt, group);
        return;
    }
    auto *tls = new TlsTransport(plain, *m_tls, m_handshakeTimeoutMs,
                                 [this, exempt](TlsTransport *transport, const QByteArray &failure) {
                                     HandshakeEnded(transport, failure, exempt);
                                 },
                                 this);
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
    const auto counted = m_promptGroups.constFind(transport);
    const QByteArray group = counted != m_promptGroups.cend() ? *counted : QByteArray();
    // The session takes over the place at the prompt the handshake held.
    Uncount(transport);
    if (failure.isEmpty()) {
        StartSession(transport, exempt, group);
        return;
    }
    const qint64 holdOffMs = exempt ? 0 : m_penalties.Failure(group, m_clock.elapsed());
    const QByteArray peer = transport->PeerAddress();
    RunListenerEvent(nullptr, [&] {
        if (OnHandshakeFailed)
            OnHandshakeFailed(peer, failure, holdOffMs);
    });
}

void TcpServer::StartSession(Transport *transport, bool exempt, const QByteArray &group)
{
    if (m_telnet)
        transport = new TelnetTransport(transport);
    auto *client = new TTcpSrvClient(transport, this, this);
    client->Banner = Banner;
    client->SetBounds(m_limits.LineMax, m_limits.QueueMax);
    if (!exempt)
        CountAtPrompt(client, group);
    m_clients.append(client);
    m_peakClients = qMax(m_peakClients, m_clients.size());
    RunListenerEvent(client, [&] {
        if (OnClientConnect)
            OnClientConnect(client);
    });
}

qsizetype TcpServer::PlacesTaken() const
{
    return std::count_if(m_clients.cbegin(), m_clients.cend(), [this](const TTcpSrvClient *client) {
        return client->LoggedIn || IsExempt(client->PeerAddr());
    });
}

bool TcpServer::Admit(TTcpSrvClient *client)
{
    if (PlacesTaken() > kMaxClients) {
        client->Banner = BannerToBusy;
        client->SendText(BannerToBusy + "\r\n");
        client->BeginClose();
        return false;
    }
    client->SendText(client->Banner + "\r\n");
    return true;
}

void TcpServer::RunListenerEvent(TTcpSrvClient *client, const std::function<void()> &event)
{
    if (!RunGuarded(m_reporter, EventSource::Server, event) && client)
        client->BeginClose(true);
}

void TcpServer::NoticeClosed(TTcpSrvClient *client)
{
    QMetaObject::invokeMethod(
        this, [this, session = QPointer<TTcpSrvClient>(client)] {
            if (session)
                HandleCloseNotice(session);
        },
        Qt::QueuedConnection);
}

void TcpServer::HandleCloseNotice(TTcpSrvClient *client)
{
    RunListenerEvent(nullptr, [&] {
        if (OnClientDisconnect)
            OnClientDisconnect(client);
    });
    m_clients.removeOne(client);
    client->deleteLater();
    if (m_clients.size() <= kMaxClients && m_peakClients >= kTrimAfterPeak) {
        m_peakClients = m_clients.size();
        QMetaObject::invokeMethod(this, [] { ReleaseFreeMemory(); }, Qt::QueuedConnection);
    }
}
