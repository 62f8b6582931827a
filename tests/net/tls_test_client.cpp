#include "tls_test_client.h"

#include "test_pki.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

TlsTestClient::TlsTestClient(std::unique_ptr<LoopbackClient> socket)
    : m_socket(std::move(socket))
    , m_context(SSL_CTX_new(TLS_client_method()))
    , m_ssl(nullptr)
    , m_in(BIO_new(BIO_s_mem()))
    , m_out(BIO_new(BIO_s_mem()))
{
    const QByteArray ca = TestPki::Shared().Path("ca.pem").toLocal8Bit();
    if (!m_context || SSL_CTX_load_verify_locations(m_context, ca.constData(), nullptr) != 1) {
        ADD_FAILURE() << "cannot load " << ca.constData();
        return;
    }
    SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, nullptr);
    m_ssl = SSL_new(m_context);
    SSL_set_bio(m_ssl, m_in, m_out);    // the connection owns both from here
    SSL_set_tlsext_host_name(m_ssl, "localhost");
    SSL_set1_host(m_ssl, "localhost");
    SSL_set_connect_state(m_ssl);
    Pump();                             // the ClientHello
}

TlsTestClient::~TlsTestClient()
{
    if (m_ssl) {
        SSL_free(m_ssl);                // and the two buffers with it
    } else {
        BIO_free(m_in);
        BIO_free(m_out);
    }
    SSL_CTX_free(m_context);
}

void TlsTestClient::Pump()
{
    if (!m_ssl)
        return;
    const QByteArray &raw = m_socket->Received();
    if (raw.size() > m_fed) {
        BIO_write(m_in, raw.constData() + m_fed, int(raw.size() - m_fed));
        m_fed = raw.size();
    }
    ERR_clear_error();
    if (!SSL_is_init_finished(m_ssl) && SSL_do_handshake(m_ssl) != 1) {
        Flush();
        return;
    }
    if (!m_toSend.isEmpty() && SSL_write(m_ssl, m_toSend.constData(), int(m_toSend.size())) > 0)
        m_toSend.clear();
    char buffer[16384];
    int read = 0;
    while (!m_closeNotify && (read = SSL_read(m_ssl, buffer, sizeof buffer)) > 0)
        m_received.append(buffer, read);
    if (!m_closeNotify && SSL_get_error(m_ssl, read) == SSL_ERROR_ZERO_RETURN)
        m_closeNotify = true;
    ERR_clear_error();
    Flush();
}

bool TlsTestClient::Handshaken()
{
    Pump();
    return m_ssl && SSL_is_init_finished(m_ssl);
}

void TlsTestClient::Send(const QByteArray &plain)
{
    m_toSend += plain;
    Pump();
}

void TlsTestClient::SendCloseNotify()
{
    SSL_shutdown(m_ssl);
    Flush();
}

const QByteArray &TlsTestClient::Received()
{
    Pump();
    return m_received;
}

qsizetype TlsTestClient::UnreadBytes() const
{
    return qsizetype(BIO_ctrl_pending(m_in));
}

void TlsTestClient::Flush()
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(m_out, &data);
    if (size <= 0)
        return;
    m_socket->Send(QByteArray(data, size));
    (void)BIO_reset(m_out);
}
