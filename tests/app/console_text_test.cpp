#include "app/console_text.h"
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
        // Latin-1 text is no UTF-8: what a terminal shows of it is anybody's guess.
        {"Latin-1 letters", "\xe9t\xe9", "\\xE9t\\xE9"},
        {"Latin-1 no-break space", "a\xa0" "b", "a\\xA0b"},
        // Valid UTF-8 stays whole, also where its continuation bytes fall in 0x80-0x9F.
        {"UTF-8 of two, three and four bytes", "caf\xc3\xa9 5\xe2\x82\xac \xf0\x9f\x92\xa1",
         "caf\xc3\xa9 5\xe2\x82\xac \xf0\x9f\x92\xa1"},
        {"UTF-8 U+201B, its last byte that of CSI", "\xe2\x80\x9b", "\xe2\x80\x9b"},
        {"UTF-8 U+00A0, just past the C1 range", "\xc2\xa0", "\xc2\xa0"},
        // Controls of bidirectional text, which show a line reversed: every byte.
        {"UTF-8 U+202E right-to-left override", "a\xe2\x80\xae" "cba", "a\\xE2\\x80\\xAEcba"},
        {"UTF-8 U+202A and U+2069, the ends of the ranges", "\xe2\x80\xaa|\xe2\x81\xa6|\xe2\x81\xa9",
         "\\xE2\\x80\\xAA|\\xE2\\x81\\xA6|\\xE2\\x81\\xA9"},
        {"UTF-8 U+2029 and U+202F, U+2065 and U+206A beside them", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        // C1 controls in UTF-8: both bytes.
        {"UTF-8 CSI", "\xc2\x9b" "2J", "\\xC2\\x9B2J"},
        {"UTF-8 U+0080 and U+009F", "\xc2\x80|\xc2\x9f", "\\xC2\\x80|\\xC2\\x9F"},
        // Bytes of no valid character, among them the C1 controls as single bytes.
        {"8-bit CSI", "a\x9b" "2J", "a\\x9B2J"},
        {"8-bit 0x80 and 0x9F at both ends", "\x80" "a\x9f", "\\x80a\\x9F"},
        {"after Latin-1 letter", "\xe9\x9b", "\\xE9\\x9B"},
        {"a character cut short", "\xe2\x82" "x", "\\xE2\\x82x"},
        {"a character cut by the end", "\xe2\x82", "\\xE2\\x82"},
        {"a bidirectional control cut short", "\xe2\x80" "x", "\\xE2\\x80x"},
        {"a lead byte that starts nothing", "\xc1\x9b", "\\xC1\\x9B"},
        {"an overlong form of U+009B", "\xe0\x82\x9b", "\\xE0\\x82\\x9B"},
        {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"bytes that never occur in UTF-8", "\xfe\xff", "\\xFE\\xFF"},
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
    for (const QByteArray &text : {QByteArray("Waiting for client..."), QByteArray("caf\xc3\xa9 \xe2\x82\xac")}) {
        EXPECT_EQ(EscapeForConsole(text).constData(), text.constData());
    }
}

} // namespace
