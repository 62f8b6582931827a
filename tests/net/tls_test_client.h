#pragma once

#include "loopback_client.h"

#include <QByteArray>

#include <memory>

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

// An OpenSSL client on a loopback connection, in the test's own thread. The library works
// on memory buffers, and the client moves bytes between them and the socket whenever the
// test asks it anything, so the server under test runs on the same event loop meanwhile:
// poll it inside WaitFor. It checks the server's certificate against the test authority,
// for the name localhost.
class TlsTestClient
{
public:
    explicit TlsTestClient(std::unique_ptr<LoopbackClient> socket);
    ~TlsTestClient();
    TlsTestClient(const TlsTestClient &) = delete;
    TlsTestClient &operator=(const TlsTestClient &) = delete;

    // The connection underneath, for what a client does to its socket (a reset) and for
    // the encrypted bytes as they came.
    LoopbackClient &Socket() { return *m_socket; }

    // Moves what waits both ways and goes on with the handshake or the reading.
    void Pump();
    // Pumps; true once this side's handshake is complete.
    bool Handshaken();
    // Plain text for the server, sent as soon as the handshake allows, in the same write as
    // the end of the handshake when that is still to come.
    void Send(const QByteArray &plain);
    // Sends close_notify: this side will send nothing more.
    void SendCloseNotify();

    // Pumps; the plain text received so far.
    const QByteArray &Received();
    // Whether the server's close_notify has been read (it ends the plain text).
    bool CloseNotifyReceived() const { return m_closeNotify; }
    // Encrypted bytes received and never read by the library: what came after the
    // close_notify, once there was one.
    qsizetype UnreadBytes() const;

private:
    void Flush();

    std::unique_ptr<LoopbackClient> m_socket;
    ssl_ctx_st *m_context;
    ssl_st *m_ssl;
    bio_st *m_in;               // from the server, for the library to read
    bio_st *m_out;              // what the library wrote, for the server
    qsizetype m_fed = 0;        // bytes of Socket().Received() already given to m_in
    QByteArray m_toSend;        // plain text waiting for the handshake
    QByteArray m_received;
    bool m_closeNotify = false;
};
