#include "web/log_feed.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

void LogFeed::Append(const QByteArray &text)
{
    const QByteArray frame = QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("log")},
                                                       {QStringLiteral("text"), QString::fromLatin1(text)}})
                                 .toJson(QJsonDocument::Compact);
    {
        std::lock_guard lock(m_mutex);
        m_frames.push_back(frame);
        if (qsizetype(m_frames.size()) > kKept)
            m_frames.pop_front();
        ++m_end;
    }
    m_added.notify_all();
}

QList<QByteArray> LogFeed::Since(quint64 &next) const
{
    std::lock_guard lock(m_mutex);
    const quint64 oldest = m_end - m_frames.size();
    QList<QByteArray> frames;
    for (quint64 n = qMax(next, oldest); n < m_end; ++n)
        frames.append(m_frames[n - oldest]);
    next = m_end;
    return frames;
}

void LogFeed::WaitFor(quint64 next, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    const quint64 wakes = m_wakes;
    m_added.wait_for(lock, timeout, [&] { return m_end > next || m_wakes != wakes; });
}

void LogFeed::Wake()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_wakes;
    }
    m_added.notify_all();
}

quint64 LogFeed::End() const
{
    std::lock_guard lock(m_mutex);
    return m_end;
}
