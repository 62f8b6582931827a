#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// Cuts a logged-in client's input into lines, with line editing. Only the pair CR LF ends
// a line; a CR or an LF alone does not. Editing works on the line being typed, the bytes
// since the last complete line:
// - a backspace (8) deletes its last byte, if any, and is itself dropped;
// - a tab (9) becomes blanks up to the next multiple of 8 of its length;
// - a DEL (127) does what a backspace does when SetDeleteErases is on, and is kept
//   otherwise;
// - every other byte, CR, LF and 0 included, is kept unchanged.
// So the lines do not depend on how the network split the input into pieces. A line may
// be given a longest length (as edited, its CR LF included): one that grows past it is
// dropped, and the assembler takes no more input.
class LineAssembler
{
public:
    // The longest line, in bytes; 0 for none.
    void SetMaxLine(qsizetype bytes) { m_maxLine = bytes; }
    // Whether a DEL erases: a terminal program's Backspace key sends DEL over telnet.
    void SetDeleteErases(bool on) { m_deleteErases = on; }
    // True once a line grew past the longest: lines completed before it can still be
    // taken, the rest of the input is ignored.
    bool Overflowed() const { return m_overflowed; }

    // Adds a piece of input, edited.
    void Feed(QByteArrayView piece);
    // Adds input that is only cut, not edited (what arrived while the password was awaited).
    void FeedUnedited(QByteArrayView bytes);

    // The next complete line, its CR LF included, or nothing.
    std::optional<QByteArray> TakeLine();
    // The incomplete line at the end, taken out (empty when there is none).
    QByteArray TakeRest();

    void Clear();

private:
    // Adds bytes that are kept as they are and notes the line ends among them; false when
    // a line grew past the longest (the assembler then takes no more input).
    bool AppendKept(QByteArrayView bytes);
    void Compact();
    // Drops the line being typed when it has grown past the longest; true then.
    bool CheckLength();

    QByteArray m_buffer;            // lines not yet taken, then the line being typed
    qsizetype m_taken = 0;          // bytes of m_buffer already handed on
    qsizetype m_lineStart = 0;      // where the line being typed begins
    qsizetype m_maxLine = 0;
    bool m_deleteErases = false;
    bool m_overflowed = false;
};

// `line` without every trailing CR and LF, in any number and order, as a view into it.
QByteArrayView WithoutTrailingLineEnds(QByteArrayView line);
