#include "net/plain_transport.h"

#include "net/lingering_close.h"
#include "net/socket_calls.h"

#include <QEvent>
#include <QSocketNotifier>
#include <QTimerEvent>

namespace {

// Most bytes taken from one connection per read event, so one busy client cannot hold
// up the others.
constexpr qsizetype kReadChunk = 16 * 1024;
constexpr int kReadsPerEvent = 4;

// Calls its transport straight from the event: QSocketNotifier would emit two activated()
// signals for each one, which nothing else listens to and which cost a good part of what a
// relayed line costs in user space.
class TransportNotifier final : public QSocketNotifier
{
public:
    using Handler = void (PlainTransport::*)();

    TransportNotifier(int socket, Type type, PlainTransport *transport, Handler handler)
        : QSocketNotifier(qintptr(socket), type, transport)
        , m_transport(transport)
        , m_handler(handler)
    {
    }

protected:
    bool event(QEvent *event) override
    {
        // Qt's dispatcher on Windows tells a peer's close apart from input (SockClose); to
        // a read it is the same: the read finds the end of the stream.
        if (event->type() != QEvent::SockAct && event->type() != QEvent::SockClose)
            return QSocketNotifier::event(event);
        (m_transport->*m_handler)();
        return true;
    }

private:
    PlainTransport *m_transport;
    Handler m_handler;
};

} // namespace

PlainTransport::PlainTransport(UniqueFd socket, const QByteArray &peer, QObject *lingerOwner,
                               QObject *parent)
    : Transport(parent)
    , m_socket(std::move(socket))
    , m_peer(peer)
    , m_lingerOwner(lingerOwner)
    , m_readNotifier(new TransportNotifier(m_socket.Get(), QSocketNotifier::Read, this,
                                           &PlainTransport::OnReadable))
    , m_writeNotifier(new TransportNotifier(m_socket.Get(), QSocketNotifier::Write, this,
                                            &PlainTransport::OnWritable))
{
    m_writeNotifier->setEnabled(false);
}

PlainTransport::~PlainTransport()
{
    net::ResetAndClose(std::move(m_socket));
}

void PlainTransport::Write(QByteArrayView bytes)
{
    if (m_state != State::Open || bytes.isEmpty() || m_overflowed)
        return;
    const bool wasEmpty = m_outOffset == m_out.size();
    m_out.append(bytes);
    if (wasEmpty && !Flush())
        return;
    if (m_queueBound > 0 && QueuedBytes() > m_queueBound) {
        // The peer makes us answer more than it reads. Lost after the current event, not
        // now: the handler that writes may write more, and must not see its connection
        // vanish under it; what it writes meanwhile is dropped.
        m_overflowed = true;
        QMetaObject::invokeMethod(this, [this] { Lose(); }, Qt::QueuedConnection);
    }
}

bool PlainTransport::Flush()
{
    while (m_outOffset < m_out.size()) {
        const net::IoResult sent = net::Send(m_socket.Get(), m_out.constData() + m_outOffset,
                                             m_out.size() - m_outOffset);
        if (sent.kind == net::IoResult::Transferred && sent.bytes > 0) {
            m_outOffset += sent.bytes;
            if (m_state == State::Closing)
                m_closeTimer.start(kCloseTimeoutMs, this);  // progress: the peer is taking bytes
            continue;
        }
        if (sent.kind == net::IoResult::WouldBlock) {
            // Keep the unsent rest; compact once most of the buffer has gone out.
            if (m_outOffset > m_out.size() / 2) {
                m_out.remove(0, m_outOffset);
                m_outOffset = 0;
            }
            SetWriteWatch(true);
            return true;
        }
        Lose(sent.error.Error());   // reset by the network, or the peer stopped answering
        return false;
    }
    m_out.clear();
    m_outOffset = 0;
    SetWriteWatch(false);
    return true;
}

void PlainTransport::SetWriteWatch(bool on)
{
    if (m_writeNotifier->isEnabled() != on)
        m_writeNotifier->setEnabled(on);
}

void PlainTransport::OnWritable()
{
    if (m_state == State::Closed || !Flush())
        return;
    if (m_state == State::Closing && m_out.isEmpty())
        SendFin();
}

void PlainTransport::OnReadable()
{
    char buffer[kReadChunk];
    for (int i = 0; i < kReadsPerEvent && m_state != State::Closed && !m_peerClosed; ++i) {
        const net::IoResult read = net::Receive(m_socket.Get(), buffer, sizeof buffer);
        switch (read.kind) {
        case net::IoResult::Transferred:
            if (m_state == State::Open)
                m_events->Received(QByteArrayView(buffer, read.bytes));
            // A short read emptied the socket; the notifier fires again when more comes.
            if (read.bytes < kReadChunk)
                return;
            continue;
        case net::IoResult::EndOfStream:
            m_peerClosed = true;
            m_readNotifier->setEnabled(false);
            if (m_state == State::Open)
                m_events->PeerClosed();
            else if (m_state == State::Closing && m_out.isEmpty())
                SendFin();
            return;
        case net::IoResult::WouldBlock:
            return;
        case net::IoResult::Failed:
            Lose(read.error.Error());
            return;
        }
    }
}

void PlainTransport::Close(bool dropQueued)
{
    if (m_state != State::Open)
        return;
    m_state = State::Closing;
    if (dropQueued) {
        m_out.clear();
        m_outOffset = 0;
    }
    if (m_out.size() > m_outOffset) {
        m_closeTimer.start(kCloseTimeoutMs, this);
        SetWriteWatch(true);
    } else {
        SendFin();
    }
}

void PlainTransport::SendFin()
{
    m_closeTimer.stop();
    SetWriteWatch(false);
    m_readNotifier->setEnabled(false);
    const bool halfClosed = net::ShutdownWrite(m_socket.Get()).ok();
    if (halfClosed && !m_peerClosed)
        new LingeringClose(std::move(m_socket), kCloseTimeoutMs, m_lingerOwner);
    else
        m_socket.Reset();
    m_state = State::Closed;
    m_events->Closed();
}

void PlainTransport::Lose(int error)
{
    if (m_state == State::Closed)
        return;
    m_peerStoppedAnswering = net::IsPeerTimeout(error);
    m_closeTimer.stop();
    m_readNotifier->setEnabled(false);
    SetWriteWatch(false);
    net::ResetAndClose(std::move(m_socket));
    m_out.clear();
    m_outOffset = 0;
    m_state = State::Closed;
    m_events->Lost();
}

void PlainTransport::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_closeTimer.timerId())
        Lose();                     // the peer took nothing for too long
    else
        QObject::timerEvent(event);
}
