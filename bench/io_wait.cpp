/*
 * Implements deadline-bounded I/O on non-blocking descriptors, plus the setup of loopback sockets
 * and a raw pseudo-terminal. Each read or write helper tries the system call, retries on EINTR,
 * and on EAGAIN waits in WaitReady until an absolute NowNs deadline. Every other outcome ends in
 * BenchError, whose message carries a printable excerpt of what had arrived. One deadline can be
 * shared by several calls, so together they never wait past it.
 */
#include "io_wait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Rounds up to whole milliseconds, so 1 ns left still gives a 1 ms poll instead of an immediate
// return; 1'500'000 ns left gives 2 ms. A deadline that has passed gives 0, which makes poll only
// check readiness.
int RemainingMs(int64_t deadline)
{
    const int64_t left = deadline - NowNs();
    if (left <= 0)
        return 0;
    return int((left + kMs - 1) / kMs);
}

// Escapes bytes for error messages: printable ASCII stays, while other bytes and the backslash
// become \xNN, so an escape is never ambiguous; "\r" shows as \x0D. Only the first 80 bytes are
// shown, then "...".
std::string Printable(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes.substr(0, 80)) {
        if (c >= 32 && c < 127 && c != '\\') {
            out += char(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (bytes.size() > 80)
        out += "...";
    return out;
}

} // namespace

void Fd::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Reset to -1 so a second Close, or the destructor after an explicit Close, does not close the
    // number again.
    m_fd = -1;
}

int64_t NowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * kSecond + now.tv_nsec;
}

void SleepNs(int64_t duration)
{
    if (duration <= 0)
        return;
    // A duration of 1.5 s gives {1, 500'000'000}; nanosleep writes the unslept rest into span, so
    // a retry after a signal sleeps only what is left.
    timespec span{time_t(duration / kSecond), long(duration % kSecond)};
    while (::nanosleep(&span, &span) != 0 && errno == EINTR) {
    }
}

void ThrowErrno(const std::string &what)
{
    // Reads errno first; callers that must close a descriptor before throwing save errno and
    // restore it.
    throw BenchError(what + ": " + std::strerror(errno));
}

void SetNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        ThrowErrno("fcntl O_NONBLOCK");
}

bool WaitReady(int fd, short events, int64_t deadline)
{
    for (;;) {
        pollfd one{fd, events, 0};
        // The remaining time is computed again on each turn, so retries after EINTR never stretch
        // the total wait past the deadline.
        const int n = ::poll(&one, 1, RemainingMs(deadline));
        if (n > 0)
            return true;            // also on HUP or ERR: the next call reports it
        if (n == 0)
            return false;
        if (errno != EINTR)
            ThrowErrno("poll");
    }
}

std::string ReadExactly(int fd, size_t size, int64_t deadline, const std::string &what)
{
    std::string data(size, '\0');
    size_t have = 0;
    while (have < size) {
        // Asks for only size - have bytes, so data after the requested count stays queued for the
        // next call.
        const ssize_t n = ::read(fd, data.data() + have, size - have);
        if (n > 0) {
            have += size_t(n);
            continue;
        }
        if (n == 0)
            throw BenchError(what + ": the peer ended after " + std::to_string(have) + " of "
                             + std::to_string(size) + " bytes: '"
                             + Printable(std::string_view(data).substr(0, have)) + "'");
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            ThrowErrno(what);
        // Waits only after EAGAIN; readiness leads back to another read, and a timeout reports how
        // far the read got.
        if (!WaitReady(fd, POLLIN, deadline))
            throw BenchError(what + ": timed out after " + std::to_string(have) + " of "
                             + std::to_string(size) + " bytes: '"
                             + Printable(std::string_view(data).substr(0, have)) + "'");
    }
    return data;
}

