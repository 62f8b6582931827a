#include "platform/bounded_output.h"

#include "platform/unique_fd.h"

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

struct BoundedOutput::Impl {
    enum class Kind { Stream, Socket, Polled, File };

    Impl(int fd, qsizetype capacity) : fd(fd), capacity(capacity) {}

    qsizetype Pending() const { return buffer.size() - offset; }
    // Writes once: the bytes taken, 0 when the reader takes none now, -1 when it is gone.
    qsizetype WriteSome(const char *data, qsizetype size);
    void SetWriteWatch(bool on);

    int fd;
    UniqueFd own;                   // a description of our own, for non-blocking writes
    Kind kind = Kind::File;
    qsizetype chunk = 0;            // Polled: the most one write may carry
    qsizetype capacity;
    QByteArray buffer;
    qsizetype offset = 0;
    qint64 dropped = 0;             // since the last notice
    bool gone = false;
    QSocketNotifier *writable = nullptr;
};

BoundedOutput::BoundedOutput(int fd, qsizetype capacity, QObject *parent)
    : QObject(parent)
    , m_impl(std::make_unique<Impl>(fd, capacity))
{
    Impl &d = *m_impl;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return;
    if (S_ISSOCK(st.st_mode)) {
        d.kind = Impl::Kind::Socket;    // the journal's stream: each send says it may not wait
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // O_NONBLOCK on the inherited description would change it for every process
        // sharing it (the shell's terminal, the other end of a pipeline); a description
        // of our own, opened anew on the same pipe or terminal, changes nobody else's.
        const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
        d.own.Reset(::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (d.own.IsValid()) {
            d.fd = d.own.Get();
            d.kind = Impl::Kind::Stream;
        } else {
            // Another user's pipe or terminal (started through sudo -u, say) cannot be
            // opened anew: a write goes only when the reader has room, and no larger than
            // what that room is sure to take without waiting.
            d.kind = Impl::Kind::Polled;
            d.chunk = S_ISFIFO(st.st_mode) ? PIPE_BUF : kTerminalChunk;
        }
    }
    // A regular file is written as it is.
    if (d.kind != Impl::Kind::File) {
        d.writable = new QSocketNotifier(qintptr(d.fd), QSocketNotifier::Write, this);
        d.writable->setEnabled(false);
        connect(d.writable, &QSocketNotifier::activated, this, &BoundedOutput::Flush);
    }
}

BoundedOutput::~BoundedOutput() = default;

bool BoundedOutput::SameStream(int first, int second)
{
    struct stat a {}, b {};
    return ::fstat(first, &a) == 0 && ::fstat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

qsizetype BoundedOutput::Pending() const
{
    return m_impl->Pending();
}

qint64 BoundedOutput::DroppedLines() const
{
    return m_impl->dropped;
}

void BoundedOutput::AppendLine(QByteArrayView text)
{
    Impl &d = *m_impl;
    if (d.gone)
        return;
    const auto noRoom = [&] { return d.Pending() > 0 && d.Pending() + text.size() + 1 > d.capacity; };
    // Before a line is dropped, what a burst piled up since the last flush is offered: a
    // regular file takes it all, and so does a reader that keeps up. Only a reader known to
    // be full (its write watch is on) is not asked again for each line.
    if (noRoom() && !(d.writable && d.writable->isEnabled()))
        Flush();
    // A line longer than the whole buffer still goes out when nothing waits: only a reader
    // that falls behind loses lines.
    if (noRoom()) {
        ++d.dropped;
        return;
    }
    if (d.offset > 0 && d.offset == d.buffer.size()) {
        d.buffer.clear();
        d.offset = 0;
    }
    d.buffer.append(text.data(), text.size());
    d.buffer.append('\n');
}

qsizetype BoundedOutput::Impl::WriteSome(const char *data, qsizetype size)
{
    for (;;) {
        if (kind == Kind::Polled) {
            pollfd room{fd, POLLOUT, 0};
            if (::poll(&room, 1, 0) == 0)
                return 0;
            size = qMin(size, chunk);
        }
        const ssize_t n = kind == Kind::Socket ? ::send(fd, data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL)
                                               : ::write(fd, data, size_t(size));
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

void BoundedOutput::Flush()
{
    Impl &d = *m_impl;
    while (!d.gone && d.Pending() > 0) {
        const qsizetype n = d.WriteSome(d.buffer.constData() + d.offset, d.Pending());
        if (n < 0) {
            d.gone = true;          // nobody reads any more
            d.buffer.clear();
            d.offset = 0;
            break;
        }
        if (n == 0) {
            d.SetWriteWatch(true);
            // Keep the unsent rest; move it to the front once most has gone.
            if (d.offset > d.buffer.size() / 2) {
                d.buffer.remove(0, d.offset);
                d.offset = 0;
            }
            return;
        }
        d.offset += n;
        if (d.Pending() == 0 && d.dropped > 0) {
            // The reader caught up: say what it missed, after what it got.
            const qint64 dropped = std::exchange(d.dropped, 0);
            d.buffer.clear();
            d.offset = 0;
            AppendLine(DroppedNotice(dropped));
        }
    }
    d.SetWriteWatch(false);
    if (d.Pending() == 0) {
        d.buffer.clear();
        d.offset = 0;
    }
}

void BoundedOutput::Drain(int timeoutMs)
{
    Impl &d = *m_impl;
    const QDeadlineTimer deadline(timeoutMs);
    Flush();
    while (!d.gone && d.Pending() > 0 && !deadline.hasExpired()) {
        pollfd wait{d.fd, POLLOUT, 0};
        ::poll(&wait, 1, int(qMax<qint64>(1, deadline.remainingTime())));
        Flush();
    }
}

void BoundedOutput::Impl::SetWriteWatch(bool on)
{
    if (writable && writable->isEnabled() != on)
        writable->setEnabled(on);
}
