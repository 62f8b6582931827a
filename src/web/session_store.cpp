#include "web/session_store.h"

#include <QRandomGenerator>

#include <algorithm>
#include <array>

QByteArray SessionStore::Open(qint64 now)
{
    std::array<quint32, 8> random;
    QRandomGenerator::system()->fillRange(random.data(), random.size());
    const QByteArray token = QByteArray(reinterpret_cast<const char *>(random.data()), sizeof random).toHex();

    std::lock_guard lock(m_mutex);
    m_ends.removeIf([now](const auto &entry) { return entry.value() <= now; });
    if (m_ends.size() >= kCapacity)
        m_ends.erase(std::min_element(m_ends.begin(), m_ends.end()));
    m_ends.insert(token, now + kLifetimeMs);
    return token;
}

bool SessionStore::IsOpen(const QByteArray &token, qint64 now) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_ends.constFind(token);
    return found != m_ends.cend() && *found > now;
}

void SessionStore::Close(const QByteArray &token)
{
    std::lock_guard lock(m_mutex);
    m_ends.remove(token);
}

void SessionStore::CloseAll()
{
    std::lock_guard lock(m_mutex);
    m_ends.clear();
}
