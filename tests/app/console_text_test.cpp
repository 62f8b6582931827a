#include "console_text.h"
#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

TEST(EscapeForConsole, KeepsClientBytesFromDrivingTheTerminal)
{
    EXPECT_EQ(EscapeForConsole("Received : 'ok'"), "Received : 'ok'");
    EXPECT_EQ(EscapeForConsole("a\x1b[2Jb"), "a\\x1B[2Jb");
    EXPECT_EQ(EscapeForConsole(QByteArray("\r\n\0\x7f\t\\", 6)), "\\x0D\\x0A\\x00\\x7F\t\\\\");
    EXPECT_EQ(EscapeForConsole("\xe9t\xe9"), "\xe9t\xe9");
}

} // namespace
