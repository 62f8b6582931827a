/*
 * Measures latency, throughput and connection-cycle rates of a target, each figure a loop that
 * yields one sample per pass. Latency figures time one exchange with the blocking helpers WriteAll
 * and Expect under a per-sample deadline. Throughput figures instead poll both descriptors
 * together and move bytes with the non-blocking ReadAvailable and WriteAvailable, so writing and
 * reading overlap. Cycle figures open a fresh loopback connection per pass and catch exceptions
 * only to close it before rethrowing. Latency and throughput figures call DrainNow on the side
 * they read before sampling, so leftover bytes are not taken as part of a sample.
 */
#include "figures.h"

#include "io_wait.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bound on one exchange or one cycle, counted from its start; both waits of an exchange share it.
constexpr int64_t kSampleDeadline = 2 * kSecond;
// Text length of each throughput line; with its CR LF each line is 1,002 bytes.
constexpr size_t kLineText = 1000;
// How many bytes SerialToClientThroughput lets the master run ahead of what the client has read.
constexpr size_t kSerialWindow = 16 * 1024;

// For "L000003" and LfCr this gives "L000003\n\r"; for Unchanged it is the client's own
// "L000003\r\n".
std::string SerialForm(const std::string &text, LineForward forward)
{
    return text + (forward == LineForward::LfCr ? "\n\r" : "\r\n");
}

// A zero or negative interval gives 0 instead of dividing by zero. Example: 2,000,000 bytes in 5e8
// ns is 4,000,000 bytes per second, so 4,000 KB/s.
double KiloBytesPerSecond(size_t bytes, int64_t ns)
{
    return ns > 0 ? double(bytes) / (double(ns) / 1e9) / 1000.0 : 0.0;
}

// Reads what is there now; the count read. Throws when the peer ended.
size_t ReadAvailable(int fd, const std::string &what)
{
    // The bytes are thrown away and only their count kept, so one static buffer serves every call.
    static char sink[64 * 1024];
    size_t total = 0;
    // Loops until the descriptor would block, so one call takes everything queued at that moment.
    for (;;) {
        const ssize_t n = ::read(fd, sink, sizeof sink);
        if (n > 0) {
            total += size_t(n);
            continue;
        }
        // No figure expects the target to close mid-run, so a zero read is an error, not an empty
        // count.
        if (n == 0)
            throw BenchError(what + ": the peer ended the connection");
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return total;
        ThrowErrno(what);
    }
}

// Writes what the descriptor takes now; the count written.
size_t WriteAvailable(int fd, const char *data, size_t size, const std::string &what)
{
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0)
        return size_t(n);
    // A full buffer and an interrupted call both report zero written; the caller retries after its
    // next poll.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    ThrowErrno(what);
}

void PollBoth(pollfd *fds, int64_t deadline, const std::string &what)
{
    // The run's deadline is checked here, before each poll; the 100 ms poll timeout only bounds
    // how late this check can come. `fds` must hold two entries.
    if (NowNs() >= deadline)
        throw BenchError(what + ": run took longer than its limit");
    if (::poll(fds, 2, 100) < 0 && errno != EINTR)
        ThrowErrno("poll");
}

// One timed exchange: `sent` written to `to` until `expected` has been read from `from`,
// in units of `unitNs`.
double TimeExchange(int to, const std::string &sent, int from, const std::string &expected,
                    int64_t unitNs, const char *sendWhat, const char *readWhat)
{
    // Taken before the write, so the sample includes the send itself.
    const int64_t start = NowNs();
    WriteAll(to, sent, start + kSampleDeadline, sendWhat);
    Expect(from, expected, start + kSampleDeadline, readWhat);
    // With unitNs of 1,000, an exchange of 1,500,000 ns gives 1,500.
    return double(NowNs() - start) / double(unitNs);
}

} // namespace

std::vector<double> ClientToSerialLatency(int client, int master, LineForward forward, int count)
{
    std::vector<double> samples;
    samples.reserve(size_t(count));
    char text[32];
    DrainNow(master);
    for (int i = 0; i < count; ++i) {
        // Numbering each line makes every expected text distinct, so bytes from an earlier sample
        // cannot match a later one.
        std::snprintf(text, sizeof text, "L%06d", i);
        const std::string line = std::string(text) + "\r\n";
        const std::string expected = SerialForm(text, forward);
        samples.push_back(TimeExchange(client, line, master, expected, kUs, "client-to-serial send",
                                       "client-to-serial line at the pty"));
    }
    return samples;
}

