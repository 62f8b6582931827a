#include "console_text.h"
#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

TEST(EscapeForConsole, KeepsClientBytesFromDrivingTheTerminal)
{
    const struct {
        const char *name;
        QByteArray text;
        QByteArray console;
    } cases[] = {
        {"plain text", "Received : 'ok'", "Received : 'ok'"},
        {"C0 sequence", "a\x1b[2Jb", "a\\x1B[2Jb"},
        {"C0, DEL, tab and backslash", QByteArray("\r\n\0\x7f\t\\", 6), "\\x0D\\x0A\\x00\\x7F\t\\\\"},
        // Latin-1 text is no UTF-8, and harmless above the C1 range.
        {"Latin-1 letters", "\xe9t\xe9", "\xe9t\xe9"},
        {"Latin-1 no-break space", "a\xa0" "b", "a\xa0" "b"},
        // Valid UTF-8 stays whole, also where its continuation bytes fall in 0x80-0x9F.
        {"UTF-8 of two, three and four bytes", "caf\xc3\xa9 5\xe2\x82\xac \xf0\x9f\x92\xa1",
         "caf\xc3\xa9 5\xe2\x82\xac \xf0\x9f\x92\xa1"},
        {"UTF-8 U+201B, its last byte that of CSI", "\xe2\x80\x9b", "\xe2\x80\x9b"},
        {"UTF-8 U+00A0, just past the C1 range", "\xc2\xa0", "\xc2\xa0"},
        // C1 controls in UTF-8: both bytes.
        {"UTF-8 CSI", "\xc2\x9b" "2J", "\\xC2\\x9B2J"},
        {"UTF-8 U+0080 and U+009F", "\xc2\x80|\xc2\x9f", "\\xC2\\x80|\\xC2\\x9F"},
        // C1 controls as single bytes, wherever no valid character takes them in.
        {"8-bit CSI", "a\x9b" "2J", "a\\x9B2J"},
        {"8-bit 0x80 and 0x9F at both ends", "\x80" "a\x9f", "\\x80a\\x9F"},
        {"after Latin-1 letter", "\xe9\x9b", "\xe9\\x9B"},
        {"in a character cut short", "\xe2\x82" "x", "\xe2\\x82x"},
        {"in a character cut by the end", "\xe2\x82", "\xe2\\x82"},
        {"after a lead byte that starts nothing", "\xc1\x9b", "\xc1\\x9B"},
        {"in an overlong form of U+009B", "\xe0\x82\x9b", "\xe0\\x82\\x9B"},
        {"in a surrogate", "\xed\xa0\x80", "\xed\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80"},
        {"beside a backslash", "\\\xc2\x9b\\", "\\\\\\xC2\\x9B\\\\"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EscapeForConsole(c.text), c.console);
    }
}

// A burst of log entries must not cost a copy of each: text that needs no escape, plain
// or not, comes back sharing its bytes.
TEST(EscapeForConsole, HandsTextThatStaysBackWithoutACopy)
{
    for (const QByteArray &text : {QByteArray("Waiting for client..."), QByteArray("\xe9t\xe9 \xe2\x82\xac")}) {
        EXPECT_EQ(EscapeForConsole(text).constData(), text.constData());
    }
}

} // namespace
