/*
 * Checks address-block parsing and membership for IPv4 and IPv6, along with the grouping that maps
 * an address to the unit a limit counts by.
 */
#include "net/address_prefix.h"

#include <gtest/gtest.h>

namespace {

TEST(AddressPrefix, HoldsTheAddressesOfItsBlockOnly)
{
    const struct {
        const char *prefix;
        const char *address;
        bool contained;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"192.168.1.0/24", "192.168.1.200", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"10.0.0.0/8", "10.255.0.1", true},
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"fd00::/8", "fd12:3456::1", true},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"192.168.1.0/24", "not-an-address", false},
    };
    for (const auto &c : cases) {
        const std::optional<AddressPrefix> prefix = AddressPrefix::Parse(c.prefix);
        ASSERT_TRUE(prefix) << c.prefix;
        EXPECT_EQ(prefix->Contains(c.address), c.contained) << c.prefix << " ? " << c.address;
    }
}

TEST(AddressPrefix, RefusesTextsThatAreNoBlock)
{
    // Rejects prefix lengths beyond the family's bits, an empty or non-numeric length, a second
    // slash, a short IPv4 address, and surrounding spaces.
    for (const char *text : {"", "localhost", "127.0.0.1/33", "::1/129", "10.0.0.0/", "10.0.0.0/x",
                             "10.0.0.0/-1", "1.2.3", "::1 ", "10.0.0.0/8/8"}) {
        EXPECT_FALSE(AddressPrefix::Parse(text)) << '"' << text << '"';
    }
}

TEST(AddressGroup, IPv4ItselfIPv6ItsSlash64)
{
    EXPECT_EQ(AddressGroup("192.0.2.7"), "192.0.2.7");
    // An IPv6 address is cut to its first 64 bits, so two addresses that differ only in the last
    // 64 bits fall in one group.
    EXPECT_EQ(AddressGroup("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
    EXPECT_EQ(AddressGroup("2001:db8:1:2::9"), AddressGroup("2001:db8:1:2:ffff::1"));
}

} // namespace
