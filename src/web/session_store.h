#pragma once

#include <QByteArray>
#include <QHash>

#include <mutex>

// The web console's signed-in sessions: random tokens, each good for kLifetimeMs from its
// sign-in, until signed out or until the password changes (CloseAll). Used from the web
// server's threads and the core's at once. Times are milliseconds on one monotonic clock,
// given by the caller.
class SessionStore
{
public:
    static constexpr qint64 kLifetimeMs = 12 * 3600 * 1000;
    static constexpr qsizetype kCapacity = 256;   // the soonest to end goes first past this

    // A new session: 32 random bytes from the system's generator, as hex.
    QByteArray Open(qint64 now);
    bool IsOpen(const QByteArray &token, qint64 now) const;
    void Close(const QByteArray &token);
    void CloseAll();

private:
    mutable std::mutex m_mutex;
    QHash<QByteArray, qint64> m_ends;     // token -> when it ends
};
