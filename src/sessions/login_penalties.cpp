/*
 * Keeps failure counts per address in a hash, plus a list of addresses ordered by last failure so
 * the oldest can be evicted when full. Each entry holds its own list iterator, and Forget removes
 * both together.
 */
#include "sessions/login_penalties.h"

LoginPenalties::LoginPenalties(Policy policy, qsizetype capacity)
    : m_policy(policy)
    , m_capacity(qMax<qsizetype>(1, capacity))
{
}

void LoginPenalties::Forget(QHash<QByteArray, Entry>::iterator entry)
{
    m_byAge.erase(entry->age);
    m_entries.erase(entry);
}

qint64 LoginPenalties::HeldOffFor(const QByteArray &address, qint64 now)
{
    const auto entry = m_entries.find(address);
    if (entry == m_entries.end())
        return 0;
    if (now - entry->lastFailure >= m_policy.holdOffMaxMs) {
        Forget(entry);
        return 0;
    }
    return qMax<qint64>(0, entry->heldUntil - now);
}

qint64 LoginPenalties::Failure(const QByteArray &address, qint64 now)
{
    auto entry = m_entries.find(address);
    if (entry != m_entries.end() && now - entry->lastFailure >= m_policy.holdOffMaxMs) {
        Forget(entry);
        entry = m_entries.end();
    }
    if (entry == m_entries.end()) {
        if (m_entries.size() >= m_capacity)
            Forget(m_entries.find(m_byAge.front()));
        entry = m_entries.insert(address, Entry{});
        entry->age = m_byAge.insert(m_byAge.end(), address);
    } else {
        // splice moves the node to the end without invalidating the entry's iterator, so the list
        // stays ordered by last failure.
        m_byAge.splice(m_byAge.end(), m_byAge, entry->age);
    }
    entry->lastFailure = now;
    ++entry->failures;
    if (entry->failures < m_policy.failures)
        return 0;
    // Doubling per failure past the threshold, stopped at the longest before it overflows.
    qint64 length = m_policy.holdOffMs;
    // With the defaults, the 3rd failure gives 30000 and the 5th doubles twice to 120000; the loop
    // stops once 1800000 is reached, and qMin trims any overshoot.
    for (qint64 extra = entry->failures - m_policy.failures; extra > 0 && length < m_policy.holdOffMaxMs; --extra)
        length *= 2;
    length = qMin(length, m_policy.holdOffMaxMs);
    entry->heldUntil = now + length;
    return length;
}

void LoginPenalties::Success(const QByteArray &address)
{
    const auto entry = m_entries.find(address);
    if (entry != m_entries.end())
        Forget(entry);
}
