/*
 * Allows one line per key per interval; when the table is full, keys past the interval are pruned
 * before the new time is stored.
 */
#include "sessions/log_throttle.h"

bool LogThrottle::Allow(const QByteArray &key, qint64 now)
{
    const auto logged = m_lastLogged.constFind(key);
    if (logged != m_lastLogged.cend() && now - *logged < m_intervalMs)
        return false;
    if (m_lastLogged.size() >= m_memory)
        m_lastLogged.removeIf([this, now](const auto &entry) { return now - entry.value() >= m_intervalMs; });
    m_lastLogged.insert(key, now);
    return true;
}
