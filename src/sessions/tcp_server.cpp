#include "tcp_server.h"

#include "listener.h"
#include "plain_transport.h"
#include "port_text.h"
#include "process.h"
#include "text_trim.h"

#include <QPointer>

namespace {

// How many sessions at once make it worth trimming the heap once they have all gone.
constexpr qsizetype kTrimAfterPeak = 64;

} // namespace

TcpServer::TcpServer(QObject *parent)
    : QObject(parent)
    , m_listener(new Listener([this](UniqueFd socket, const QByteArray &peer) {
                                  Accept(std::move(socket), peer);
                              },
                              this))
{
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
    auto *client = new TTcpSrvClient(new PlainTransport(std::move(socket), peer, this, nullptr), this, this);
    client->Banner = Banner;
    m_clients.append(client);
    m_peakClients = qMax(m_peakClients, m_clients.size());
    RunListenerEvent(client, [&] {
        if (OnClientConnect)
            OnClientConnect(client);
    });
}

bool TcpServer::Admit(TTcpSrvClient *client)
{
    if (m_clients.size() > kMaxClients) {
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
