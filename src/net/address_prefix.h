#pragma once

#include <QByteArray>

#include <array>
#include <optional>

// An address or a block of addresses: "192.0.2.7", "192.168.1.0/24", "::1", "fd00::/8".
// IPv4 and IPv6 are told apart; an IPv4 block never holds an IPv6 address.
class AddressPrefix
{
public:
    // Nothing for a text that is no address, or a length beyond the family's bits.
    static std::optional<AddressPrefix> Parse(const QByteArray &text);

    // Whether `address`, a client's address as the listener gives it, lies in the block.
    bool Contains(const QByteArray &address) const;

private:
    bool m_v6 = false;
    std::array<unsigned char, 16> m_bytes{};
    int m_bits = 0;
};

// What a client's failed logins count against: an IPv4 address itself, and for IPv6 its
// /64, the block one host usually holds whole.
QByteArray AddressGroup(const QByteArray &address);
