#include "loopback_client.h"

#include "wait_for.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

LoopbackClient::LoopbackClient(quint16 port, bool waitConnected, int receiveBuffer, const char *source)
{
    // Connects without blocking and runs the event loop meanwhile, since the server under
    // test accepts on this same thread.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (receiveBuffer > 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = ::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    if (result != 0 && errno == EINPROGRESS && !waitConnected)
        return;
    if (result != 0 && errno == EINPROGRESS) {
        WaitFor([this] {
            pollfd p{m_fd, POLLOUT, 0};
            return ::poll(&p, 1, 0) > 0;
        });
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length);
        result = error == 0 ? 0 : -1;
    }
    if (result != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

LoopbackClient::~LoopbackClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void LoopbackClient::Send(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (m_fd >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n > 0)
            done += n;
        else if (n < 0 && errno == EAGAIN)
            WaitFor([] { return false; }, 5);
        else
            return;
    }
}

void LoopbackClient::ShutdownWrite()
{
    ::shutdown(m_fd, SHUT_WR);
}

void LoopbackClient::Reset()
{
    const linger hard{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(m_fd);
    m_fd = -1;
}

void LoopbackClient::ReadAvailable()
{
    if (m_fd < 0 || m_eof)
        return;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            m_received.append(buffer, n);
        } else if (n == 0) {
            m_eof = true;
            return;
        } else {
            if (errno == ECONNRESET) {
                m_eof = true;
                m_reset = true;
            }
            return;
        }
    }
}
