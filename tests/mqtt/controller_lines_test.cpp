#include "mqtt/controller_lines.h"

#include <QList>

#include <gtest/gtest.h>

namespace {

// Feeds `pieces` in turn; the lines handed on, then what still waits as the last entry.
QList<QByteArray> Cut(const QList<QByteArray> &pieces, qsizetype mostBytes = 1024)
{
    ControllerLines lines(mostBytes);
    QList<QByteArray> out;
    for (const QByteArray &piece : pieces)
        lines.Feed(piece, [&](QByteArrayView line) { out.append(line.toByteArray()); });
    out.append(lines.TakeRest());
    return out;
}

TEST(ControllerLines, CutAtEveryLineEndWithoutEmptyLines)
{
    const struct {
        QList<QByteArray> pieces;
        QList<QByteArray> expected;     // lines, then the rest
    } cases[] = {
        {{"a\r\nb\n\rc\rd\n"}, {"a", "b", "c", "d", ""}},
        {{"\r\n\r\n", "\n"}, {""}},
        {{"tem", "p 2", "1\r", "\nhum"}, {"temp 21", "hum"}},
        {{"no end"}, {"no end"}},
        {{"abcdefgh"}, {"abcdefgh", ""}},   // at its most, a piece goes out whole
    };
    for (const auto &c : cases)
        EXPECT_EQ(Cut(c.pieces, 8), c.expected) << c.pieces.join('|').toStdString();
}

} // namespace
