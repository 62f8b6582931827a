#include "sessions/line_editing.h"

#include <algorithm>

bool LineAssembler::CheckLength()
{
    if (m_maxLine <= 0 || m_buffer.size() - m_lineStart <= m_maxLine)
        return false;
    m_buffer.truncate(m_lineStart);
    m_overflowed = true;
    return true;
}

void LineAssembler::Feed(QByteArrayView piece)
{
    if (m_overflowed)
        return;
    const auto isEditByte = [erases = m_deleteErases](char c) {
        return c == '\b' || c == '\t' || (erases && c == '\x7f');
    };
    const char *const end = piece.cend();
    for (const char *next = piece.cbegin(); next != end;) {
        // Bytes up to the next one that edits are kept unchanged: appended together
        // rather than one at a time.
        const char *const run = std::find_if(next, end, isEditByte);
        if (run != next) {
            if (!AppendKept(QByteArrayView(next, run)))
                return;
            next = run;
            continue;
        }
        if (*next == '\t') {
            m_buffer.append(8 - (m_buffer.size() - m_lineStart) % 8, ' ');
            // A tab counts as the blanks it became.
            if (CheckLength())
                return;
        } else if (m_buffer.size() > m_lineStart) {    // a backspace, or a DEL that erases
            m_buffer.chop(1);
        }
        ++next;
    }
}

void LineAssembler::FeedUnedited(QByteArrayView bytes)
{
    if (!m_overflowed)
        AppendKept(bytes);
}

bool LineAssembler::AppendKept(QByteArrayView bytes)
{
    // Taken a line at a time, so every line is held to the longest length.
    while (!bytes.isEmpty()) {
        // A line ends at the first LF after a CR of the line being typed; that CR may be
        // the last byte already held (a CR LF split between two pieces).
        qsizetype take = bytes.size();
        bool endsLine = false;
        for (qsizetype lf = bytes.indexOf('\n'); lf >= 0; lf = bytes.indexOf('\n', lf + 1)) {
            endsLine = lf > 0 ? bytes[lf - 1] == '\r'
                              : m_buffer.size() > m_lineStart && m_buffer.endsWith('\r');
            if (endsLine) {
                take = lf + 1;
                break;
            }
        }
        m_buffer.append(bytes.first(take));
        bytes = bytes.sliced(take);
        // Checked before a line end is taken as one, so a line one byte too long with its
        // CR LF is dropped too.
        if (CheckLength())
            return false;
        if (endsLine)
            m_lineStart = m_buffer.size();
    }
    return true;
}

std::optional<QByteArray> LineAssembler::TakeLine()
{
    if (m_taken >= m_lineStart) {
        Compact();
        return std::nullopt;
    }
    // The line ends at the first CR LF from here, and there is one: looking for its LF and
    // then checking the byte before is far cheaper than a search for the pair.
    qsizetype lf = m_taken;
    do
        lf = m_buffer.indexOf('\n', lf + 1);
    while (m_buffer.at(lf - 1) != '\r');
    const qsizetype end = lf + 1;
    // A line that is all the buffer holds, the usual case, is handed on shared rather than
    // copied: the buffer copies itself should it change while the line is still held.
    QByteArray line = m_taken == 0 && end == m_buffer.size()
        ? m_buffer
        : m_buffer.sliced(m_taken, end - m_taken);
    m_taken = end;
    return line;
}

QByteArray LineAssembler::TakeRest()
{
    Compact();
    QByteArray rest = m_buffer.sliced(m_lineStart);
    m_buffer.truncate(m_lineStart);
    return rest;
}

void LineAssembler::Clear()
{
    m_buffer.clear();
    m_taken = m_lineStart = 0;
    m_overflowed = false;
}

void LineAssembler::Compact()
{
    if (m_taken == 0)
        return;
    m_buffer.remove(0, m_taken);
    m_lineStart -= m_taken;
    m_taken = 0;
}

QByteArrayView WithoutTrailingLineEnds(QByteArrayView line)
{
    while (line.endsWith('\r') || line.endsWith('\n'))
        line.chop(1);
    return line;
}
