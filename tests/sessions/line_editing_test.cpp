#include "sessions/line_editing.h"
#include "case_name.h"
#include "qt_printers.h"

#include <QList>

#include <gtest/gtest.h>

namespace {

// Feeds `pieces` one after another, taking every complete line after each.
QList<QByteArray> Receive(const QList<QByteArray> &pieces, QByteArray *rest = nullptr)
{
    QList<QByteArray> lines;
    LineAssembler assembler;
    for (const QByteArray &piece : pieces) {
        assembler.Feed(piece);
        while (const auto line = assembler.TakeLine())
            lines.append(*line);
    }
    if (rest)
        *rest = assembler.TakeRest();
    return lines;
}

struct EditCase {
    const char *name;
    QList<QByteArray> pieces;
    QList<QByteArray> lines;
    QByteArray rest;
};

void PrintTo(const EditCase &c, std::ostream *out) { *out << c.name; }

class LineReception : public testing::TestWithParam<EditCase> {};

TEST_P(LineReception, EditsAndCutsAtCrLfOnly)
{
    const EditCase &c = GetParam();
    QByteArray rest;
    EXPECT_EQ(Receive(c.pieces, &rest), c.lines) << c.name;
    EXPECT_EQ(rest, c.rest) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineReception,
    testing::Values(
        EditCase{"backspace deletes the byte before", {"ab\bc\r\n"}, {"ac\r\n"}, ""},
        EditCase{"backspace reaches into an earlier piece", {"ab", "\b", "c\r\n"}, {"ac\r\n"}, ""},
        EditCase{"backspace at the start only disappears", {"\b\bx\r\n"}, {"x\r\n"}, ""},
        EditCase{"tab at the start gives eight blanks", {"\tx\r\n"}, {"        x\r\n"}, ""},
        EditCase{"tab to the next multiple of 8", {"abc\td\r\n"}, {"abc     d\r\n"}, ""},
        EditCase{"tab at a multiple of 8 gives eight", {"12345678\t\r\n"},
                 {"12345678        \r\n"}, ""},
        EditCase{"delete, zero and lone CR stay", {QByteArray("a\x7f\0\rb\r\n", 7)},
                 {QByteArray("a\x7f\0\rb\r\n", 7)}, ""},
        EditCase{"LF alone is no line end", {"abc\n", "def\n"}, {}, "abc\ndef\n"},
        EditCase{"LF CR LF ends after the CR LF", {"x\n\r\n"}, {"x\n\r\n"}, ""},
        EditCase{"CR LF split across pieces", {"ab\r", "\ncd"}, {"ab\r\n"}, "cd"},
        EditCase{"a backspace can undo a CR before its LF", {"ab\r", "\b\r\n"}, {"ab\r\n"}, ""},
        EditCase{"many lines in one piece", {"a\r\nb\r\n\r\nc"}, {"a\r\n", "b\r\n", "\r\n"},
                 "c"},
        EditCase{"editing starts afresh after a line end in the same piece",
                 {"ab\bc\r\n\tx\r\n\b\x7fz\r\n"}, {"ac\r\n", "        x\r\n", "\x7fz\r\n"}, ""}),
    CaseName());

TEST(LineAssembler, InputKeptFromThePasswordWaitIsCutButNotEdited)
{
    LineAssembler assembler;
    assembler.FeedUnedited("a\bb\r\nc\td\r");
    EXPECT_EQ(assembler.TakeLine(), QByteArray("a\bb\r\n"));
    EXPECT_EQ(assembler.TakeLine(), std::nullopt);
    assembler.Feed("\n\b");
    EXPECT_EQ(assembler.TakeLine(), QByteArray("c\td\r\n"));
    EXPECT_EQ(assembler.TakeRest(), "");
}

// Over telnet, a terminal program's Backspace key sends DEL: it then erases as a backspace
// does, while what waited from the password prompt is still only cut.
TEST(LineAssembler, ADeleteErasesWhenTold)
{
    const struct {
        const char *name;
        QList<QByteArray> pieces;
        QList<QByteArray> lines;
    } cases[] = {
        {"deletes the byte before", {"ab\x7f" "c\r\n"}, {"ac\r\n"}},
        {"reaches into an earlier piece", {"ab", "\x7f", "c\r\n"}, {"ac\r\n"}},
        {"at the start only disappears", {"\x7f\x7fx\r\n"}, {"x\r\n"}},
        {"beside backspaces and tabs", {"abc\b\x7f\tx\r\n"}, {"a       x\r\n"}},
    };
    for (const auto &c : cases) {
        LineAssembler assembler;
        assembler.SetDeleteErases(true);
        QList<QByteArray> lines;
        for (const QByteArray &piece : c.pieces) {
            assembler.Feed(piece);
            while (const auto line = assembler.TakeLine())
                lines.append(*line);
        }
        EXPECT_EQ(lines, c.lines) << c.name;
    }
    LineAssembler assembler;
    assembler.SetDeleteErases(true);
    assembler.FeedUnedited("a\x7f\r\n");
    EXPECT_EQ(assembler.TakeLine(), QByteArray("a\x7f\r\n")) << "unedited";
}

TEST(WithoutTrailingLineEnds, RemovesEveryTrailingCrAndLfOnly)
{
    EXPECT_EQ(WithoutTrailingLineEnds("com?\r\n"), "com?");
    EXPECT_EQ(WithoutTrailingLineEnds("x\r\r\n"), "x");
    EXPECT_EQ(WithoutTrailingLineEnds("x\n\r\n"), "x");
    EXPECT_EQ(WithoutTrailingLineEnds("a\rb\r\n"), "a\rb");
    EXPECT_EQ(WithoutTrailingLineEnds("\r\n"), "");
    EXPECT_EQ(WithoutTrailingLineEnds("plain"), "plain");
}

} // namespace

