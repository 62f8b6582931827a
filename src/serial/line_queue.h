#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <deque>

// Lines waiting for the controller, kept whole: each is taken in the order it came, and
// one that has begun to go out is never dropped, so the controller never sees part of
// one line followed by another. Bounded by the bytes of the lines it holds, each line
// counted whole, so a line either fits or is refused whole.
class LineQueue
{
public:
    explicit LineQueue(qint64 maxBytes) : m_maxBytes(maxBytes) {}

    void SetMaxBytes(qint64 maxBytes) { m_maxBytes = maxBytes; }
    // Appends `line`; false, and nothing kept, when it does not fit.
    bool Push(const QByteArray &line);

    bool IsEmpty() const { return m_lines.empty(); }
    qint64 Bytes() const { return m_bytes; }
    // What is left of the line at the head; empty when the queue is.
    QByteArrayView Rest() const;
    // `count` bytes of the head's rest went out; a finished line leaves the queue.
    void Advance(qint64 count);
    // Drops every line that has not begun; the number dropped.
    qsizetype DropNotBegun();
    void Clear();

private:
    std::deque<QByteArray> m_lines;
    qint64 m_headSent = 0;      // bytes of the head line already out
    qint64 m_bytes = 0;         // of every line held, whole
    qint64 m_maxBytes;
};
