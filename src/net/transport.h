#pragma once

// The byte transport under a client session. The server works on raw non-blocking
// descriptors rather than QTcpSocket because the final texts need a half-close that first
// drains the queue, then sends FIN, then reads and drops input until the peer closes: that
// lingering close is what keeps a peer from losing the last bytes to a reset.

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>

// What a transport tells its session. Called from the event loop, one at a time; after
// Closed or Lost nothing more is called. The receiver never deletes the transport inside
// one of these calls (sessions end through their server's close queue), so a transport
// goes on using itself after each.
class TransportEvents
{
public:
    virtual ~TransportEvents() = default;
    // Bytes from the peer, valid only during the call.
    virtual void Received(QByteArrayView bytes) = 0;
    // The peer will send nothing more (it half-closed); sending still works.
    virtual void PeerClosed() = 0;
    // A close asked for by Close has finished: the queue was delivered and FIN sent.
    virtual void Closed() = 0;
    // The connection is gone without a normal close: reset by the network, a failed call,
    // or a peer that took nothing for the close time-out. Queued bytes are dropped.
    virtual void Lost() = 0;
};

// One connection's byte stream: reading as input arrives, a queued write that never
// blocks, a close that delivers what is queued first, and a reset. Deleting an open
// transport resets its connection.
class Transport : public QObject
{
public:
    using QObject::QObject;

    // Where Received, PeerClosed, Closed and Lost go; set once, before the first event.
    virtual void SetEvents(TransportEvents *events) = 0;
    // The client's address text.
    virtual const QByteArray &PeerAddress() const = 0;

    // Queues `bytes` and sends at once what the system takes; the rest goes out as the
    // peer reads, in order. A failure shows up as Lost, possibly before Write returns.
    virtual void Write(QByteArrayView bytes) = 0;
    // Bytes given to Write that the system has not taken yet.
    virtual qsizetype QueuedBytes() const = 0;
    // Ends the connection normally: delivers what is queued (or drops it when
    // `dropQueued`), sends FIN, and keeps reading and dropping input until the peer
    // closes too, resetting a peer that does neither within the close time-out. Input
    // arriving meanwhile is not reported. Ends with Closed, or Lost.
    virtual void Close(bool dropQueued) = 0;
    // Whether what the peer types from now on is a secret (a password): a terminal
    // protocol can ask the client not to show it. A byte stream has no way to: by default
    // nothing happens.
    virtual void SetInputHidden(bool hidden) { Q_UNUSED(hidden); }
    // Whether the peer's erase key comes as DEL (127), as terminal programs send it over
    // a terminal protocol; in a plain byte stream a DEL is a byte like any other.
    virtual bool DeleteErases() const { return false; }
    // The most bytes that may wait for the peer, whatever queued them (the session's text,
    // telnet's answers, TLS records); past it, what is written is dropped and the connection
    // is lost (Lost) after the current event, with Overflowed saying why. 0, the default: no
    // bound. A transport on another passes it down.
    virtual void SetQueueBound(qsizetype bytes) = 0;
    virtual bool Overflowed() const = 0;
    // Whether the connection was lost because the peer stopped answering: its keepalive
    // probes, or data sent to it, went unacknowledged for the time SetKeepAlive gave.
    virtual bool PeerStoppedAnswering() const { return false; }
};
