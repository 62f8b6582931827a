#include "qt_printers.h"
#include "shell_text.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorBoxText, AddsAFullStopUnlessTheMessageEndsInOneOrBelowIt)
{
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

TEST(ApplicationTitle, TakesTheProgramNameUpToItsFirstDot)
{
    EXPECT_EQ(ApplicationTitle(QStringLiteral("/usr/bin/ha-server")), QStringLiteral("Ha-server"));
    EXPECT_EQ(ApplicationTitle(QStringLiteral("/opt/HA.Server.exe")), QStringLiteral("Ha"));
    EXPECT_EQ(ApplicationTitle(QStringLiteral("tcpSrv")), QStringLiteral("Tcpsrv"));
}

TEST(EscapeForConsole, KeepsClientBytesFromDrivingTheTerminal)
{
    EXPECT_EQ(EscapeForConsole("Received : 'ok'"), "Received : 'ok'");
    EXPECT_EQ(EscapeForConsole("a\x1b[2Jb"), "a\\x1B[2Jb");
    EXPECT_EQ(EscapeForConsole(QByteArray("\r\n\0\x7f\t\\", 6)), "\\x0D\\x0A\\x00\\x7F\t\\\\");
    EXPECT_EQ(EscapeForConsole("\xe9t\xe9"), "\xe9t\xe9");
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
    EXPECT_EQ(CentredOrigin(314, 317), -1);
    EXPECT_EQ(CentredOrigin(200, 279), -39);
}

} // namespace
