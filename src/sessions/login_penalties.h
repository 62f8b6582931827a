#pragma once

#include <QByteArray>
#include <QHash>

#include <list>

// Failed logins per client address, and the hold-offs they earn. From the `failures`-th
// failure on, an address is held off for `holdOffMs`, doubling with each further failure
// up to `holdOffMaxMs`. A right password clears the address; a count is forgotten
// `holdOffMaxMs` after its last failure. At most `capacity` addresses are remembered: the
// one whose last failure is oldest goes first. Times are milliseconds on one monotonic
// clock, given by the caller, so the table itself never reads a clock.
class LoginPenalties
{
public:
    struct Policy {
        qint64 failures = 3;
        qint64 holdOffMs = 30000;
        qint64 holdOffMaxMs = 1800000;
    };

    explicit LoginPenalties(Policy policy, qsizetype capacity = 10000);
    // Entries point into the table's own age list: moved, never copied.
    LoginPenalties(LoginPenalties &&) = default;
    LoginPenalties &operator=(LoginPenalties &&) = default;
    LoginPenalties(const LoginPenalties &) = delete;
    LoginPenalties &operator=(const LoginPenalties &) = delete;

    // How much longer `address` is held off at `now`; 0 when it may connect.
    qint64 HeldOffFor(const QByteArray &address, qint64 now);
    // Counts a failed login of `address` at `now`. The length of the hold-off it starts, or
    // 0 when it starts none.
    qint64 Failure(const QByteArray &address, qint64 now);
    // A right password: the address starts afresh.
    void Success(const QByteArray &address);

    qsizetype Size() const { return m_entries.size(); }

private:
    struct Entry {
        qint64 failures = 0;
        qint64 lastFailure = 0;
        qint64 heldUntil = 0;
        std::list<QByteArray>::iterator age;   // its place among the addresses by last failure
    };

    void Forget(QHash<QByteArray, Entry>::iterator entry);

    Policy m_policy;
    qsizetype m_capacity;
    QHash<QByteArray, Entry> m_entries;
    std::list<QByteArray> m_byAge;             // oldest last failure first
};
