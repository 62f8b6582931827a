// Port texts as the listener resolves them, once it has trimmed them.
#include "net/port_text.h"

#include "net/socket_exception.h"

#include <gtest/gtest.h>

namespace {

// Only the leading digits are read: "80abc" gives 80, a leading zero is ignored, and 0 through
// 65535 are accepted.
TEST(ResolvePortText, LeadingDigitsOrAServiceName)
{
    EXPECT_EQ(ResolvePortText("8888"), 8888);
    EXPECT_EQ(ResolvePortText("08888"), 8888);
    EXPECT_EQ(ResolvePortText("80abc"), 80);
    EXPECT_EQ(ResolvePortText("0"), 0);
    EXPECT_EQ(ResolvePortText("65535"), 65535);
}

TEST(ResolvePortText, ErrorsNameTheStep)
{
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"", "listen: port not assigned"},
        {"no-such-service-here", "listen: unknown TCP service: no-such-service-here"},
        {"65536", "listen: port number out of range: 65536"},
    };
    for (const auto &c : cases) {
        try {
            ResolvePortText(c.text);
            // Getting here means no exception was thrown.
            ADD_FAILURE() << c.text;
        } catch (const ESocketException &error) {
            EXPECT_STREQ(error.what(), c.message) << c.text;
        }
    }
}

} // namespace
