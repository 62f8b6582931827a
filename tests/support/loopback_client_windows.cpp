#include "loopback_client.h"

#include "wait_for.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace {

SOCKET Raw(int fd) { return SOCKET(fd); }

void StartWinsock()
{
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

} // namespace

LoopbackClient::LoopbackClient(quint16 port, bool waitConnected, int receiveBuffer, const char *source)
{
    // Connects without blocking and runs the event loop meanwhile, since the server under
    // test accepts on this same thread.
    StartWinsock();
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return;
    m_fd = int(s);
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
    if (receiveBuffer > 0)
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&receiveBuffer), sizeof receiveBuffer);
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        ::bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = ::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    const bool pending = result != 0 && ::WSAGetLastError() == WSAEWOULDBLOCK;
    if (pending && !waitConnected)
        return;
    if (pending) {
        bool failed = false;
        WaitFor([s, &failed] {
            WSAPOLLFD p{s, POLLWRNORM, 0};
            if (::WSAPoll(&p, 1, 0) <= 0)
                return false;
            failed = (p.revents & (POLLERR | POLLHUP)) != 0;
            return true;
        });
        int error = 0;
        int length = sizeof error;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length);
        result = error == 0 && !failed ? 0 : -1;
    }
    if (result != 0) {
        ::closesocket(s);
        m_fd = -1;
    }
}

LoopbackClient::~LoopbackClient()
{
    if (m_fd >= 0)
        ::closesocket(Raw(m_fd));
}

void LoopbackClient::Send(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (m_fd >= 0 && done < bytes.size()) {
        const int n = ::send(Raw(m_fd), bytes.constData() + done, int(qMin<qsizetype>(bytes.size() - done, 1 << 20)), 0);
        if (n > 0)
            done += n;
        else if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK)
            WaitFor([] { return false; }, 5);
        else
            return;
    }
}

void LoopbackClient::ShutdownWrite()
{
    ::shutdown(Raw(m_fd), SD_SEND);
}

void LoopbackClient::Reset()
{
    const linger hard{1, 0};
    ::setsockopt(Raw(m_fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&hard), sizeof hard);
    ::closesocket(Raw(m_fd));
    m_fd = -1;
}

void LoopbackClient::ReadAvailable()
{
    if (m_fd < 0 || m_eof)
        return;
    char buffer[65536];
    for (;;) {
        const int n = ::recv(Raw(m_fd), buffer, sizeof buffer, 0);
        if (n > 0) {
            m_received.append(buffer, n);
        } else if (n == 0) {
            m_eof = true;
            return;
        } else {
            const int error = ::WSAGetLastError();
            if (error == WSAECONNRESET || error == WSAECONNABORTED) {
                m_eof = true;
                m_reset = true;
            }
            return;
        }
    }
}
