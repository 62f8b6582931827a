#include "platform/epoll_event_dispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr std::int64_t kNsPerMs = 1000000;
constexpr int kEventsPerWait = 64;

std::int64_t NowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

std::unique_ptr<EpollEventDispatcher> EpollEventDispatcher::Create()
{
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll.IsValid() || !wake.IsValid())
        return nullptr;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake.Get();
    if (::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, wake.Get(), &event) != 0)
        return nullptr;
    return std::unique_ptr<EpollEventDispatcher>(new EpollEventDispatcher(std::move(epoll), std::move(wake)));
}

EpollEventDispatcher::EpollEventDispatcher(UniqueFd epoll, UniqueFd wake)
    : m_epoll(std::move(epoll))
    , m_wake(std::move(wake))
{
}

EpollEventDispatcher::~EpollEventDispatcher() = default;

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    if (fd < 0 || type < 0 || type > 2)
        return;
    if (size_t(fd) >= m_watches.size())
        m_watches.resize(size_t(fd) + 1);
    Watch &watch = m_watches[size_t(fd)];
    watch.notifier[type] = notifier;
    watch.generation[type] = ++m_generation;
    UpdateEpoll(fd, watch);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    Watch *watch = WatchOf(fd);
    if (!watch || type < 0 || type > 2 || watch->notifier[type] != notifier)
        return;
    watch->notifier[type] = nullptr;
    watch->generation[type] = 0;
    UpdateEpoll(fd, *watch);
}

void EpollEventDispatcher::UpdateEpoll(int fd, Watch &watch)
{
    std::uint32_t events = 0;
    if (watch.notifier[QSocketNotifier::Read])
        events |= EPOLLIN;
    if (watch.notifier[QSocketNotifier::Write])
        events |= EPOLLOUT;
    if (watch.notifier[QSocketNotifier::Exception])
        events |= EPOLLPRI;
    if (events == 0) {
        // A descriptor closed before its notifier went has left the set by itself; the
        // removal then fails, which is fine.
        if (watch.inEpoll)
            ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
        if (watch.alwaysReady)
            m_alwaysReady.erase(std::remove(m_alwaysReady.begin(), m_alwaysReady.end(), fd),
                                m_alwaysReady.end());
        watch = Watch();
        return;
    }
    if (watch.alwaysReady)
        return;
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    int result = ::epoll_ctl(m_epoll.Get(), watch.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
    // The number may name a new descriptor since: one closed and another opened meanwhile.
    if (result != 0 && errno == ENOENT)
        result = ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, fd, &event);
    else if (result != 0 && errno == EEXIST)
        result = ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, fd, &event);
    if (result == 0) {
        watch.inEpoll = true;
    } else if (errno == EPERM) {
        // A regular file: poll() reports it always ready, and so does this.
        watch.inEpoll = false;
        watch.alwaysReady = true;
        m_alwaysReady.push_back(fd);
    }
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                         QObject *object)
{
    if (timerId <= 0 || interval < 0 || !object)
        return;
    unregisterTimer(timerId);
    const std::int64_t due = NowNs() + interval * kNsPerMs;
    m_timers[timerId] = Timer{interval, timerType, object, due};
    m_byDue.emplace(due, timerId);
}

void EpollEventDispatcher::Unschedule(int timerId, std::int64_t due)
{
    auto [first, last] = m_byDue.equal_range(due);
    for (auto it = first; it != last; ++it) {
        if (it->second == timerId) {
            m_byDue.erase(it);
            return;
        }
    }
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return false;
    Unschedule(timerId, it->second.due);
    m_timers.erase(it);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject *object)
{
    bool any = false;
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->second.object == object) {
            Unschedule(it->first, it->second.due);
            it = m_timers.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> list;
    for (const auto &[id, timer] : m_timers) {
        if (timer.object == object)
            list.append(TimerInfo(id, int(timer.interval), timer.type));
    }
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return -1;
    const std::int64_t left = it->second.due - NowNs();
    return left <= 0 ? 0 : int((left + kNsPerMs - 1) / kNsPerMs);
}

void EpollEventDispatcher::wakeUp()
{
    if (m_wakeUpPending.testAndSetAcquire(0, 1)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake.Get(), &one, sizeof one);
    }
}

void EpollEventDispatcher::interrupt()
{
    m_interrupt.storeRelaxed(1);
    wakeUp();
}

std::int64_t EpollEventDispatcher::NextTimeoutNs() const
{
    // Without timers no clock is read: most passes of a busy relay have none.
    if (m_byDue.empty())
        return -1;
    const std::int64_t left = m_byDue.begin()->first - NowNs();
    return left > 0 ? left : 0;
}

