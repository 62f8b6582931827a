#pragma once

#include "platform/unique_fd.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QObject>

#include <functional>

class QSocketNotifier;

// A listening TCP socket driven by the event loop. Each accepted connection is handed
// over, non-blocking, with the client's address; the listener keeps nothing of it. While
// the process is out of descriptors or memory, pending connections wait in the kernel's
// queue and accepting pauses briefly instead of spinning.
class Listener : public QObject
{
public:
    // Takes the new connection's socket and the client's address text.
    using AcceptHandler = std::function<void(UniqueFd socket, const QByteArray &peer)>;

    Listener(AcceptHandler onAccepted, QObject *parent);
    ~Listener() override;

    // Closes any listening socket, then listens on `address` (IPv4 or IPv6 text; empty for
    // every local address) at
    // `port` with a queue of `backlog`. Throws ESocketException naming the failing step;
    // the listener is then closed.
    void Listen(const QByteArray &address, quint16 port, int backlog);
    void Close();
    bool IsListening() const { return m_socket.IsValid(); }
    // The port actually bound (useful after listening on port 0); 0 when not listening.
    quint16 LocalPort() const;
    // The address actually bound; empty when not listening.
    QByteArray LocalAddress() const;

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void AcceptPending();

    AcceptHandler m_onAccepted;
    UniqueFd m_socket;
    QSocketNotifier *m_notifier = nullptr;
    QBasicTimer m_acceptRetry;      // running while descriptors are exhausted
};
