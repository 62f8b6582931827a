#pragma once

// Blocking-with-deadline I/O on non-blocking descriptors: the benchmark plays client and
// controller on one thread, and every wait in it must end, whatever the target does.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

constexpr int64_t kUs = 1'000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;

// Closes the descriptor it holds when it goes.
class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int Get() const { return m_fd; }
    void Close();

private:
    int m_fd;
};

// Monotonic time in nanoseconds.
int64_t NowNs();
void SleepNs(int64_t duration);

// Every helper below throws this when its deadline passes, the peer ends too early or a
// system call fails; the message says what was awaited, so a run that fails says where.
class BenchError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Throws BenchError with `what` and the text of errno.
[[noreturn]] void ThrowErrno(const std::string &what);

void SetNonBlocking(int fd);

// True when `fd` became ready for `events` (POLLIN, POLLOUT) before `deadline`.
bool WaitReady(int fd, short events, int64_t deadline);

// Reads exactly expected.size() bytes, never more, and checks they are `expected`.
void Expect(int fd, std::string_view expected, int64_t deadline, const std::string &what);
// Reads exactly `size` bytes, never more.
std::string ReadExactly(int fd, size_t size, int64_t deadline, const std::string &what);
// Reads until the peer ends its side; returns what came before the end.
std::string ReadToEnd(int fd, int64_t deadline, const std::string &what);
void WriteAll(int fd, std::string_view data, int64_t deadline, const std::string &what);
// Reads and drops whatever is readable at once; the count dropped.
size_t DrainNow(int fd);

// A connected TCP socket to 127.0.0.1:port, non-blocking, with Nagle off: the tool sends
// one small line and waits for its effect, and a segment held back for an ACK would be
// measured as the target's delay.
int ConnectLoopback(uint16_t port, int64_t deadline);
// A port nothing listens on right now, on every IPv4 address (the server binds 0.0.0.0).
uint16_t FreeTcpPort();
// A listening socket on 127.0.0.1 at a port the system picks.
int ListenLoopback(uint16_t *port);

// A pseudo-terminal standing in for the serial line: the target opens slavePath, the tool
// plays the controller on `master`. Both ends are raw; the tool keeps `slave` open so the
// master never sees a hang-up between targets, and flushes it before each one.
struct RawPty {
    int master = -1;
    int slave = -1;
    std::string slavePath;
};
RawPty OpenRawPty();
// Drops what either direction of the pty still holds.
void FlushPty(const RawPty &pty);
