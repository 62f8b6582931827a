#pragma once

#include <QByteArray>

// A TCP client on loopback with a raw socket, so a test can do what real clients do:
// half-close its side, reset the connection, or stop reading. Reads only when asked, so it
// works with WaitFor while the server runs on the same thread's event loop.
class LoopbackClient
{
public:
    // Connects to 127.0.0.1:`port`. With `waitConnected` false the connection completes in
    // the background, for tests that open many at once.
    // A `receiveBuffer` above 0 sets the socket's receive buffer before connecting, for a
    // client that takes little. A `source` (127.0.0.2, 127.0.0.3, ...) is the address the
    // client connects from, for a client that is not the server's own machine.
    explicit LoopbackClient(quint16 port, bool waitConnected = true, int receiveBuffer = 0,
                            const char *source = nullptr);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient &) = delete;
    LoopbackClient &operator=(const LoopbackClient &) = delete;

    bool IsConnected() const { return m_fd >= 0; }
    void Send(const QByteArray &bytes);
    void ShutdownWrite();           // FIN: no more data from this side
    void Reset();                   // RST: abortive close

    // Everything received so far (reads what waits first).
    const QByteArray &Received();
    // True once the server ended the connection normally (FIN) and everything before it
    // has been read; `wasReset` tells a reset apart.
    bool PeerClosed();
    bool WasReset() const { return m_reset; }

    // Waits until Received() == expected (true) or the deadline passes.
    bool WaitReceived(const QByteArray &expected, int timeoutMs = 5000);
    // Waits until the server ended the connection.
    bool WaitClosed(int timeoutMs = 5000);

private:
    void ReadAvailable();

    int m_fd = -1;
    QByteArray m_received;
    bool m_eof = false;
    bool m_reset = false;
};
