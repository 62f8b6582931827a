#pragma once

#include <QByteArray>
#include <QList>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

// The activity log as the web console sends it: the last kKept entries, each numbered, as
// JSON text frames ({"type":"log","text":"..."}). The core appends without waiting on any
// reader; readers on other threads take what came after the number they reached.
class LogFeed
{
public:
    static constexpr qsizetype kKept = 1000;

    // One entry, its bytes read as the window reads them (Latin-1).
    void Append(const QByteArray &text);
    // The frames numbered `next` and on (from the oldest kept when `next` is older), and
    // `next` moved past them.
    QList<QByteArray> Since(quint64 &next) const;
    // Waits until an entry numbered `next` or later is there, Wake is called, or `timeout`
    // has passed.
    void WaitFor(quint64 next, std::chrono::milliseconds timeout) const;
    // The number the next entry gets.
    quint64 End() const;
    // Wakes every waiter, as an entry would.
    void Wake();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_added;
    std::deque<QByteArray> m_frames;
    quint64 m_end = 0;          // the number the next entry gets
    quint64 m_wakes = 0;
};
