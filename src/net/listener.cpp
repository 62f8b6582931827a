#include "net/listener.h"

#include "net/socket_calls.h"
#include "net/socket_exception.h"

#include <QSocketNotifier>
#include <QTimerEvent>

namespace {

// Connections taken per readiness event, so a flood cannot starve the other events.
constexpr int kAcceptsPerEvent = 64;
// How long accepting pauses when the process is out of descriptors or memory.
constexpr int kAcceptRetryMs = 100;

} // namespace

Listener::Listener(AcceptHandler onAccepted, QObject *parent)
    : QObject(parent)
    , m_onAccepted(std::move(onAccepted))
{
}

Listener::~Listener() = default;

void Listener::Listen(const QByteArray &address, quint16 port, int backlog)
{
    Close();
    if (!net::IsListenAddress(address))
        throw ESocketException("bind: invalid address: " + address.toStdString());
    net::ListenResult opened = net::OpenListener(address, port, backlog);
    if (!opened.status.ok())
        throw ESocketException::FromStatus(opened.status);
    m_socket = std::move(opened.socket);
    m_notifier = new QSocketNotifier(qintptr(m_socket.Get()), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &Listener::AcceptPending);
}

void Listener::Close()
{
    m_acceptRetry.stop();
    delete m_notifier;
    m_notifier = nullptr;
    m_socket.Reset();
}

QByteArray Listener::LocalAddress() const
{
    return m_socket.IsValid() ? net::LocalAddress(m_socket.Get()) : QByteArray();
}

quint16 Listener::LocalPort() const
{
    return m_socket.IsValid() ? net::LocalPort(m_socket.Get()) : 0;
}

void Listener::AcceptPending()
{
    for (int i = 0; i < kAcceptsPerEvent && m_socket.IsValid(); ++i) {
        net::AcceptResult taken = net::Accept(m_socket.Get());
        switch (taken.kind) {
        case net::AcceptResult::Accepted:
            m_onAccepted(std::move(taken.socket), taken.peer);
            continue;
        case net::AcceptResult::Skipped:
            continue;
        case net::AcceptResult::OutOfResources:
            // The pending connection stays queued; polling again at once would spin.
            m_notifier->setEnabled(false);
            m_acceptRetry.start(kAcceptRetryMs, this);
            return;
        case net::AcceptResult::NothingPending:
            return;
        }
    }
}

void Listener::timerEvent(QTimerEvent *event)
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
