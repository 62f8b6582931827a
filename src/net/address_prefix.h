#pragma once

#include <QByteArray>
#include <QList>

#include <array>
#include <optional>
#include <vector>

// An address or a block of addresses: "192.0.2.7", "192.168.1.0/24", "::1", "fd00::/8".
// IPv4 and IPv6 are told apart; an IPv4 block never holds an IPv6 address.
class AddressPrefix
{
public:
    // Nothing for a text that is no address, or a length beyond the family's bits.
    static std::optional<AddressPrefix> Parse(const QByteArray &text);

    // Whether `address`, a client's address as the listener gives it, lies in the block.
    bool Contains(const QByteArray &address) const;
    // Whether it lies in any of `blocks`; the address is read once, whatever their number.
    static bool AnyContains(const std::vector<AddressPrefix> &blocks, const QByteArray &address);

    bool operator==(const AddressPrefix &other) const = default;

private:
    bool Contains(bool v6, const std::array<unsigned char, 16> &bytes) const;

    bool m_v6 = false;
    std::array<unsigned char, 16> m_bytes{};
    int m_bits = 0;
};

// The blocks `texts` name, in order. A text that names none is left out; the first such
// goes to `firstBad` when given (left empty when all are blocks).
std::vector<AddressPrefix> ParsePrefixes(const QList<QByteArray> &texts, QByteArray *firstBad = nullptr);

// What a client's failed logins count against: an IPv4 address itself, and for IPv6 its
// /64, the block one host usually holds whole.
QByteArray AddressGroup(const QByteArray &address);
