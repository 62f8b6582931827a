#pragma once

#include "net/transport.h"
#include "platform/unique_fd.h"

#include <QBasicTimer>

class QSocketNotifier;

// A clear-text TCP connection on a non-blocking socket, driven by the event loop.
class PlainTransport final : public Transport
{
public:
    // How long a closing connection may take nothing before it is reset.
    static constexpr int kCloseTimeoutMs = 10000;

    // Takes `socket`, a connected non-blocking TCP socket. A graceful close hands the
    // socket to a lingering close owned by `lingerOwner`, which must outlive this object
    // or reset what it holds when it goes.
    PlainTransport(UniqueFd socket, const QByteArray &peer, QObject *lingerOwner, QObject *parent);
    ~PlainTransport() override;

    void SetEvents(TransportEvents *events) override { m_events = events; }
    const QByteArray &PeerAddress() const override { return m_peer; }
    void Write(QByteArrayView bytes) override;
    qsizetype QueuedBytes() const override { return m_out.size() - m_outOffset; }
    void Close(bool dropQueued) override;
    bool PeerStoppedAnswering() const override { return m_peerStoppedAnswering; }
    void SetQueueBound(qsizetype bytes) override { m_queueBound = bytes; }
    bool Overflowed() const override { return m_overflowed; }

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    enum class State { Open, Closing, Closed };

    void OnReadable();
    void OnWritable();
    bool Flush();               // false when the connection was lost
    void SendFin();
    // Resets the connection; `error` is the failed call's, 0 for our own time-out.
    void Lose(int error = 0);
    void SetWriteWatch(bool on);

    UniqueFd m_socket;
    QByteArray m_peer;
    QObject *m_lingerOwner;
    TransportEvents *m_events = nullptr;
    QSocketNotifier *m_readNotifier;
    QSocketNotifier *m_writeNotifier;
    QBasicTimer m_closeTimer;
    State m_state = State::Open;
    bool m_peerClosed = false;
    bool m_peerStoppedAnswering = false;
    bool m_overflowed = false;
    qsizetype m_queueBound = 0;
    QByteArray m_out;           // outgoing queue from m_outOffset on
    qsizetype m_outOffset = 0;
};
