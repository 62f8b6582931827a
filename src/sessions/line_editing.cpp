#include "line_editing.h"

namespace {

bool EndsLine(const QByteArray &buffer, qsizetype lineStart)
{
    return buffer.size() - lineStart >= 2 && buffer.endsWith("\r\n");
}

} // namespace

void LineAssembler::Feed(QByteArrayView piece)
{
    for (char c : piece) {
        if (c == '\b') {
            if (m_buffer.size() > m_lineStart)
                m_buffer.chop(1);
        } else if (c == '\t') {
            m_buffer.append(8 - (m_buffer.size() - m_lineStart) % 8, ' ');
        } else {
            m_buffer.append(c);
            if (c == '\n' && EndsLine(m_buffer, m_lineStart))
                m_lineStart = m_buffer.size();
        }
    }
}

void LineAssembler::FeedUnedited(QByteArrayView bytes)
{
    const qsizetype searchFrom = qMax(m_lineStart, m_buffer.size() - 1);
    m_buffer.append(bytes);
    const qsizetype lastEnd = m_buffer.lastIndexOf("\r\n");
    if (lastEnd >= searchFrom)
        m_lineStart = lastEnd + 2;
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
