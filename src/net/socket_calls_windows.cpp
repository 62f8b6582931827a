#include "net/socket_calls.h"

#include "net/socket_address.h"

#include <climits>
#include <mstcpip.h>

namespace net {

namespace {

// Winsock counts its users: started here once for the process, whether or not Qt Network
// has started it too, and left to the process's end to clean up.
void StartWinsock()
{
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    Q_UNUSED(started);
}

SOCKET Socket(int fd)
{
    return SOCKET(fd);
}

// A SOCKET as a UniqueFd holds it: Windows keeps handle values within 32 bits.
UniqueFd Own(SOCKET socket)
{
    return UniqueFd(socket == INVALID_SOCKET ? -1 : int(socket));
}

void SetNonBlocking(SOCKET socket)
{
    u_long on = 1;
    ::ioctlsocket(socket, FIONBIO, &on);
}

int ClampedSize(qsizetype size)
{
    return int(qMin<qsizetype>(size, INT_MAX));
}

} // namespace

ListenResult OpenListenerAt(const ListenAddress &where, int backlog)
{
    StartWinsock();
    UniqueFd fd = Own(::WSASocketW(where.storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!fd.IsValid())
        return {UniqueFd(), SysStatus::Failed("socket", ::WSAGetLastError())};
    const SOCKET socket = Socket(fd.Get());
    SetNonBlocking(socket);
    // Linux needs SO_REUSEADDR to bind again while connections of an earlier listener on
    // the port remain open; Windows binds then without it, and there the option would let
    // any other socket take the port over. Exclusive use keeps every other socket off the
    // port, at a cost the Winsock documentation names: while connections accepted by a
    // closed exclusive listener remain open, the port cannot be bound exclusively again.
    const BOOL on = TRUE;
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on);
    if (where.storage.ss_family == AF_INET6) {
        // "::" then takes IPv4 clients too (as ::ffff:a.b.c.d), which Windows does not by
        // default; a single address is only ever itself.
        const DWORD off = 0;
        ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&off), sizeof off);
    }
    if (::bind(socket, reinterpret_cast<const sockaddr *>(&where.storage), where.length) != 0)
        return {UniqueFd(), SysStatus::Failed("bind", ::WSAGetLastError())};
    if (::listen(socket, backlog) != 0)
        return {UniqueFd(), SysStatus::Failed("listen", ::WSAGetLastError())};
    return {std::move(fd), SysStatus()};
}

bool IsIpv6Missing(const SysStatus &status)
{
    return status.Error() == WSAEAFNOSUPPORT || status.Error() == WSAEADDRNOTAVAIL;
}

int InvalidArgumentError()
{
    return WSAEINVAL;
}

std::optional<quint16> LookUpTcpService(const QByteArray &name)
{
    StartWinsock();
    // getservbyname keeps its result in storage of the thread's; everything here runs on one.
    const servent *service = ::getservbyname(name.constData(), "tcp");
    if (!service)
        return std::nullopt;
    return ntohs(u_short(service->s_port));
}

std::optional<sockaddr_storage> BoundAddress(int socket)
{
    sockaddr_storage address{};
    int length = sizeof address;
    if (socket < 0 || ::getsockname(Socket(socket), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return std::nullopt;
    return address;
}

AcceptResult Accept(int listener)
{
    sockaddr_storage peer{};
    int length = sizeof peer;
    const SOCKET accepted = ::accept(Socket(listener), reinterpret_cast<sockaddr *>(&peer), &length);
    if (accepted == INVALID_SOCKET) {
        switch (::WSAGetLastError()) {
        case WSAEWOULDBLOCK:
            return {AcceptResult::NothingPending, {}, {}};
        case WSAEMFILE:
        case WSAENOBUFS:
            return {AcceptResult::OutOfResources, {}, {}};
        default:                    // WSAECONNRESET: gone before it was taken
            return {AcceptResult::Skipped, {}, {}};
        }
    }
    // Non-blocking and not inherited, as the listener, whatever the accepted socket takes
    // over from it.
    UniqueFd fd = Own(accepted);
    SetNonBlocking(accepted);
    ::SetHandleInformation(HANDLE(accepted), HANDLE_FLAG_INHERIT, 0);
    return {AcceptResult::Accepted, std::move(fd), AddressText(peer)};
}

IoResult Receive(int socket, char *buffer, qsizetype size)
{
    for (;;) {
        const int n = ::recv(Socket(socket), buffer, ClampedSize(size), 0);
        if (n > 0)
            return {IoResult::Transferred, qsizetype(n), {}};
        if (n == 0)
            return {IoResult::EndOfStream, 0, {}};
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR)
            continue;
        if (error == WSAEWOULDBLOCK)
            return {IoResult::WouldBlock, 0, {}};
        return {IoResult::Failed, 0, SysStatus::Failed("recv", error)};
    }
}

IoResult Send(int socket, const char *data, qsizetype size)
{
    // Windows raises no signal for a peer that has gone: the send fails.
    for (;;) {
        const int n = ::send(Socket(socket), data, ClampedSize(size), 0);
        if (n >= 0)
            return {IoResult::Transferred, qsizetype(n), {}};
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR)
            continue;
        if (error == WSAEWOULDBLOCK)
            return {IoResult::WouldBlock, 0, {}};
        return {IoResult::Failed, 0, SysStatus::Failed("send", error)};
    }
}

void SetNoDelay(int socket)
{
    const BOOL on = TRUE;
    ::setsockopt(Socket(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
}

// The options of ws2ipdef.h that mingw-w64's headers lack: the count of keepalive probes
// (Windows 10 1703 and later; older systems refuse it) and the seconds data may go
// unacknowledged before the connection ends.
constexpr int kKeepCount = 16;
constexpr int kMaxRetransmitSeconds = 5;

void SetKeepAlive(int socket, int idleSeconds, int intervalSeconds, int probes)
{
    // The idle time and the interval in one call, which every Windows takes; the count of
    // probes and the time data may stay unacknowledged where the system knows them.
    tcp_keepalive values{1, ULONG(idleSeconds) * 1000u, ULONG(intervalSeconds) * 1000u};
    DWORD returned = 0;
    ::WSAIoctl(Socket(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
               nullptr, nullptr);
    const DWORD count = DWORD(probes);
    ::setsockopt(Socket(socket), IPPROTO_TCP, kKeepCount, reinterpret_cast<const char *>(&count), sizeof count);
    const DWORD maxSeconds = DWORD(idleSeconds + intervalSeconds * probes);
    ::setsockopt(Socket(socket), IPPROTO_TCP, kMaxRetransmitSeconds, reinterpret_cast<const char *>(&maxSeconds),
                 sizeof maxSeconds);
}

bool IsPeerTimeout(int error)
{
    // Windows ends a connection whose keepalive probes went unanswered with WSAENETRESET.
    return error == WSAETIMEDOUT || error == WSAENETRESET;
}

SysStatus ShutdownWrite(int socket)
{
    if (::shutdown(Socket(socket), SD_SEND) != 0)
        return SysStatus::Failed("shutdown", ::WSAGetLastError());
    return SysStatus();
}

int NotConnectedError()
{
    return WSAENOTCONN;
}

int ShutDownError()
{
    return WSAESHUTDOWN;
}

void ResetAndClose(UniqueFd socket)
{
    if (!socket.IsValid())
        return;
    const linger hard{1, 0};
    ::setsockopt(Socket(socket.Get()), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&hard), sizeof hard);
}

} // namespace net
