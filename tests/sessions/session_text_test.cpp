#include "sessions/duration_format.h"
#include "sessions/login_check.h"
#include "net/socket_exception.h"

#include <gtest/gtest.h>

namespace {

TEST(PasswordMatches, TrimsTheAnswerAndComparesExactly)
{
    const struct {
        const char *name;
        QByteArray answer;
        QByteArray stored;
        bool matches;
    } cases[] = {
        {"same", "secret", "secret", true},
        {"blanks and control bytes around the answer", " \t secret \x01", "secret", true},
        {"other letter case", "Secret", "secret", false},
        {"a prefix", "secre", "secret", false},
        {"longer", "secrets", "secret", false},
        {"no line editing at the prompt", "secrx\bt", "secret", false},
        {"a stored blank can never match", "secret", " secret", false},
        {"empty for empty", "", "", true},
        {"blanks for empty", "  ", "", true},
        {"text for empty", "x", "", false},
        {"zero byte inside", QByteArray("a\0b", 3), QByteArray("a\0b", 3), true},
        {"differs after a zero byte", QByteArray("a\0c", 3), QByteArray("a\0b", 3), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PasswordMatches(c.answer, c.stored), c.matches) << c.name;
}

TEST(FormatDuration, CountsHoursPast24)
{
    EXPECT_EQ(FormatDuration(0), "00:00:00");
    EXPECT_EQ(FormatDuration(999), "00:00:00");
    EXPECT_EQ(FormatDuration(61'500), "00:01:01");
    EXPECT_EQ(FormatDuration((23 * 3600 + 59 * 60 + 59) * 1000LL), "23:59:59");
    EXPECT_EQ(FormatDuration(25 * 3600 * 1000LL), "25:00:00");
    EXPECT_EQ(FormatDuration(100 * 3600 * 1000LL), "100:00:00");
    EXPECT_EQ(FormatDuration(-5), "00:00:00");
}

} // namespace
