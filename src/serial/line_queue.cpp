#include "serial/line_queue.h"

bool LineQueue::Push(const QByteArray &line)
{
    if (m_bytes + line.size() > m_maxBytes)
        return false;
    m_lines.push_back(line);
    m_bytes += line.size();
    return true;
}

QByteArrayView LineQueue::Rest() const
{
    if (m_lines.empty())
        return {};
    return QByteArrayView(m_lines.front()).sliced(m_headSent);
}

void LineQueue::Advance(qint64 count)
{
    m_headSent += count;
    if (m_headSent < m_lines.front().size())
        return;
    m_bytes -= m_lines.front().size();
    m_lines.pop_front();
    m_headSent = 0;
}

qsizetype LineQueue::DropNotBegun()
{
    const bool headBegun = m_headSent > 0;
    const qsizetype dropped = qsizetype(m_lines.size()) - (headBegun ? 1 : 0);
    if (dropped <= 0)
        return 0;
    QByteArray head = headBegun ? std::move(m_lines.front()) : QByteArray();
    m_lines.clear();
    m_bytes = 0;
    if (headBegun) {
        m_bytes = head.size();
        m_lines.push_back(std::move(head));
    }
    return dropped;
}

void LineQueue::Clear()
{
    m_lines.clear();
    m_headSent = 0;
    m_bytes = 0;
}