namespace {

// The longest line is counted as edited, CR LF included: what is held in memory.
TEST(LineAssemblerMaxLine, DropsTheLineThatGrowsPastItAndTakesNoMore)
{
    const struct {
        const char *name;
        QByteArray input;
        bool unedited;
        QList<QByteArray> lines;
        bool overflowed;
    } cases[] = {
        {"exactly the longest", "123456\r\n", false, {"123456\r\n"}, false},
        {"one past with its line end", "1234567\r\n", false, {}, true},
        {"a backspace makes room", "1234567\b\r\n", false, {"123456\r\n"}, false},
        {"a tab counts as its blanks", "1\t\r\n", false, {}, true},
        {"lines before stay", "ab\r\ncd\r\n123456789", false, {"ab\r\n", "cd\r\n"}, true},
        {"nothing after", "123456789\r\nab\r\n", false, {}, true},
        {"unedited, exactly", "123456\r\nab", true, {"123456\r\n"}, false},
        {"unedited, one past", "ab\r\n1234567\r\n", true, {"ab\r\n"}, true},
    };
    for (const auto &c : cases) {
        LineAssembler lines;
        lines.SetMaxLine(8);
        if (c.unedited)
            lines.FeedUnedited(c.input);
        else
            lines.Feed(c.input);
        QList<QByteArray> taken;
        while (const std::optional<QByteArray> line = lines.TakeLine())
            taken << *line;
        EXPECT_EQ(taken, c.lines) << c.name;
        EXPECT_EQ(lines.Overflowed(), c.overflowed) << c.name;
    }
}

TEST(LineAssemblerMaxLine, AFloodOfTabsHoldsNoMoreThanTheLongestLine)
{
    LineAssembler lines;
    lines.SetMaxLine(1024);
    const QByteArray tabs(100000, '\t');
    lines.Feed(tabs);
    EXPECT_TRUE(lines.Overflowed());
    EXPECT_EQ(lines.TakeRest(), QByteArray());
}

} // namespace
