#include "address_loads.h"

#include "io_wait.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How long one guess may take, from connect to the server's close: the server answers in
// well under a millisecond, so this only ends waits on a server that stopped answering.
constexpr int64_t kGuessLimit = 2 * kSecond;
// A connect that has not completed by then is given up: a flood does not wait.
constexpr int64_t kFloodConnectLimit = 100 * kMs;
// Connects a flood keeps in flight. One at a time, every connect the server's full listen
// queue drops would stop the flood for the whole limit; a few hundred such waits took most
// of its seconds.
constexpr size_t kFloodInFlight = 32;
// How long one holder waits for its prompt or its close.
constexpr int64_t kHolderLimit = 2 * kSecond;

in_addr LoopbackSource(const std::string &text)
{
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1
        || (ntohl(address.s_addr) >> 24) != 127)
        throw BenchError("not a loopback address: " + text);
    return address;
}

// A non-blocking TCP socket bound to `source`, its connect to 127.0.0.1:port begun; -1
// when a call failed. The port is picked at connect time: bound with port 0, each socket
// would take an ephemeral port of its own for good, and a loop of connects from one
// address would run out of them.
int StartConnect(const in_addr &source, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#ifdef IP_BIND_ADDRESS_NO_PORT
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
#endif
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = source;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0
        || (::connect(fd, reinterpret_cast<const sockaddr *>(&remote), sizeof remote) != 0
            && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool Connected(int fd, int64_t deadline)
{
    if (!WaitReady(fd, POLLOUT, deadline))
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Closes with a reset: a connection given up on must not sit in TIME_WAIT for a minute,
// holding a port of its source address.
void AbortiveClose(int fd)
{
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

enum class Read { Complete, EndedEmpty, EndedShort, Late };

// Reads until `size` bytes are in `into`, the peer ends or the deadline passes. A reset
// counts as the end.
Read ReadUpTo(int fd, size_t size, std::string &into, int64_t deadline)
{
    char chunk[512];
    while (into.size() < size) {
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, size - into.size()));
        if (n > 0) {
            into.append(chunk, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return into.empty() ? Read::EndedEmpty : Read::EndedShort;
        if (!WaitReady(fd, POLLIN, deadline))
            return Read::Late;
    }
    return Read::Complete;
}

enum class Guess { Answered, Refused, Other };

Guess GuessOnce(int fd, const std::string &greeting, const std::string &answer, int64_t deadline)
{
    static const std::string kIncorrect = "Login incorrect";
    if (!Connected(fd, deadline))
        return Guess::Other;
    std::string got;
    switch (ReadUpTo(fd, greeting.size(), got, deadline)) {
    case Read::EndedEmpty:
        return Guess::Refused;
    case Read::EndedShort:
    case Read::Late:
        return Guess::Other;
    case Read::Complete:
        break;
    }
    if (got != greeting || ::write(fd, answer.data(), answer.size()) != ssize_t(answer.size()))
        return Guess::Other;
    // The answer comes before the close; whatever the server sends is read up to it.
    std::string reply;
    const Read end = ReadUpTo(fd, 256, reply, deadline);
    if (end == Read::Late)
        return Guess::Other;
    return reply.find(kIncorrect) != std::string::npos ? Guess::Answered : Guess::Other;
}

} // namespace

GuessCounts WrongGuesses(uint16_t port, const std::string &source, const std::string &greeting,
                         const std::string &wrongPassword, int64_t windowNs, int maxAttempts)
{
    const in_addr from = LoopbackSource(source);
    const std::string answer = wrongPassword + "\r\n";
    GuessCounts counts;
    const int64_t end = NowNs() + windowNs;
    while (counts.attempts < maxAttempts && NowNs() < end) {
        ++counts.attempts;
        const int fd = StartConnect(from, port);
        if (fd < 0) {
            ++counts.other;
            continue;
        }
        const Guess guess = GuessOnce(fd, greeting, answer, std::min(NowNs() + kGuessLimit, end));
        switch (guess) {
        case Guess::Answered:
            ++counts.answered;
            ::close(fd);            // the server closed first: nothing left in TIME_WAIT here
            break;
        case Guess::Refused:
            ++counts.refused;
            ::close(fd);
            break;
        case Guess::Other:
            ++counts.other;
            AbortiveClose(fd);
            break;
        }
    }
    return counts;
}

FloodCounts ConnectFlood(uint16_t port, const std::string &source, int64_t windowNs,
                         int maxAttempts)
{
    const in_addr from = LoopbackSource(source);
    FloodCounts counts;
    std::vector<pollfd> pending;
    std::vector<int64_t> limits;
    pending.reserve(kFloodInFlight);
    limits.reserve(kFloodInFlight);
    // Hundreds of thousands of connections closed in order would leave as many in
    // TIME_WAIT and use up the source address's ports within seconds.
    const auto finish = [&](size_t i, bool connected) {
        ++(connected ? counts.connected : counts.failed);
        AbortiveClose(pending[i].fd);
        pending[i] = pending.back();
        pending.pop_back();
        limits[i] = limits.back();
        limits.pop_back();
    };
    const int64_t end = NowNs() + windowNs;
    for (int64_t now = NowNs(); now < end; now = NowNs()) {
        while (pending.size() < kFloodInFlight && counts.attempts < maxAttempts) {
            ++counts.attempts;
            const int fd = StartConnect(from, port);
            if (fd < 0) {
                ++counts.failed;
                break;              // out of ports or descriptors: the poll below paces it
            }
            pending.push_back({fd, POLLOUT, 0});
            limits.push_back(std::min(now + kFloodConnectLimit, end));
        }
        if (pending.empty()) {
            if (counts.attempts >= maxAttempts)
                break;
            SleepNs(kMs);
            continue;
        }
        if (::poll(pending.data(), pending.size(), 1) < 0 && errno != EINTR)
            break;
        now = NowNs();
        for (size_t i = pending.size(); i-- > 0;) {
            if (pending[i].revents != 0) {
                int error = 0;
                socklen_t length = sizeof error;
                finish(i, ::getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0
                              && error == 0);
            } else if (now >= limits[i]) {
                finish(i, false);
            }
        }
    }
    while (!pending.empty())
        finish(pending.size() - 1, false);
    return counts;
}

PromptHolders HoldFromAddresses(uint16_t port, const std::string &greeting,
                                const std::vector<std::string> &sources, int64_t deadline)
{
    PromptHolders holders;
    holders.held.reserve(sources.size());
    for (const std::string &source : sources) {
        const int fd = StartConnect(LoopbackSource(source), port);
        if (fd < 0) {
            ++holders.other;
            continue;
        }
        const int64_t limit = std::min(NowNs() + kHolderLimit, deadline);
        std::string got;
        const Read read = Connected(fd, limit) ? ReadUpTo(fd, greeting.size(), got, limit) : Read::Late;
        if (read == Read::Complete && got == greeting) {
            holders.held.push_back(fd);
        } else if (read == Read::EndedEmpty) {
            ++holders.refused;
            ::close(fd);
        } else {
            ++holders.other;
            AbortiveClose(fd);
        }
    }
    return holders;
}

std::string ToText(const GuessCounts &counts)
{
    return std::to_string(counts.attempts) + " " + std::to_string(counts.answered) + " "
        + std::to_string(counts.refused) + " " + std::to_string(counts.other) + "\n";
}

std::string ToText(const FloodCounts &counts)
{
    return std::to_string(counts.attempts) + " " + std::to_string(counts.connected) + " "
        + std::to_string(counts.failed) + "\n";
}

bool FromText(const std::string &text, GuessCounts &counts)
{
    return std::sscanf(text.c_str(), "%d %d %d %d", &counts.attempts, &counts.answered,
                       &counts.refused, &counts.other) == 4;
}

bool FromText(const std::string &text, FloodCounts &counts)
{
    return std::sscanf(text.c_str(), "%d %d %d", &counts.attempts, &counts.connected,
                       &counts.failed) == 3;
}

void CloseInheritedDescriptors()
{
    if (::close_range(3, ~0U, 0) == 0)
        return;
    const long most = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (most > 0 ? most : 1024); ++fd)
        ::close(int(fd));
}
