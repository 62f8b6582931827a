/*
 * Closes a socket by reading and discarding whatever the peer still sends until it ends the
 * stream, then closing normally. A read error or the time-out resets the connection instead.
 * OnReadable and timerEvent both lead to Finish, which closes the descriptor, sets it to -1 and
 * schedules deletion, so the destructor resets only a descriptor still open.
 */
#include "lingering_close.h"

#include <QSocketNotifier>
#include <QTimerEvent>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

void ResetAndClose(int descriptor)
{
    // Lingering on with a zero time makes close send a reset and drop unsent data, rather than a
    // normal shutdown.
    const linger hard{1, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(descriptor);
}

LingeringClose::LingeringClose(int descriptor, int timeoutMs, QObject *parent)
    : QObject(parent)
    , m_fd(descriptor)
    , m_notifier(new QSocketNotifier(qintptr(descriptor), QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &LingeringClose::OnReadable);
    m_timer.start(timeoutMs, this);
}

LingeringClose::~LingeringClose()
{
    if (m_fd >= 0)
        ResetAndClose(m_fd);
}

void LingeringClose::OnReadable()
{
    char sink[4096];
    for (;;) {
        const ssize_t n = ::recv(m_fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        Finish(n < 0);
        return;
    }
}

void LingeringClose::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_timer.timerId())
        Finish(true);
}

void LingeringClose::Finish(bool abortive)
{
    m_timer.stop();
    m_notifier->setEnabled(false);
    if (abortive)
        ResetAndClose(m_fd);
    else
        ::close(m_fd);
    m_fd = -1;
    deleteLater();
}
