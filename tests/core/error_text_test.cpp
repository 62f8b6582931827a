/*
 * Table test: ErrorBoxText appends a full stop only to a non-empty message whose last character
 * sorts above the full stop.
 */
#include "qt_printers.h"
#include "core/error_text.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorBoxText, AddsAFullStopUnlessTheMessageEndsInOneOrBelowIt)
{
    // Blank, !, ) and - all sort below the full stop and stay bare. The colon sorts above it, so
    // "colon:" gains one.
    const struct {
        const char *message;
        const char *shown;
    } cases[] = {
        {"Unable to write to /x/Config.INI", "Unable to write to /x/Config.INI."},
        {"done.", "done."},
        {"trailing blank ", "trailing blank "},
        {"wow!", "wow!"},
        {"(aside)", "(aside)"},
        {"a-", "a-"},
        {"colon:", "colon:."},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ErrorBoxText(QString::fromLatin1(c.message)), QString::fromLatin1(c.shown)) << c.message;
}

} // namespace
