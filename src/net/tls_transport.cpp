#include "net/tls_transport.h"

#include "net/tls_context.h"

#include <QTimerEvent>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// Plain text handed to the session per read of the library.
constexpr int kPlainChunk = 16 * 1024;

// Why the last call of the library failed, in its words; a failed certificate check says
// what was wrong with the certificate.
QByteArray FailureReason(SSL *ssl, int result)
{
    const int kind = SSL_get_error(ssl, result);
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    if (kind != SSL_ERROR_SSL || !error)
        return QByteArrayLiteral("connection closed");
    const char *reason = ERR_reason_error_string(error);
    QByteArray text = reason ? QByteArray(reason) : QByteArrayLiteral("protocol error");
    const long verified = SSL_get_verify_result(ssl);
    if (ERR_GET_REASON(error) == SSL_R_CERTIFICATE_VERIFY_FAILED && verified != X509_V_OK)
        text += QByteArray(" (") + X509_verify_cert_error_string(verified) + ")";
    return text;
}

} // namespace

TlsTransport::TlsTransport(Transport *inner, const TlsContext &context, int handshakeTimeoutMs,
                           HandshakeHandler onHandshake, QObject *parent)
    : Transport(parent)
    , m_inner(inner)
    , m_ssl(SSL_new(context.Get()))
    , m_in(BIO_new(BIO_s_mem()))
    , m_out(BIO_new(BIO_s_mem()))
    , m_onHandshake(std::move(onHandshake))
    , m_handshakeTimeoutMs(handshakeTimeoutMs)
{
    m_inner->setParent(this);
    m_inner->SetEvents(this);
    if (!m_ssl || !m_in || !m_out) {
        BIO_free(m_in);
        BIO_free(m_out);
        m_in = m_out = nullptr;
        // Out of memory: told as a failed handshake once the caller has the transport.
        QMetaObject::invokeMethod(this, [this] { FailHandshake("out of memory"); }, Qt::QueuedConnection);
        return;
    }
    SSL_set_bio(m_ssl, m_in, m_out);    // the connection owns both from here
    SSL_set_accept_state(m_ssl);
    m_handshakeTimer.start(handshakeTimeoutMs, this);
}

TlsTransport::~TlsTransport()
{
    SSL_free(m_ssl);                    // null-safe; frees the two buffers with it
}

void TlsTransport::Received(QByteArrayView bytes)
{
    if (!m_ssl || (m_state != State::Handshaking && m_state != State::Open))
        return;
    if (BIO_write(m_in, bytes.data(), int(bytes.size())) != int(bytes.size())) {
        if (m_state == State::Handshaking)
            FailHandshake("out of memory");
        else
            Break();
        return;
    }
    if (m_state == State::Handshaking)
        ContinueHandshake();
    else
        ReadPlainText();
}

void TlsTransport::ContinueHandshake()
{
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl);
    if (result != 1 && SSL_get_error(m_ssl, result) != SSL_ERROR_WANT_READ) {
        FailHandshake(FailureReason(m_ssl, result));
        return;
    }
    SendEncrypted();
    if (result != 1 || m_state != State::Handshaking)
        return;
    m_handshakeTimer.stop();
    m_state = State::Open;
    if (HandshakeHandler handler = std::exchange(m_onHandshake, nullptr))
        handler(this, {});
    // The client may have sent its first text along with the end of its handshake.
    if (m_state == State::Open && m_events)
        ReadPlainText();
}

void TlsTransport::FailHandshake(const QByteArray &reason)
{
    if (m_state != State::Handshaking)
        return;
    m_handshakeTimer.stop();
    m_state = State::Failed;
    if (m_innerEnded) {
        deleteLater();
    } else {
        if (m_ssl)
            SendEncrypted();            // the alert that tells the client why, if any
        if (!m_innerEnded)
            m_inner->Close(false);      // ends in Closed or Lost, which delete this
    }
    if (HandshakeHandler handler = std::exchange(m_onHandshake, nullptr))
        handler(this, reason);
}

void TlsTransport::ReadPlainText()
{
    char buffer[kPlainChunk];
    while (m_state == State::Open && !m_peerClosed) {
        ERR_clear_error();
        const int read = SSL_read(m_ssl, buffer, sizeof buffer);
        if (read > 0) {
            m_events->Received(QByteArrayView(buffer, read));
            continue;
        }
        const int kind = SSL_get_error(m_ssl, read);
        if (kind == SSL_ERROR_WANT_READ)
            break;
        if (kind == SSL_ERROR_ZERO_RETURN) {    // close_notify: the client's half-close
            m_peerClosed = true;
            m_events->PeerClosed();
            break;
        }
        ERR_clear_error();
        Break();                        // a damaged or forged record
        return;
    }
    // Reading can make the library answer (a key update, an alert).
    if (m_state == State::Open || m_state == State::Closing)
        SendEncrypted();
}

void TlsTransport::SendEncrypted()
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(m_out, &data);
    if (size <= 0)
        return;
    m_inner->Write(QByteArrayView(data, size));
    (void)BIO_reset(m_out);
}

void TlsTransport::Write(QByteArrayView bytes)
{
    if (m_state != State::Open || bytes.isEmpty())
        return;
    ERR_clear_error();
    if (SSL_write(m_ssl, bytes.data(), int(bytes.size())) <= 0) {
        ERR_clear_error();
        Break();
        return;
    }
    SendEncrypted();
}

void TlsTransport::Close(bool dropQueued)
{
    if (m_state != State::Open)
        return;
    m_state = State::Closing;
    if (dropQueued && m_inner->QueuedBytes() > 0) {
        m_inner->Close(true);
        return;
    }
    ERR_clear_error();
    SSL_shutdown(m_ssl);                // queues close_notify; the peer's is not waited for
    ERR_clear_error();
    SendEncrypted();
    if (m_state == State::Closing)
        m_inner->Close(dropQueued);
}

void TlsTransport::Break()
{
    m_state = State::Closed;
    m_inner->Close(true);
    if (m_events)
        m_events->Lost();
}

void TlsTransport::PeerClosed()
{
    if (m_state == State::Handshaking) {
        FailHandshake("connection closed");
    } else if (m_state == State::Open && !m_peerClosed) {
        // A TCP close without close_notify counts as the client's half-close too: clients
        // that just close are common, and nothing here depends on the difference.
        m_peerClosed = true;
        m_events->PeerClosed();
    }
}

void TlsTransport::Closed()
{
    m_innerEnded = true;
    if (m_state == State::Failed) {
        deleteLater();
        return;
    }
    if (std::exchange(m_state, State::Closed) != State::Closed && m_events)
        m_events->Closed();
}

void TlsTransport::Lost()
{
    m_innerEnded = true;
    if (m_state == State::Failed) {
        deleteLater();
        return;
    }
    if (m_state == State::Handshaking) {
        FailHandshake("connection reset");
        return;
    }
    if (std::exchange(m_state, State::Closed) != State::Closed && m_events)
        m_events->Lost();
}

void TlsTransport::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_handshakeTimer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    FailHandshake("no handshake within " + QByteArray::number(m_handshakeTimeoutMs / 1000) + " s");
}
