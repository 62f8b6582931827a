#include "line_editing.h"

namespace {

bool EndsLine(const QByteArray &buffer, qsizetype lineStart)
{
    return buffer.size() - lineStart >= 2 && buffer.endsWith("\r\n");
}

} // namespace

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
    for (char c : piece) {
        if (c == '\b') {
            if (m_buffer.size() > m_lineStart)
                m_buffer.chop(1);
            continue;
        }
        if (c == '\t')
            m_buffer.append(8 - (m_buffer.size() - m_lineStart) % 8, ' ');
        else
            m_buffer.append(c);
        // Checked before a line end is taken as one, so a line one byte too long with its
        // CR LF is dropped too; a tab counts as the blanks it became.
        if (CheckLength())
            return;
        if (c == '\n' && EndsLine(m_buffer, m_lineStart))
            m_lineStart = m_buffer.size();
    }
}

void LineAssembler::FeedUnedited(QByteArrayView bytes)
{
    if (m_overflowed)
        return;
    // Taken a line at a time, so every line is held to the longest length.
    while (!bytes.isEmpty()) {
        qsizetype take = 1;         // the LF of a CR LF split between two pieces
        if (!(m_buffer.size() > m_lineStart && m_buffer.endsWith('\r') && bytes.front() == '\n')) {
            const qsizetype end = bytes.indexOf("\r\n");
            take = end < 0 ? bytes.size() : end + 2;
        }
        m_buffer.append(bytes.first(take));
        bytes = bytes.sliced(take);
        if (CheckLength())
            return;
        if (EndsLine(m_buffer, m_lineStart))
            m_lineStart = m_buffer.size();
    }
}

std::optional<QByteArray> LineAssembler::TakeLine()
{
    if (m_taken >= m_lineStart) {
        Compact();
        return std::nullopt;
    }
    const qsizetype end = m_buffer.indexOf("\r\n", m_taken) + 2;
    QByteArray line = m_buffer.sliced(m_taken, end - m_taken);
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

QByteArray StripTrailingLineEnds(QByteArray line)
{
    while (line.endsWith('\r') || line.endsWith('\n'))
        line.chop(1);
    return line;
}
