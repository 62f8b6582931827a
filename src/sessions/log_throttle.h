#pragma once

#include <QByteArray>
#include <QHash>

// At most one log line per key (an address) in each interval, so that a flood from one
// address cannot flood the log. Remembers a bounded number of keys: past that, those last
// logged an interval ago or more are forgotten. Times are milliseconds on one monotonic
// clock, given by the caller.
class LogThrottle
{
public:
    explicit LogThrottle(qint64 intervalMs, qsizetype memory = 1024) : m_intervalMs(intervalMs), m_memory(memory) {}

    // True when a line for `key` may be logged at `now`; it then counts as logged.
    bool Allow(const QByteArray &key, qint64 now);

private:
    qint64 m_intervalMs;
    qsizetype m_memory;
    QHash<QByteArray, qint64> m_lastLogged;
};
