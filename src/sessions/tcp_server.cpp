#include "tcp_server.h"

#include "lingering_close.h"
#include "port_text.h"
#include "socket_exception.h"
#include "tcp_srv_client.h"
#include "text_trim.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <arpa/inet.h>
#include <cerrno>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Connections taken per readiness event, so a flood cannot starve the other events.
constexpr int kAcceptsPerEvent = 64;
// How long accepting pauses when the process is out of descriptors or memory.
constexpr int kAcceptRetryMs = 100;
// How many sessions at once make it worth trimming the heap once they have all gone.
constexpr qsizetype kTrimAfterPeak = 64;

bool IsOutOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

TcpServer::TcpServer(QObject *parent)
    : QObject(parent)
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
    const quint16 port = ResolvePortText(m_portText);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.constData(), &addr.sin_addr) != 1)
        throw ESocketException("bind: invalid address: " + address.toStdString());

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw ESocketException::FromErrno("socket", errno);
    // Lets the listener bind again while connections accepted on the same port are still
    // open (a restart on the same port); a port another listener holds still fails.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        const int error = errno;
        ::close(fd);
        throw ESocketException::FromErrno("bind", error);
    }
    if (::listen(fd, kListenQueue) != 0) {
        const int error = errno;
        ::close(fd);
        throw ESocketException::FromErrno("listen", error);
    }
    m_fd = fd;
    m_notifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TcpServer::AcceptPending);
}

void TcpServer::CloseListener()
{
    m_acceptRetry.stop();
    delete m_notifier;
    m_notifier = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

quint16 TcpServer::LocalPort() const
{
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &length) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

void TcpServer::AcceptPending()
{
    for (int i = 0; i < kAcceptsPerEvent && m_fd >= 0; ++i) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr *>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (IsOutOfResources(error)) {
                // The pending connection stays queued; polling again at once would spin.
                m_notifier->setEnabled(false);
                m_acceptRetry.start(kAcceptRetryMs, this);
            }
            // EAGAIN: nothing more pending. A connection aborted before we took it, or a
            // network error the new socket reported, is simply skipped.
            if (error == EAGAIN || error == EWOULDBLOCK || IsOutOfResources(error))
                return;
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);

        auto *client = new TTcpSrvClient(fd, QByteArray(text), this);
        client->Banner = Banner;
        m_clients.append(client);
        m_peakClients = qMax(m_peakClients, m_clients.size());
        RunListenerEvent(client, [&] {
            if (OnClientConnect)
                OnClientConnect(client);
        });
    }
}

void TcpServer::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_acceptRetry.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    m_acceptRetry.stop();
    if (m_notifier) {
        m_notifier->setEnabled(true);
        AcceptPending();
    }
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
    try {
        event();
        return;
    } catch (const std::exception &error) {
        ReportBgException(error);
    } catch (...) {
        ReportBgException(std::runtime_error("unknown error"));
    }
    if (client)
        client->BeginClose(true);
}

void TcpServer::ReportBgException(const std::exception &error)
{
    bool canClose = true;
    if (OnBgException) {
        try {
            OnBgException(error, canClose);
        } catch (...) {
        }
    }
    if (canClose)
        CloseListener();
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
        // After a crowd has gone, hand the memory its sessions used back to the system;
        // the allocator would otherwise keep the whole high-water mark for good.
        m_peakClients = m_clients.size();
        QMetaObject::invokeMethod(this, [] { ::malloc_trim(0); }, Qt::QueuedConnection);
    }
}
