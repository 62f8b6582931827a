#pragma once

// What the socket calls of every system share: the address types, the wording of an
// address, and the opening of a listener around the system's own steps. Each system's
// socket_calls file gives the functions marked so.

#include "net/socket_calls.h"

#include <QByteArray>

#include <optional>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace net {

struct ListenAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// An address as client addresses are written: dotted IPv4 for IPv4 clients, IPv4-mapped
// IPv6 ones included; empty for another family.
QByteArray AddressText(const sockaddr_storage &address);

// The system's: a listening socket on exactly `where`.
ListenResult OpenListenerAt(const ListenAddress &where, int backlog);
// The system's: whether a listener on "::" failed for want of IPv6 on the machine.
bool IsIpv6Missing(const SysStatus &status);
// The system's error number for an argument it cannot take (EINVAL).
int InvalidArgumentError();
// The system's: the address `socket` is bound to; nothing when it cannot tell.
std::optional<sockaddr_storage> BoundAddress(int socket);

} // namespace net
