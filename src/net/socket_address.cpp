#include "net/socket_address.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netdb.h>
#endif

namespace net {

// The resolver's call is the same on every system.
QByteArray CanonicalHostName(const QByteArray &name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *found = nullptr;
    if (::getaddrinfo(name.constData(), nullptr, &hints, &found) != 0 || !found)
        return {};
    const QByteArray canonical = found->ai_canonname ? QByteArray(found->ai_canonname) : QByteArray();
    ::freeaddrinfo(found);
    return canonical;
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
        return {UniqueFd(), SysStatus::Failed("bind", InvalidArgumentError())};
    return OpenListenerAt(*where, backlog);
}

quint16 LocalPort(int socket)
{
    const std::optional<sockaddr_storage> address = BoundAddress(socket);
    if (address && address->ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(*address).sin_port);
    if (address && address->ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(*address).sin6_port);
    return 0;
}

QByteArray LocalAddress(int socket)
{
    const std::optional<sockaddr_storage> address = BoundAddress(socket);
    return address ? AddressText(*address) : QByteArray();
}

} // namespace net
