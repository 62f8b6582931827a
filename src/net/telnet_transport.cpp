#include "net/telnet_transport.h"


TelnetTransport::TelnetTransport(Transport *inner, QObject *parent)
    : Transport(parent)
    , m_inner(inner)
{
    m_inner->setParent(this);
    m_inner->SetEvents(this);
}

TelnetTransport::~TelnetTransport()
{
    // Before this object is taken apart rather than among the children QObject deletes:
    // nothing the inner transport does on its way out may reach a half-destroyed owner.
    delete m_inner;
}

void TelnetTransport::Write(QByteArrayView bytes)
{
    QByteArray escaped;             // stays unallocated unless `bytes` holds a 255
    m_inner->Write(TelnetCodec::Encode(bytes, escaped));
}

void TelnetTransport::SetInputHidden(bool hidden)
{
    const QByteArray negotiation = m_codec.SetHidden(hidden);
    if (!negotiation.isEmpty())
        m_inner->Write(negotiation);
}

void TelnetTransport::Received(QByteArrayView bytes)
{
    QByteArray buffer;
    QByteArray replies;
    const QByteArrayView data = m_codec.Decode(bytes, buffer, replies);
    if (!replies.isEmpty()) {
        // A failed send reports Lost before Write returns: then the data goes nowhere.
        m_inner->Write(replies);
        if (m_ended)
            return;
    }
    if (!data.isEmpty())
        m_events->Received(data);
}

void TelnetTransport::Closed()
{
    m_ended = true;
    m_events->Closed();
}

void TelnetTransport::Lost()
{
    m_ended = true;
    m_events->Lost();
}
