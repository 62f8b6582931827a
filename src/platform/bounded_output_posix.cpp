#include "platform/bounded_output.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a terminal with room (fewer than 256 characters waiting) takes without waiting.
constexpr qsizetype kTerminalChunk = 256;

} // namespace

BoundedOutput::BoundedOutput(int fd, qsizetype capacity, QObject *parent)
    : QObject(parent)
    , m_fd(fd)
    , m_capacity(capacity)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return;
    if (S_ISSOCK(st.st_mode)) {
        m_kind = Kind::Socket;      // the journal's stream: each send says it may not wait
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // O_NONBLOCK on the inherited description would change it for every process
        // sharing it (the shell's terminal, the other end of a pipeline); a description
        // of our own, opened anew on the same pipe or terminal, changes nobody else's.
        const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
        m_own.Reset(::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (m_own.IsValid()) {
            m_fd = m_own.Get();
            m_kind = Kind::Stream;
        } else {
            // Another user's pipe or terminal (started through sudo -u, say) cannot be
            // opened anew: a write goes only when the reader has room, and no larger than
            // what that room is sure to take without waiting.
            m_kind = Kind::Polled;
            m_chunk = S_ISFIFO(st.st_mode) ? PIPE_BUF : kTerminalChunk;
        }
    }
    // A regular file is written as it is.
    if (m_kind != Kind::File) {
        m_writable = new QSocketNotifier(qintptr(m_fd), QSocketNotifier::Write, this);
        m_writable->setEnabled(false);
        connect(m_writable, &QSocketNotifier::activated, this, &BoundedOutput::Flush);
    }
}

BoundedOutput::~BoundedOutput() = default;

bool BoundedOutput::SameStream(int first, int second)
{
    struct stat a {}, b {};
    return ::fstat(first, &a) == 0 && ::fstat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void BoundedOutput::AppendLine(QByteArrayView text)
{
    if (m_gone)
        return;
    const auto noRoom = [&] { return Pending() > 0 && Pending() + text.size() + 1 > m_capacity; };
    // Before a line is dropped, what a burst piled up since the last flush is offered: a
    // regular file takes it all, and so does a reader that keeps up. Only a reader known to
    // be full (its write watch is on) is not asked again for each line.
    if (noRoom() && !(m_writable && m_writable->isEnabled()))
        Flush();
    // A line longer than the whole buffer still goes out when nothing waits: only a reader
    // that falls behind loses lines.
    if (noRoom()) {
        ++m_dropped;
        return;
    }
    if (m_offset > 0 && m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
    m_buffer.append(text.data(), text.size());
    m_buffer.append('\n');
}

qsizetype BoundedOutput::WriteSome(const char *data, qsizetype size)
{
    for (;;) {
        if (m_kind == Kind::Polled) {
            pollfd room{m_fd, POLLOUT, 0};
            if (::poll(&room, 1, 0) == 0)
                return 0;
            size = qMin(size, m_chunk);
        }
        const ssize_t n = m_kind == Kind::Socket ? ::send(m_fd, data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL)
                                                 : ::write(m_fd, data, size_t(size));
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

void BoundedOutput::Flush()
{
    while (!m_gone && Pending() > 0) {
        const qsizetype n = WriteSome(m_buffer.constData() + m_offset, Pending());
        if (n < 0) {
            m_gone = true;          // nobody reads any more
            m_buffer.clear();
            m_offset = 0;
            break;
        }
        if (n == 0) {
            SetWriteWatch(true);
            // Keep the unsent rest; move it to the front once most has gone.
            if (m_offset > m_buffer.size() / 2) {
                m_buffer.remove(0, m_offset);
                m_offset = 0;
            }
            return;
        }
        m_offset += n;
        if (Pending() == 0 && m_dropped > 0) {
            // The reader caught up: say what it missed, after what it got.
            const qint64 dropped = std::exchange(m_dropped, 0);
            m_buffer.clear();
            m_offset = 0;
            AppendLine(QByteArray::number(dropped) + (dropped == 1 ? " log line was" : " log lines were")
                       + " dropped: the output was not being read");
        }
    }
    SetWriteWatch(false);
    if (Pending() == 0) {
        m_buffer.clear();
        m_offset = 0;
    }
}

void BoundedOutput::Drain(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    Flush();
    while (!m_gone && Pending() > 0 && !deadline.hasExpired()) {
        pollfd wait{m_fd, POLLOUT, 0};
        ::poll(&wait, 1, int(qMax<qint64>(1, deadline.remainingTime())));
        Flush();
    }
}

void BoundedOutput::SetWriteWatch(bool on)
{
    if (m_writable && m_writable->isEnabled() != on)
        m_writable->setEnabled(on);
}