std::vector<double> SerialToClientLatency(int client, int master, int count, int64_t maxPauseNs,
                                          std::mt19937_64 &random)
{
    std::vector<double> samples;
    samples.reserve(size_t(count));
    // The upper bound is maxPauseNs - 1, so maxPauseNs must be at least 1.
    std::uniform_int_distribution<int64_t> pause(0, maxPauseNs - 1);
    char text[32];
    DrainNow(client);
    for (int i = 0; i < count; ++i) {
        SleepNs(pause(random));
        std::snprintf(text, sizeof text, "S%06d\r\n", i);
        const std::string message = text;
        // This direction is compared unchanged: the expected bytes are the message itself.
        samples.push_back(TimeExchange(master, message, client, message, kMs,
                                       "serial-to-client write at the pty",
                                       "serial-to-client bytes at the client"));
    }
    return samples;
}

std::vector<double> CommandRoundTrip(int client, const std::string &command,
                                     const std::string &reply, int count)
{
    std::vector<double> samples;
    samples.reserve(size_t(count));
    const std::string line = command + "\r\n";
    DrainNow(client);
    for (int i = 0; i < count; ++i) {
        samples.push_back(TimeExchange(client, line, client, reply, kUs, "command send", "command reply"));
    }
    return samples;
}

std::vector<double> ClientToSerialThroughput(int client, int master, int runs, size_t bytesPerRun,
                                             int64_t runLimitNs)
{
    std::string payload;
    // Whole lines only, at least one: bytesPerRun 10,000 gives 10,000 / 1,002 = 9 lines, 9,018
    // bytes.
    const size_t lines = std::max<size_t>(1, bytesPerRun / (kLineText + 2));
    for (size_t i = 0; i < lines; ++i) {
        // Each line's text repeats one letter, the letters cycling a to z.
        payload.append(kLineText, char('a' + i % 26));
        payload += "\r\n";
    }
    // The same length reaches the serial side whichever line end the target puts there.
    const size_t expected = payload.size();

    std::vector<double> samples;
    for (int run = 0; run < runs; ++run) {
        DrainNow(master);
        size_t sent = 0, received = 0;
        const int64_t start = NowNs();
        const int64_t deadline = start + runLimitNs;
        while (received < expected) {
            // POLLOUT is asked for only while payload remains; otherwise a writable socket would
            // end each poll at once and the loop would spin.
            pollfd fds[2] = {{client, short(sent < payload.size() ? POLLOUT : 0), 0},
                             {master, POLLIN, 0}};
            PollBoth(fds, deadline, "client-to-serial throughput");
            if (sent < payload.size())
                sent += WriteAvailable(client, payload.data() + sent, payload.size() - sent,
                                       "client-to-serial throughput send");
            // Read on every pass, not only on POLLIN, so the pty keeps draining and never fills to
            // stall the client's writes; nothing there reads as 0.
            received += ReadAvailable(master, "client-to-serial throughput at the pty");
        }
        // Timed from before the first send to the read that brought the last byte.
        samples.push_back(KiloBytesPerSecond(received, NowNs() - start));
    }
    return samples;
}

