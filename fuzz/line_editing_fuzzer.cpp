// Fuzzes the cutting of a logged-in client's input into lines (LineAssembler) and the
// stripping of line ends (StripTrailingLineEnds).
//
// The network may split a client's input anywhere, so the lines must come out the same
// whatever the pieces: each run is checked against a plain byte-at-a-time model of the
// editing rules, and the input is also fed whole and one byte at a time.
//
// Input layout: [n] [c1 ... ck] [text], with k = n % 32 control bytes (fewer if the input
// ends first); bit 5 of n has a DEL erase as a backspace does (the telnet session's
// editing). Control byte c cuts the next piece of the text, of c & 63 bytes, and says
// what the session does with it (c >> 6):
//   0  Feed
//   1  Feed, then take every complete line
//   2  FeedUnedited (input kept from the password wait), then take every complete line
//   3  Feed, then take every complete line and the rest (the peer closed its side)
// Whatever text is left is fed as one last piece; then every line and the rest are taken.

#include "fuzz_check.h"
#include "sessions/line_editing.h"

#include <QByteArrayView>
#include <QList>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace {

// The rules restated as simply as they can be: the line being typed apart from the lines
// already ended, one byte at a time, no offsets into a shared buffer.
class ReferenceLines
{
public:
    void SetDeleteErases(bool on) { m_deleteErases = on; }

    void Edited(char c)
    {
        if (c == '\b' || (m_deleteErases && c == '\x7f')) {
            if (!m_typing.isEmpty())
                m_typing.chop(1);
        } else if (c == '\t') {
            do
                m_typing.append(' ');
            while (m_typing.size() % 8 != 0);
        } else {
            Kept(c);
        }
    }

    void Kept(char c)
    {
        m_typing.append(c);
        if (m_typing.endsWith("\r\n"))
            m_ended.append(std::exchange(m_typing, {}));
    }

    QList<QByteArray> TakeLines() { return std::exchange(m_ended, {}); }
    QByteArray TakeRest() { return std::exchange(m_typing, {}); }

private:
    QByteArray m_typing;
    QList<QByteArray> m_ended;
    bool m_deleteErases = false;
};

QByteArray ReferenceStrip(const QByteArray &line)
{
    qsizetype end = line.size();
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n'))
        --end;
    return line.first(end);
}

// What was handed on, in order: "line:" or "rest:" followed by the bytes.
using Events = QList<QByteArray>;

void TakeLines(LineAssembler &assembler, Events &events)
{
    while (const std::optional<QByteArray> line = assembler.TakeLine()) {
        // One line each time: a CR LF only at its very end.
        FUZZ_CHECK(line->endsWith("\r\n") && line->indexOf("\r\n") == line->size() - 2);
        FUZZ_CHECK_EQ(WithoutTrailingLineEnds(*line).toByteArray(), ReferenceStrip(*line));
        events.append("line:" + *line);
    }
}

void TakeLines(ReferenceLines &reference, Events &events)
{
    for (const QByteArray &line : reference.TakeLines())
        events.append("line:" + line);
}

template <typename Lines>
void TakeRest(Lines &lines, Events &events)
{
    TakeLines(lines, events);
    events.append("rest:" + lines.TakeRest());
}

void FeedEdited(LineAssembler &assembler, QByteArrayView piece)
{
    assembler.Feed(piece);
}

void FeedEdited(ReferenceLines &reference, QByteArrayView piece)
{
    for (char c : piece)
        reference.Edited(c);
}

void FeedUnedited(LineAssembler &assembler, QByteArrayView piece)
{
    assembler.FeedUnedited(piece);
}

void FeedUnedited(ReferenceLines &reference, QByteArrayView piece)
{
    for (char c : piece)
        reference.Kept(c);
}

struct Piece {
    QByteArrayView bytes;
    int action = 0;
};

template <typename Lines>
Events RunSession(const QList<Piece> &pieces, bool deleteErases)
{
    Lines lines;
    lines.SetDeleteErases(deleteErases);
    Events events;
    for (const Piece &piece : pieces) {
        if (piece.action == 2)
            FeedUnedited(lines, piece.bytes);
        else
            FeedEdited(lines, piece.bytes);
        if (piece.action == 3)
            TakeRest(lines, events);
        else if (piece.action != 0)
            TakeLines(lines, events);
    }
    TakeRest(lines, events);
    return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input(data, qsizetype(size));
    if (input.isEmpty())
        return 0;

    const qsizetype controlCount = qMin(qsizetype(quint8(input[0]) % 32), input.size() - 1);
    const bool deleteErases = quint8(input[0]) & 32;
    const QByteArrayView controls = input.sliced(1, controlCount);
    const QByteArrayView text = input.sliced(1 + controlCount);

    QList<Piece> pieces;
    qsizetype at = 0;
    for (char c : controls) {
        const qsizetype length = qMin(qsizetype(quint8(c) & 63), text.size() - at);
        pieces.append({text.sliced(at, length), quint8(c) >> 6});
        at += length;
    }
    pieces.append({text.sliced(at), 0});

    FUZZ_CHECK_EQ(RunSession<LineAssembler>(pieces, deleteErases), RunSession<ReferenceLines>(pieces, deleteErases));

    // The same text, all of it edited: whole, and one byte at a time with the lines taken
    // after each byte, must give what the model gives.
    const Events expected = RunSession<ReferenceLines>({{text, 0}}, deleteErases);
    FUZZ_CHECK_EQ(RunSession<LineAssembler>({{text, 0}}, deleteErases), expected);
    QList<Piece> bytes;
    for (qsizetype i = 0; i < text.size(); ++i)
        bytes.append({text.sliced(i, 1), 1});
    FUZZ_CHECK_EQ(RunSession<LineAssembler>(bytes, deleteErases), expected);

    const QByteArray raw = text.toByteArray();
    FUZZ_CHECK_EQ(WithoutTrailingLineEnds(raw).toByteArray(), ReferenceStrip(raw));
    return 0;
}
