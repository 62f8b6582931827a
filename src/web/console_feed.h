#pragma once

#include <QByteArray>
#include <QList>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

// What the web console's pages are sent live, numbered in one sequence: the activity log
// (the last kLogKept entries kept, for a page that opens) and the bytes the controller sends
// (the last kRxKept pieces, only for pages open when they came), both together at most
// MaxBytes() of text, the oldest going first; an entry longer than kShownBytes is kept cut,
// with its length ("... (1048576 bytes)"). The core appends without
// waiting on any reader and without encoding, and wakes the readers once it is done with
// what it was doing (Wake), not at each entry; readers on other threads take what came
// after the number they reached, as JSON text frames: {"text":"...","type":"log"} and
// {"text":"...","type":"rx"}, the bytes read as the window reads them (Latin-1).
class ConsoleFeed
{
public:
    static constexpr qsizetype kLogKept = 1000;
    static constexpr qsizetype kRxKept = 256;
    static constexpr qsizetype kShownBytes = 4096;
    static constexpr qint64 kDefaultMaxBytes = 1048576;
    // What one Since hands a reader at most (and at least one entry): a page that opens
    // on a full feed is sent it in pieces, never built whole.
    static constexpr qint64 kBatchBytes = 65536;

    // The most bytes of text kept; the oldest entries beyond it are dropped.
    void SetMaxBytes(qint64 bytes);
    qint64 MaxBytes() const;

    void AppendLog(const QByteArray &text);
    void AppendRx(const QByteArray &bytes);
    // The frames numbered `next` and on, the controller's only from `rxFrom` on (a reader
    // that has fallen behind by more than is kept loses the oldest), up to about
    // kBatchBytes of them, and `next` moved past them: a reader calls again until it gets
    // none.
    QList<QByteArray> Since(quint64 &next, quint64 rxFrom) const;
    // Waits until an entry numbered `next` or later is there, Wake is called, or `timeout`
    // has passed.
    void WaitFor(quint64 next, std::chrono::milliseconds timeout) const;
    // The number the next entry gets.
    quint64 End() const;
    // Wakes every waiter: to take the entries appended, or to look at their session.
    void Wake();

private:
    struct Entry {
        quint64 number;
        QByteArray text;
    };
    void Append(std::deque<Entry> &entries, qsizetype kept, const QByteArray &text);
    // Drops the oldest entry of either kind.
    void DropOldest();

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_added;
    std::deque<Entry> m_log;
    std::deque<Entry> m_rx;
    quint64 m_end = 0;          // the number the next entry gets
    qint64 m_bytes = 0;         // of the texts kept
    qint64 m_maxBytes = kDefaultMaxBytes;
    quint64 m_wakes = 0;
};
