#pragma once

#include "net/telnet_codec.h"
#include "net/transport.h"

// A telnet connection on top of another transport: the client's option negotiation is
// answered and taken out of what the session receives, its CR NUL line ends come as
// CR LF, bytes 255 are escaped both ways, and a hidden input asks the client to stop
// echoing.
class TelnetTransport final : public Transport, private TransportEvents
{
public:
    // Takes `inner`: it becomes a child of this object, and deleting this object deletes
    // it (resetting a connection still open).
    explicit TelnetTransport(Transport *inner, QObject *parent = nullptr);
    ~TelnetTransport() override;

    void SetEvents(TransportEvents *events) override { m_events = events; }
    const QByteArray &PeerAddress() const override { return m_inner->PeerAddress(); }
    void Write(QByteArrayView bytes) override;
    qsizetype QueuedBytes() const override { return m_inner->QueuedBytes(); }
    bool PeerStoppedAnswering() const override { return m_inner->PeerStoppedAnswering(); }
    void SetQueueBound(qsizetype bytes) override { m_inner->SetQueueBound(bytes); }
    bool Overflowed() const override { return m_inner->Overflowed(); }
    void Close(bool dropQueued) override { m_inner->Close(dropQueued); }
    void SetInputHidden(bool hidden) override;
    bool DeleteErases() const override { return true; }

private:
    // TransportEvents, from the inner transport
    void Received(QByteArrayView bytes) override;
    void PeerClosed() override { m_events->PeerClosed(); }
    void Closed() override;
    void Lost() override;

    Transport *m_inner;
    TransportEvents *m_events = nullptr;
    TelnetCodec m_codec;
    bool m_ended = false;       // Closed or Lost reported: nothing more may be
};
