// The headless server's event dispatcher on a thread of its own, with the Qt objects the
// server drives through it: timers, socket notifiers, posted events, wake-ups.
#include "platform/epoll_event_dispatcher.h"

#include <QAbstractEventDispatcher>
#include <QBasicTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs `body` on a new thread whose event loop is an EpollEventDispatcher, and waits for
// it to end.
void RunOnEpollThread(const std::function<void()> &body)
{
    std::unique_ptr<QThread> thread(QThread::create(body));
    std::unique_ptr<EpollEventDispatcher> dispatcher = EpollEventDispatcher::Create();
    ASSERT_TRUE(dispatcher);
    thread->setEventDispatcher(dispatcher.release());
    thread->start();
    ASSERT_TRUE(thread->wait(20000)) << "the thread's loop never ended";
}

// A connected pair of stream sockets, closed with the test.
struct SocketPair {
    int ends[2] = {-1, -1};
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends); }
    ~SocketPair()
    {
        for (int fd : ends) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    void Send(const char *text) const { ASSERT_GT(::write(ends[1], text, strlen(text)), 0); }
    void Drain() const
    {
        char sink[256];
        while (::read(ends[0], sink, sizeof sink) > 0) {
        }
    }
};

TEST(EpollEventDispatcher, TimersFireInOrderRepeatAndStop)
{
    RunOnEpollThread([] {
        QEventLoop loop;
        QList<int> fired;
        QElapsedTimer clock;
        clock.start();
        qint64 singleShotAt = -1;
        QTimer::singleShot(30, Qt::PreciseTimer, [&] {
            fired << 30;
            singleShotAt = clock.elapsed();
        });
        QTimer::singleShot(10, Qt::PreciseTimer, [&] { fired << 10; });
        QTimer repeating;
        int repeats = 0;
        QObject::connect(&repeating, &QTimer::timeout, [&] {
            if (++repeats == 3)
                repeating.stop();
        });
        repeating.start(5);
        QTimer stoppedBeforeItsTime;
        stoppedBeforeItsTime.setSingleShot(true);
        QObject::connect(&stoppedBeforeItsTime, &QTimer::timeout, [&] { fired << -1; });
        stoppedBeforeItsTime.start(20);
        QTimer::singleShot(15, [&] { stoppedBeforeItsTime.stop(); });
        QTimer::singleShot(80, &loop, &QEventLoop::quit);
        loop.exec();
        EXPECT_EQ(fired, (QList<int>{10, 30}));
        EXPECT_GE(singleShotAt, 30);
        EXPECT_EQ(repeats, 3);
        EXPECT_FALSE(repeating.isActive());
    });
}

TEST(EpollEventDispatcher, NotifiersAreLevelTriggeredAndFollowTheirEnabling)
{
    RunOnEpollThread([] {
        SocketPair pair;
        QSocketNotifier readable(pair.ends[0], QSocketNotifier::Read);
        QEventLoop loop;
        int activations = 0;
        QObject::connect(&readable, &QSocketNotifier::activated, [&] {
            // The first time nothing is read: the next pass must report it again.
            if (++activations >= 2) {
                pair.Drain();
                loop.quit();
            }
        });
        pair.Send("x");
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        EXPECT_EQ(activations, 2);

        // Disabled, it stays quiet however much waits.
        readable.setEnabled(false);
        pair.Send("y");
        QTimer::singleShot(30, &loop, &QEventLoop::quit);
        loop.exec();
        EXPECT_EQ(activations, 2);
        readable.setEnabled(true);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        EXPECT_EQ(activations, 3);
    });
}

// A session deletes its notifiers and closes its socket from inside an activation; the
// next socket often gets the same descriptor number, and must be watched afresh.
TEST(EpollEventDispatcher, ADescriptorNumberUsedAgainIsWatchedAfresh)
{
    RunOnEpollThread([] {
        QEventLoop loop;
        auto first = std::make_unique<SocketPair>();
        const int number = first->ends[0];
        auto *notifier = new QSocketNotifier(first->ends[0], QSocketNotifier::Read);
        bool firstSeen = false;
        QObject::connect(notifier, &QSocketNotifier::activated, [&] {
            firstSeen = true;
            first->Drain();
            notifier->deleteLater();
            first.reset();
            loop.quit();
        });
        first->Send("a");
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        ASSERT_TRUE(firstSeen);

        SocketPair second;
        EXPECT_EQ(second.ends[0], number) << "the system chose another number; the case is not shown";
        QSocketNotifier again(second.ends[0], QSocketNotifier::Read);
        bool secondSeen = false;
        QObject::connect(&again, &QSocketNotifier::activated, [&] {
            secondSeen = true;
            second.Drain();
            loop.quit();
        });
        second.Send("b");
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        EXPECT_TRUE(secondSeen);
    });
}

TEST(EpollEventDispatcher, AnotherThreadWakesAWaitWithNothingToDo)
{
    std::atomic<QEventLoop *> waiting{nullptr};
    std::atomic<int> blocks{0};
    std::unique_ptr<QThread> thread(QThread::create([&] {
        QEventLoop loop;
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                         [&] { blocks.fetch_add(1); });
        waiting = &loop;
        loop.exec();                // no timer, no descriptor: only a wake-up ends it
        waiting = nullptr;
    }));
    thread->setEventDispatcher(EpollEventDispatcher::Create().release());
    thread->start();
    QElapsedTimer clock;
    clock.start();
    while ((!waiting || blocks.load() == 0) && clock.elapsed() < 5000)
        QThread::yieldCurrentThread();
    ASSERT_TRUE(waiting.load());
    EXPECT_GT(blocks.load(), 0) << "aboutToBlock comes before every wait";
    QMetaObject::invokeMethod(waiting.load(), &QEventLoop::quit, Qt::QueuedConnection);
    EXPECT_TRUE(thread->wait(5000));
}

} // namespace
