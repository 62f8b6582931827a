#include "net/address_prefix.h"

#include <algorithm>

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace {

struct Parsed {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
};

std::optional<Parsed> ParseAddress(const QByteArray &text)
{
    Parsed parsed;
    if (::inet_pton(AF_INET, text.constData(), parsed.bytes.data()) == 1)
        return parsed;
    parsed.v6 = true;
    if (::inet_pton(AF_INET6, text.constData(), parsed.bytes.data()) == 1)
        return parsed;
    return std::nullopt;
}

} // namespace

std::optional<AddressPrefix> AddressPrefix::Parse(const QByteArray &text)
{
    const qsizetype slash = text.indexOf('/');
    const std::optional<Parsed> address = ParseAddress(slash < 0 ? text : text.first(slash));
    if (!address)
        return std::nullopt;
    const int width = address->v6 ? 128 : 32;
    int bits = width;
    if (slash >= 0) {
        const QByteArray length = text.sliced(slash + 1);
        bool ok = !length.isEmpty() && length.size() <= 3;
        for (char c : length)
            ok = ok && c >= '0' && c <= '9';
        bits = ok ? length.toInt() : -1;
        if (bits < 0 || bits > width)
            return std::nullopt;
    }
    AddressPrefix prefix;
    prefix.m_v6 = address->v6;
    prefix.m_bytes = address->bytes;
    prefix.m_bits = bits;
    return prefix;
}

bool AddressPrefix::Contains(const QByteArray &address) const
{
    const std::optional<Parsed> parsed = ParseAddress(address);
    return parsed && Contains(parsed->v6, parsed->bytes);
}

bool AddressPrefix::AnyContains(const std::vector<AddressPrefix> &blocks, const QByteArray &address)
{
    if (blocks.empty())
        return false;
    const std::optional<Parsed> parsed = ParseAddress(address);
    return parsed && std::any_of(blocks.begin(), blocks.end(), [&](const AddressPrefix &block) {
        return block.Contains(parsed->v6, parsed->bytes);
    });
}

bool AddressPrefix::Contains(bool v6, const std::array<unsigned char, 16> &bytes) const
{
    if (v6 != m_v6)
        return false;
    for (int bit = 0; bit < m_bits; bit += 8) {
        const int inByte = qMin(8, m_bits - bit);
        const unsigned char mask = static_cast<unsigned char>(0xff << (8 - inByte));
        if ((bytes[size_t(bit / 8)] & mask) != (m_bytes[size_t(bit / 8)] & mask))
            return false;
    }
    return true;
}

std::vector<AddressPrefix> ParsePrefixes(const QList<QByteArray> &texts, QByteArray *firstBad)
{
    std::vector<AddressPrefix> prefixes;
    for (const QByteArray &text : texts) {
        if (const std::optional<AddressPrefix> prefix = AddressPrefix::Parse(text))
            prefixes.push_back(*prefix);
        else if (firstBad && firstBad->isEmpty())
            *firstBad = text;
    }
    return prefixes;
}

QByteArray AddressGroup(const QByteArray &address)
{
    std::optional<Parsed> parsed = ParseAddress(address);
    if (!parsed || !parsed->v6)
        return address;
    std::fill(parsed->bytes.begin() + 8, parsed->bytes.end(), 0);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, parsed->bytes.data(), text, sizeof text);
    return QByteArray(text) + "/64";
}
