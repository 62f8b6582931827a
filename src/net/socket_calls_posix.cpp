#include "net/socket_calls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

struct ListenAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

namespace {

bool IsTransient(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool IsOutOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

QByteArray AddressText(const sockaddr_storage &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
            ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    return QByteArray(text);
}

} // namespace

std::optional<ListenAddress> ParseListenAddress(const QByteArray &address, quint16 port)
{
    ListenAddress result;
    auto &v4 = reinterpret_cast<sockaddr_in &>(result.storage);
    if (::inet_pton(AF_INET, address.constData(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        result.length = sizeof v4;
        return result;
    }
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(result.storage);
    if (::inet_pton(AF_INET6, address.constData(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        result.length = sizeof v6;
        return result;
    }
    return std::nullopt;
}

bool IsListenAddress(const QByteArray &address)
{
    return address.isEmpty() || ParseListenAddress(address, 0).has_value();
}

namespace {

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

} // namespace

ListenResult OpenListener(const QByteArray &address, quint16 port, int backlog)
{
    if (address.isEmpty()) {
        // Every local address on one socket; a machine without IPv6 gets IPv4 alone.
        ListenResult dual = OpenListenerAt(*ParseListenAddress("::", port), backlog);
        if (dual.status.ok() || !IsIpv6Missing(dual.status))
            return dual;
        return OpenListenerAt(*ParseListenAddress("0.0.0.0", port), backlog);
    }
    const std::optional<ListenAddress> where = ParseListenAddress(address, port);
    if (!where)
        return {UniqueFd(), SysStatus::Failed("bind", EINVAL)};
    return OpenListenerAt(*where, backlog);
}

std::optional<quint16> LookUpTcpService(const QByteArray &name)
{
    // getservbyname keeps its result in static storage; everything here runs on one thread.
    const servent *service = ::getservbyname(name.constData(), "tcp");
    if (!service)
        return std::nullopt;
    return ntohs(quint16(service->s_port));
}

quint16 LocalPort(int socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (socket < 0 || ::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    return 0;
}

QByteArray LocalAddress(int socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (socket < 0 || ::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return {};
    return AddressText(address);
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

SysStatus ShutdownWrite(int socket)
{
    if (::shutdown(socket, SHUT_WR) != 0)
        return SysStatus::Failed("shutdown", errno);
    return SysStatus();
}

void ResetAndClose(UniqueFd socket)
{
    if (!socket.IsValid())
        return;
    const linger hard{1, 0};
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

} // namespace net
