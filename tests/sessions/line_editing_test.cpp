#include "line_editing.h"

#include <QList>

#include <gtest/gtest.h>

namespace {

// Feeds `pieces` one after another as the session does: edit the piece against the
// pending input, then cut every complete line out.
QList<QByteArray> Receive(const QList<QByteArray> &pieces, QByteArray *rest = nullptr)
{
    QList<QByteArray> lines;
    QByteArray pending;
    for (const QByteArray &piece : pieces) {
        ApplyLineEditing(pending, piece);
        qsizetype end;
        while ((end = FindLineEnd(pending)) >= 0) {
            lines.append(pending.first(end));
            pending.remove(0, end);
        }
    }
    if (rest)
        *rest = pending;
    return lines;
}

struct EditCase {
    const char *name;
    QList<QByteArray> pieces;
    QList<QByteArray> lines;
    QByteArray rest;
};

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
                 "c"}));

TEST(StripTrailingLineEnds, RemovesEveryTrailingCrAndLfOnly)
{
    EXPECT_EQ(StripTrailingLineEnds("com?\r\n"), "com?");
    EXPECT_EQ(StripTrailingLineEnds("x\r\r\n"), "x");
    EXPECT_EQ(StripTrailingLineEnds("x\n\r\n"), "x");
    EXPECT_EQ(StripTrailingLineEnds("a\rb\r\n"), "a\rb");
    EXPECT_EQ(StripTrailingLineEnds("\r\n"), "");
    EXPECT_EQ(StripTrailingLineEnds("plain"), "plain");
}

} // namespace
