#pragma once

#include "net/transport.h"

#include <QBasicTimer>

#include <functional>

class TlsContext;
struct ssl_st;
struct bio_st;

// TLS over another transport (the TCP connection), driven by the same event loop: the
// library reads and writes memory buffers, and the transport underneath moves the bytes,
// so neither ever blocks and every socket call stays where the others are.
//
// The handshake runs first, on its own; its end (or failure) is told to the handshake
// handler, and only then does a session take the transport. A failed handshake sends the
// library's alert, closes the connection and deletes the transport once that is done.
class TlsTransport final : public Transport, private TransportEvents
{
public:
    // `failure` is empty when the handshake succeeded, else the reason in words.
    using HandshakeHandler = std::function<void(TlsTransport *transport, const QByteArray &failure)>;

    // Takes ownership of `inner`, whose events it takes over, and starts the server's side
    // of the handshake, which fails when it has not ended within `handshakeTimeoutMs`.
    // `context` must outlive the transport.
    TlsTransport(Transport *inner, const TlsContext &context, int handshakeTimeoutMs,
                 HandshakeHandler onHandshake, QObject *parent);
    ~TlsTransport() override;

    void SetEvents(TransportEvents *events) override { m_events = events; }
    const QByteArray &PeerAddress() const override { return m_inner->PeerAddress(); }
    void Write(QByteArrayView bytes) override;
    // Encrypted bytes the system has not taken yet.
    qsizetype QueuedBytes() const override { return m_inner->QueuedBytes(); }
    bool PeerStoppedAnswering() const override { return m_inner->PeerStoppedAnswering(); }
    void SetQueueBound(qsizetype bytes) override { m_inner->SetQueueBound(bytes); }
    bool Overflowed() const override { return m_inner->Overflowed(); }
    // Sends close_notify after what is queued, then FIN. When queued bytes are dropped,
    // the last record may be cut, so FIN follows without close_notify.
    void Close(bool dropQueued) override;

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    enum class State { Handshaking, Open, Closing, Failed, Closed };

    // Events of the encrypted stream underneath.
    void Received(QByteArrayView bytes) override;
    void PeerClosed() override;
    void Closed() override;
    void Lost() override;

    void ContinueHandshake();
    void FailHandshake(const QByteArray &reason);
    void ReadPlainText();
    void SendEncrypted();
    void Break();

    Transport *m_inner;
    ssl_st *m_ssl;
    bio_st *m_in;               // what came from the peer, for the library to read
    bio_st *m_out;              // what the library wrote, for the peer
    TransportEvents *m_events = nullptr;
    HandshakeHandler m_onHandshake;
    int m_handshakeTimeoutMs;
    QBasicTimer m_handshakeTimer;
    State m_state = State::Handshaking;
    bool m_peerClosed = false;
    bool m_innerEnded = false;     // the connection underneath has ended
};
