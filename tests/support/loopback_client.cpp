#include "loopback_client.h"

#include "wait_for.h"

const QByteArray &LoopbackClient::Received()
{
    ReadAvailable();
    return m_received;
}

bool LoopbackClient::PeerClosed()
{
    ReadAvailable();
    return m_eof;
}

bool LoopbackClient::WaitReceived(const QByteArray &expected, int timeoutMs)
{
    return WaitFor([&] { return Received() == expected || Received().size() > expected.size(); },
                   timeoutMs)
        && Received() == expected;
}

bool LoopbackClient::WaitClosed(int timeoutMs)
{
    return WaitFor([&] { return PeerClosed(); }, timeoutMs);
}
