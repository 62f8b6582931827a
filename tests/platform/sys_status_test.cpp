// The wording of a failed system call, on any system: the system's description stands
// inside a line of ours, so it brings no line end, no closing full stop and no blank of
// its own, and a number the system does not know is still worded.
#include "platform/sys_status.h"

#include "errno_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

TEST(SysStatus, WordsEveryNumberAsOnePlainPhrase)
{
    // Known to both systems, known to Windows alone (Winsock's "address in use"), and
    // known to none.
    for (const int error : {2, 13, 10048, INT_MAX}) {
        const SysStatus failed = SysStatus::Failed("bind", error);
        const std::string head = "bind: error #" + std::to_string(error) + ": ";
        EXPECT_TRUE(IsErrnoText(failed.ToString(), head));
        const std::string description = SysStatus::Describe(error);
        EXPECT_EQ(failed.ToString(), head + description);
        EXPECT_NE(description.back(), '.') << description;
        EXPECT_NE(description.back(), ' ') << description;
        EXPECT_NE(description.front(), ' ') << description;
    }
}

} // namespace
