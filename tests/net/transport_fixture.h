#pragma once

// What the transport tests share: a listener on loopback whose accepted connections become
// the transport under test, and a record of what that transport tells its session.
#include "loopback_client.h"
#include "net/listener.h"
#include "net/plain_transport.h"
#include "wait_for.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <gtest/gtest.h>

#include <memory>

// Records what a transport reports, as its session would take it.
struct TransportEventLog final : TransportEvents {
    QByteArray received;
    int receivedCalls = 0;      // how many reads were reported, however much each held
    bool peerClosed = false;
    bool closed = false;
    bool lost = false;
    void Received(QByteArrayView bytes) override
    {
        ++receivedCalls;
        received.append(bytes);
    }
    void PeerClosed() override { peerClosed = true; }
    void Closed() override { closed = true; }
    void Lost() override { lost = true; }
};

// A listener on loopback whose accepted connections become clear-text transports, and then
// whatever Wrap makes of them: the transport under test, its events recorded in m_events.
class TransportFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        m_listener.Listen("127.0.0.1", 0, 5);
        ASSERT_NE(m_listener.LocalPort(), 0);
    }

    // The transport under test, made around an accepted connection's clear-text transport
    // and taking it over; by default the clear-text transport itself.
    virtual Transport *Wrap(PlainTransport *plain) { return plain; }

    // A client connected to a new transport under test; a `receiveBuffer` above 0 makes it
    // a client that takes little at a time.
    std::unique_ptr<LoopbackClient> Connect(int receiveBuffer = 0)
    {
        auto client = std::make_unique<LoopbackClient>(m_listener.LocalPort(), true, receiveBuffer);
        EXPECT_TRUE(WaitFor([&] { return m_transport != nullptr; }));
        return client;
    }

    TransportEventLog m_events;     // outlives the transports m_owner deletes
    QObject m_owner;
    QPointer<Transport> m_transport;
    Listener m_listener{[this](UniqueFd socket, const QByteArray &peer) {
                            m_transport = Wrap(new PlainTransport(std::move(socket), peer, &m_owner, &m_owner));
                            m_transport->SetEvents(&m_events);
                        },
                        &m_owner};
};