std::vector<double> SerialToClientThroughput(int client, int master, int runs, size_t bytesPerRun,
                                             int64_t runLimitNs)
{
    std::string payload(bytesPerRun, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = char('A' + i % 26);

    std::vector<double> samples;
    for (int run = 0; run < runs; ++run) {
        DrainNow(client);
        size_t sent = 0, received = 0, firstRead = 0;
        int64_t firstAt = -1, lastAt = -1;
        const int64_t deadline = NowNs() + runLimitNs;
        while (received < payload.size()) {
            // sent - received is the backlog between master and client. Example: sent 20,000,
            // received 5,000 leaves 15,000 in flight, so at most 1,384 more bytes may be written.
            const bool mayWrite = sent < payload.size() && sent - received < kSerialWindow;
            pollfd fds[2] = {{master, short(mayWrite ? POLLOUT : 0), 0}, {client, POLLIN, 0}};
            PollBoth(fds, deadline, "serial-to-client throughput");
            if (mayWrite) {
                const size_t room = std::min(payload.size() - sent, kSerialWindow - (sent - received));
                sent += WriteAvailable(master, payload.data() + sent, room,
                                       "serial-to-client throughput write at the pty");
            }
            const size_t got = ReadAvailable(client, "serial-to-client throughput at the client");
            // A pass that read nothing leaves firstAt and lastAt alone, so timing covers only
            // reads that brought bytes.
            if (got == 0)
                continue;
            const int64_t now = NowNs();
            if (firstAt < 0) {
                firstAt = now;
                firstRead = got;
            }
            lastAt = now;
            received += got;
        }
        // The first read's bytes arrived at firstAt, before the timed span opens, so they are left
        // out. If every byte came in one read, the span is 0 and the sample is 0.
        samples.push_back(KiloBytesPerSecond(received - firstRead, lastAt - firstAt));
    }
    return samples;
}

Cycles LoginCycles(uint16_t port, const std::string &greeting, const std::string &password,
                   int maxCycles, int64_t limitNs)
{
    // Any other 12 bytes at this point are taken as the target turning the login away.
    static const std::string kBanner = "connected!\r\n";
    const std::string answer = password + "\r\n";
    Cycles cycles;
    const int64_t start = NowNs();
    // Both bounds are checked only before a cycle starts, so the last cycle can overrun limitNs by
    // up to kSampleDeadline.
    for (int i = 0; i < maxCycles && NowNs() - start < limitNs; ++i) {
        const int64_t begin = NowNs();
        const int64_t deadline = begin + kSampleDeadline;
        const int fd = ConnectLoopback(port, deadline);
        try {
            Expect(fd, greeting, deadline, "login cycle greeting");
            WriteAll(fd, answer, deadline, "login cycle password");
            const std::string banner = ReadExactly(fd, kBanner.size(), deadline, "login cycle banner");
            if (banner != kBanner) {
                // The refusal is read to its end before closing; a refused cycle records no
                // duration but its time still counts toward perSecond.
                ReadToEnd(fd, deadline, "login cycle refusal");
                ::close(fd);
                ++cycles.refused;
                continue;
            }
            WriteAll(fd, "exit\r\n", deadline, "login cycle exit");
            const std::string rest = ReadToEnd(fd, deadline, "login cycle close");
            // After "exit" the target must close without sending anything more.
            if (!rest.empty())
                throw BenchError("login cycle: unexpected bytes after exit");
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        cycles.cycleUs.push_back(double(NowNs() - begin) / double(kUs));
    }
    // Divides completed cycles by the whole loop's time, refused cycles included.
    cycles.perSecond = double(cycles.cycleUs.size()) / (double(NowNs() - start) / 1e9);
    return cycles;
}

Cycles ConnectCloseCycles(uint16_t port, int maxCycles, int64_t limitNs)
{
    Cycles cycles;
    const int64_t start = NowNs();
    for (int i = 0; i < maxCycles && NowNs() - start < limitNs; ++i) {
        const int64_t begin = NowNs();
        const int64_t deadline = begin + kSampleDeadline;
        const int fd = ConnectLoopback(port, deadline);
        std::string before;
        try {
            ::shutdown(fd, SHUT_WR);
            before = ReadToEnd(fd, deadline, "connect-close cycle");
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        // Any byte at all, such as a busy notice, makes the cycle refused.
        if (!before.empty()) {
            ++cycles.refused;
            continue;
        }
        cycles.cycleUs.push_back(double(NowNs() - begin) / double(kUs));
    }
    cycles.perSecond = double(cycles.cycleUs.size()) / (double(NowNs() - start) / 1e9);
    return cycles;
}

std::vector<int> HoldAtPrompt(uint16_t port, const std::string &greeting, int count,
                              int64_t deadline)
{
    std::vector<int> fds;
    fds.reserve(size_t(count));
    try {
        for (int i = 0; i < count; ++i) {
            fds.push_back(ConnectLoopback(port, deadline));
            Expect(fds.back(), greeting, deadline,
                   "held connection " + std::to_string(i + 1) + " greeting");
        }
    } catch (...) {
        // The descriptor is pushed before its greeting is awaited, so a failed greeting's
        // connection is closed here too.
        CloseAll(fds);
        throw;
    }
    return fds;
}

void CloseAll(std::vector<int> &fds)
{
    for (int fd : fds)
        ::close(fd);
    // Cleared so a later call does not close the same numbers again after they may have been
    // reused.
    fds.clear();
}