int EpollEventDispatcher::ActivateTimers()
{
    if (m_byDue.empty())
        return 0;
    const std::int64_t now = NowNs();
    // Taken out of the member, so that a handler running a nested pass gets a list of
    // its own; the storage goes back afterwards to be reused.
    std::vector<int> dueNow;
    dueNow.swap(m_dueNow);
    dueNow.clear();
    for (auto it = m_byDue.begin(); it != m_byDue.end() && it->first <= now; ++it)
        dueNow.push_back(it->second);
    int count = 0;
    // Each timer due now fires once; one that a handler stopped or started again is
    // looked up anew.
    for (const int id : dueNow) {
        const auto it = m_timers.find(id);
        if (it == m_timers.end() || it->second.due > now)
            continue;
        Timer &timer = it->second;
        Unschedule(id, timer.due);
        timer.due += timer.interval * kNsPerMs;
        if (timer.due < now)
            timer.due = now + timer.interval * kNsPerMs;
        m_byDue.emplace(timer.due, id);
        QTimerEvent event(id);
        QCoreApplication::sendEvent(timer.object, &event);
        ++count;
    }
    if (m_dueNow.empty())
        m_dueNow.swap(dueNow);
    return count;
}

void EpollEventDispatcher::CollectReady(int fd, std::uint32_t events)
{
    const Watch *watch = WatchOf(fd);
    if (!watch)
        return;
    // As poll() reports it: a hang-up or an error wakes readers, an error writers too.
    const auto add = [&](QSocketNotifier::Type type, bool ready) {
        if (ready && watch->notifier[type])
            m_ready.push_back({fd, int(type), watch->generation[type]});
    };
    add(QSocketNotifier::Read, events & (EPOLLIN | EPOLLHUP | EPOLLERR));
    add(QSocketNotifier::Write, events & (EPOLLOUT | EPOLLERR));
    add(QSocketNotifier::Exception, events & EPOLLPRI);
}

int EpollEventDispatcher::ActivateNotifiers()
{
    std::vector<Ready> ready;       // as for the timers: a nested pass collects its own
    ready.swap(m_ready);
    int count = 0;
    // Looked up again for each one: a handler may disable or delete any notifier, and a
    // generation that changed means the descriptor now belongs to another registration.
    for (const Ready &one : ready) {
        const Watch *watch = WatchOf(one.fd);
        if (!watch)
            continue;
        QSocketNotifier *notifier = watch->notifier[one.type];
        if (!notifier || watch->generation[one.type] != one.generation)
            continue;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
        ++count;
    }
    ready.clear();
    if (m_ready.empty())
        m_ready.swap(ready);
    return count;
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupt.storeRelaxed(0);
    Q_EMIT awake();
    QCoreApplication::sendPostedEvents();

    const bool withNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool withTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool canWait = (flags & QEventLoop::WaitForMoreEvents) && !m_interrupt.loadRelaxed();
    if (canWait)
        Q_EMIT aboutToBlock();
    if (m_interrupt.loadRelaxed())
        return false;

    std::int64_t timeoutNs = 0;
    if (canWait && (m_alwaysReady.empty() || !withNotifiers))
        timeoutNs = withTimers ? NextTimeoutNs() : -1;

    epoll_event events[kEventsPerWait];
    int n;
    if (timeoutNs <= 0) {
        n = ::epoll_wait(m_epoll.Get(), events, kEventsPerWait, timeoutNs < 0 ? -1 : 0);
    } else {
        const timespec limit{time_t(timeoutNs / 1000000000), long(timeoutNs % 1000000000)};
        n = ::epoll_pwait2(m_epoll.Get(), events, kEventsPerWait, &limit, nullptr);
        if (n < 0 && errno == ENOSYS)       // a kernel older than 5.11: whole milliseconds
            n = ::epoll_wait(m_epoll.Get(), events, kEventsPerWait,
                             int((timeoutNs + kNsPerMs - 1) / kNsPerMs));
    }
    for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == m_wake.Get()) {
            std::uint64_t value = 0;
            [[maybe_unused]] const ssize_t r = ::read(m_wake.Get(), &value, sizeof value);
            m_wakeUpPending.storeRelease(0);
        } else if (withNotifiers) {
            CollectReady(fd, events[i].events);
        }
    }
    if (withNotifiers) {
        for (const int fd : m_alwaysReady)
            CollectReady(fd, EPOLLIN | EPOLLOUT);
    }

    int count = withTimers ? ActivateTimers() : 0;
    count += ActivateNotifiers();
    return count > 0;
}
