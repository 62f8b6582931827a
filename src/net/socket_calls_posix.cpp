#include "net/socket_calls.h"

#include "net/socket_address.h"

#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

namespace {

bool IsTransient(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool IsOutOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

ListenResult OpenListenerAt(const ListenAddress &where, int backlog)
{
    UniqueFd fd(::socket(where.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.IsValid())
        return {UniqueFd(), SysStatus::Failed("socket", errno)};
    const int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (where.storage.ss_family == AF_INET6) {
        // "::" then takes IPv4 clients too (as ::ffff:a.b.c.d), whatever the system's
        // default; a single address is only ever itself.
        const int off = 0;
        ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr *>(&where.storage), where.length) != 0)
        return {UniqueFd(), SysStatus::Failed("bind", errno)};
    if (::listen(fd.Get(), backlog) != 0)
        return {UniqueFd(), SysStatus::Failed("listen", errno)};
    return {std::move(fd), SysStatus()};
}

bool IsIpv6Missing(const SysStatus &status)
{
    return status.Error() == EAFNOSUPPORT || status.Error() == EADDRNOTAVAIL;
}

int InvalidArgumentError()
{
    return EINVAL;
}

std::optional<quint16> LookUpTcpService(const QByteArray &name)
{
    // getservbyname keeps its result in static storage; everything here runs on one thread.
    const servent *service = ::getservbyname(name.constData(), "tcp");
    if (!service)
        return std::nullopt;
    return ntohs(quint16(service->s_port));
}

std::optional<sockaddr_storage> BoundAddress(int socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (socket < 0 || ::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return std::nullopt;
    return address;
}

AcceptResult Accept(int listener)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (IsTransient(error))
            return {AcceptResult::NothingPending, {}, {}};
        if (IsOutOfResources(error))
            return {AcceptResult::OutOfResources, {}, {}};
        return {AcceptResult::Skipped, {}, {}};
    }
    return {AcceptResult::Accepted, UniqueFd(fd), AddressText(peer)};
}

IoResult Receive(int socket, char *buffer, qsizetype size)
{
    for (;;) {
        const ssize_t n = ::recv(socket, buffer, size_t(size), MSG_DONTWAIT);
        if (n > 0)
            return {IoResult::Transferred, qsizetype(n), {}};
        if (n == 0)
            return {IoResult::EndOfStream, 0, {}};
        if (errno == EINTR)
            continue;
        if (IsTransient(errno))
            return {IoResult::WouldBlock, 0, {}};
        return {IoResult::Failed, 0, SysStatus::Failed("recv", errno)};
    }
}

IoResult Send(int socket, const char *data, qsizetype size)
{
    for (;;) {
        const ssize_t n = ::send(socket, data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return {IoResult::Transferred, qsizetype(n), {}};
        if (errno == EINTR)
            continue;
        if (IsTransient(errno))
            return {IoResult::WouldBlock, 0, {}};
        return {IoResult::Failed, 0, SysStatus::Failed("send", errno)};
    }
}

void SetNoDelay(int socket)
{
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void SetKeepAlive(int socket, int idleSeconds, int intervalSeconds, int probes)
{
    const int on = 1;
    const unsigned userTimeoutMs = unsigned(idleSeconds + intervalSeconds * probes) * 1000u;
    ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

bool IsPeerTimeout(int error)
{
    return error == ETIMEDOUT;
}

SysStatus ShutdownWrite(int socket)
{
    if (::shutdown(socket, SHUT_WR) != 0)
        return SysStatus::Failed("shutdown", errno);
    return SysStatus();
}

int NotConnectedError()
{
    return ENOTCONN;
}

int ShutDownError()
{
    return ESHUTDOWN;
}

void ResetAndClose(UniqueFd socket)
{
    if (!socket.IsValid())
        return;
    const linger hard{1, 0};
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

} // namespace net
