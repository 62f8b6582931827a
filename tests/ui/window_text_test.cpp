/*
 * Checks the window's pure helpers: the title taken from a program path, the count of log lines to
 * drop, and the centred origin of a size within a span.
 */
#include "qt_printers.h"
#include "ui/window_text.h"

#include <gtest/gtest.h>

namespace {

TEST(ApplicationTitle, TakesTheProgramNameUpToItsFirstDot)
{
    EXPECT_EQ(ApplicationTitle(QStringLiteral("/usr/bin/ha-server")), QStringLiteral("Ha-server"));
    EXPECT_EQ(ApplicationTitle(QStringLiteral("/opt/HA.Server.exe")), QStringLiteral("Ha"));
    EXPECT_EQ(ApplicationTitle(QStringLiteral("tcpSrv")), QStringLiteral("Tcpsrv"));
}

TEST(LogTrimming, DeletesFiftyOnlyPastTwoHundredLines)
{
    EXPECT_EQ(LogLinesToDelete(0), 0);
    EXPECT_EQ(LogLinesToDelete(200), 0);
    EXPECT_EQ(LogLinesToDelete(201), 50);
}

TEST(CentredOrigin, TruncatesTowardZeroWithoutClamping)
{
    EXPECT_EQ(CentredOrigin(1024, 317), 353);
    EXPECT_EQ(CentredOrigin(768, 279), 244);
    // 314 - 317 = -3, halved and truncated toward zero, gives -1, not -2.
    EXPECT_EQ(CentredOrigin(314, 317), -1);
    EXPECT_EQ(CentredOrigin(200, 279), -39);
}

} // namespace
