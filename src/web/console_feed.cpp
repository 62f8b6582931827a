#include "web/console_feed.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace {

QByteArray Frame(const char *type, const QByteArray &text)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("type"), QLatin1String(type)},
                                     {QStringLiteral("text"), QString::fromLatin1(text)}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

void ConsoleFeed::AppendLog(const QByteArray &text)
{
    Append(m_log, kLogKept, text);
}

void ConsoleFeed::AppendRx(const QByteArray &bytes)
{
    Append(m_rx, kRxKept, bytes);
}

void ConsoleFeed::Append(std::deque<Entry> &entries, qsizetype kept, const QByteArray &text)
{
    {
        std::lock_guard lock(m_mutex);
        entries.push_back({m_end++, text});
        if (qsizetype(entries.size()) > kept)
            entries.pop_front();
    }
    m_added.notify_all();
}

QList<QByteArray> ConsoleFeed::Since(quint64 &next, quint64 rxFrom) const
{
    std::unique_lock lock(m_mutex);
    const auto from = [](const std::deque<Entry> &entries, quint64 number) {
        return std::lower_bound(entries.cbegin(), entries.cend(), number,
                                [](const Entry &e, quint64 n) { return e.number < n; });
    };
    auto log = from(m_log, next);
    auto rx = from(m_rx, qMax(next, rxFrom));
    // Copies under the lock (they share their bytes); encoded after it.
    std::vector<std::pair<const char *, QByteArray>> taken;
    while (log != m_log.cend() || rx != m_rx.cend()) {
        if (rx == m_rx.cend() || (log != m_log.cend() && log->number < rx->number))
            taken.emplace_back("log", (log++)->text);
        else
            taken.emplace_back("rx", (rx++)->text);
    }
    next = m_end;
    lock.unlock();

    QList<QByteArray> frames;
    frames.reserve(qsizetype(taken.size()));
    for (const auto &[type, text] : taken)
        frames.append(Frame(type, text));
    return frames;
}

void ConsoleFeed::WaitFor(quint64 next, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    const quint64 wakes = m_wakes;
    m_added.wait_for(lock, timeout, [&] { return m_end > next || m_wakes != wakes; });
}

void ConsoleFeed::Wake()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_wakes;
    }
    m_added.notify_all();
}

quint64 ConsoleFeed::End() const
{
    std::lock_guard lock(m_mutex);
    return m_end;
}
