#pragma once

#include "platform/unique_fd.h"

#include <QAbstractEventDispatcher>
#include <QAtomicInt>

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

class QSocketNotifier;

// An event dispatcher for one thread on Linux, for the headless server. Qt's own
// dispatcher rebuilds a poll() array of every watched descriptor on each pass and walks it
// in the kernel and again in user space; here the watched descriptors live in one epoll
// set, so a pass costs one epoll_wait whatever their number. Socket notifiers are level
// triggered, as with poll(). Timers are ordered by due time and every timer type is served
// to the millisecond. Posted events, aboutToBlock() and awake() behave as in Qt's own.
//
// Known limits: a descriptor epoll refuses (a regular file) counts as always ready, as
// poll() reports it; waiting while socket notifiers are excluded waits for timers only.
class EpollEventDispatcher final : public QAbstractEventDispatcher
{
public:
    // A dispatcher, or nothing when the system refuses its descriptors (the caller then
    // keeps Qt's own).
    static std::unique_ptr<EpollEventDispatcher> Create();
    ~EpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    // May be called from any thread.
    void wakeUp() override;
    void interrupt() override;

private:
    EpollEventDispatcher(UniqueFd epoll, UniqueFd wake);

    // The notifiers of one descriptor, by type (read, write, exception). A registration's
    // generation tells it apart from a later one on the same descriptor number.
    struct Watch {
        QSocketNotifier *notifier[3] = {nullptr, nullptr, nullptr};
        quint32 generation[3] = {0, 0, 0};
        bool inEpoll = false;
        bool alwaysReady = false;
    };
    struct Timer {
        qint64 interval;            // ms
        Qt::TimerType type;
        QObject *object;
        std::int64_t due;           // ns on the monotonic clock
    };
    struct Ready {
        int fd;
        int type;
        quint32 generation;
    };

    // Null for a descriptor never watched.
    Watch *WatchOf(int fd)
    {
        return fd >= 0 && size_t(fd) < m_watches.size() ? &m_watches[size_t(fd)] : nullptr;
    }
    void UpdateEpoll(int fd, Watch &watch);
    std::int64_t NextTimeoutNs() const;
    void CollectReady(int fd, std::uint32_t events);
    int ActivateTimers();
    int ActivateNotifiers();
    void Unschedule(int timerId, std::int64_t due);

    UniqueFd m_epoll;
    UniqueFd m_wake;                // an eventfd: wakeUp() writes, the wait reads
    QAtomicInt m_wakeUpPending;
    QAtomicInt m_interrupt;
    // Indexed by descriptor number: descriptors are small and dense, and a lookup on every
    // ready descriptor is then an index rather than a hash. No notifier means no watch.
    std::vector<Watch> m_watches;
    std::vector<Ready> m_ready;
    std::vector<int> m_alwaysReady;
    quint32 m_generation = 0;
    std::unordered_map<int, Timer> m_timers;
    std::multimap<std::int64_t, int> m_byDue;
    std::vector<int> m_dueNow;
};