void Expect(int fd, std::string_view expected, int64_t deadline, const std::string &what)
{
    // Reads exactly the expected length, so a short answer fails as a timeout or early end, and a
    // long one leaves its surplus unread.
    const std::string got = ReadExactly(fd, expected.size(), deadline, what);
    if (got != expected)
        throw BenchError(what + ": expected '" + Printable(expected) + "', got '" + Printable(got)
                         + "'");
}

std::string ReadToEnd(int fd, int64_t deadline, const std::string &what)
{
    std::string data;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            data.append(chunk, size_t(n));
            continue;
        }
        if (n == 0)
            return data;
        if (errno == EINTR)
            continue;
        // Keeps a reset apart from an orderly close, which returns the data.
        if (errno == ECONNRESET)
            throw BenchError(what + ": connection reset instead of closed");
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            ThrowErrno(what);
        if (!WaitReady(fd, POLLIN, deadline))
            throw BenchError(what + ": timed out waiting for the end of the connection");
    }
}

void WriteAll(int fd, std::string_view data, int64_t deadline, const std::string &what)
{
    // Plain write for sockets and the pty alike; the tool ignores SIGPIPE, so a peer that
    // went away shows as EPIPE here.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            ThrowErrno(what);
        // A zero-byte write or EAGAIN both land here and wait until the descriptor is writable.
        if (!WaitReady(fd, POLLOUT, deadline))
            throw BenchError(what + ": timed out writing");
    }
}

// Stops at the first read that returns no bytes (EAGAIN on a non-blocking descriptor, end of file
// or any error) and reports nothing but the count.
size_t DrainNow(int fd)
{
    size_t dropped = 0;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
        dropped += size_t(n);
    return dropped;
}

int ConnectLoopback(uint16_t port, int64_t deadline)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        ThrowErrno("socket");
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A loopback connect on a non-blocking socket can finish at once.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
        return fd;
    if (errno != EINPROGRESS) {
        const int error = errno;
        ::close(fd);
        errno = error;
        ThrowErrno("connect to 127.0.0.1:" + std::to_string(port));
    }
    // Writability only says the attempt finished; whether it succeeded is read from SO_ERROR
    // below.
    if (!WaitReady(fd, POLLOUT, deadline)) {
        ::close(fd);
        throw BenchError("connect to 127.0.0.1:" + std::to_string(port) + ": timed out");
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        ::close(fd);
        errno = error;
        ThrowErrno("connect to 127.0.0.1:" + std::to_string(port));
    }
    return fd;
}

uint16_t FreeTcpPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        ThrowErrno("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof addr;
    // The zeroed port asks the system to choose one; getsockname reads which it chose.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
        ::close(fd);
        ThrowErrno("bind to a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

int ListenLoopback(uint16_t *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        ThrowErrno("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // Binds to port 0 so the system picks; getsockname must come after bind to learn the port.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0
        || ::listen(fd, SOMAXCONN) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
        ::close(fd);
        ThrowErrno("listen on 127.0.0.1");
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

RawPty OpenRawPty()
{
    RawPty pty;
    char name[256] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    // The raw settings go to the slave; the name buffer receives the slave path, copied to
    // slavePath below.
    if (::openpty(&pty.master, &pty.slave, name, &raw, nullptr) != 0)
        ThrowErrno("openpty");
    // openpty applies the settings to the slave; the master gets them explicitly, so no
    // byte is translated on either side whatever the system's defaults.
    termios master{};
    if (::tcgetattr(pty.master, &master) == 0) {
        ::cfmakeraw(&master);
        ::tcsetattr(pty.master, TCSANOW, &master);
    }
    ::fcntl(pty.master, F_SETFD, FD_CLOEXEC);
    ::fcntl(pty.slave, F_SETFD, FD_CLOEXEC);
    SetNonBlocking(pty.master);
    SetNonBlocking(pty.slave);
    pty.slavePath = name;
    return pty;
}

void FlushPty(const RawPty &pty)
{
    ::tcflush(pty.slave, TCIOFLUSH);
    DrainNow(pty.master);
    DrainNow(pty.slave);
}
