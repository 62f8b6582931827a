// ha-bench: measures ha-server against a bare relay (the floor of this machine) and, when
// it is installed, Debian's ser2net, all on one pseudo-terminal standing in for the
// controller, and, when Mosquitto is installed, the server's MQTT bridge through it, and its
// web console; prints one table of the figures with the goals beside them.
#include "address_loads.h"
#include "figures.h"
#include "io_wait.h"
#include "mqtt_figures.h"
#include "processes.h"
#include "report.h"
#include "samples.h"
#include "targets.h"
#include "web_figures.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#ifndef HA_BENCH_SERVER
#define HA_BENCH_SERVER ""
#endif

namespace {

// How much each figure samples: together they keep a run under two minutes on a
// two-core machine. The minute of wrong guesses runs beside the other relay figures, the
// MQTT ones (some 12 s, see mqtt_figures.cpp) and the web console's (some 28 s, see
// web_figures.cpp), the 10 idle seconds and the serial samples, bound to the 50 ms poll,
// taking most of that; the web console's end some 15 s after the minute, and the 10
// seconds of flood come after it all, on their own.
constexpr int kLatencySamples = 2000;
constexpr int kLatencyRounds = 4;
constexpr int kWarmUpLines = 200;
constexpr int kSerialSamples = 200;
constexpr int64_t kServerSerialPause = 50 * kMs;    // one polling period: every phase of it
constexpr int64_t kRelaySerialPause = 10 * kMs;     // relays have no period to spread over
constexpr int kRoundTrips = 2000;
constexpr int kStalledLines = 1000;
constexpr size_t kStalledLineBytes = 1000;
// The server drops what a controller took nothing of for 500 ms: the round trips are taken
// well inside that, while the lines still wait.
constexpr int64_t kStalledWindow = 300 * kMs;
constexpr int kHeld = 1000;
constexpr int kDescriptorMargin = 64;
constexpr int kMaxCycles = 5000;
constexpr int64_t kCycleTime = 2 * kSecond;
constexpr int kThroughputRuns = 5;
constexpr size_t kToSerialBytes = 1'000'000;
constexpr size_t kServerToClientBytes = 20 * 2048;  // 20 polling ticks' worth
constexpr size_t kRelayToClientBytes = 1'000'000;
constexpr int64_t kRunLimit = 5 * kSecond;
constexpr int64_t kIdleWindow = 10 * kSecond;
constexpr int64_t kSettleAfterRelease = 1500 * kMs;
constexpr int64_t kGuessWindow = 60 * kSecond;
// Far above what a minute on loopback holds (some 40,000 connects a second, nearly all
// closed at once): the minute, not the count, is what ends the loop.
constexpr int kMaxGuesses = 50'000'000;
constexpr int64_t kFloodWindow = 10 * kSecond;
constexpr int kMaxFloodConnects = 2'000'000;
constexpr int kPromptHolders = 200;
constexpr int kFloodRoundTrips = 2000;
constexpr int64_t kFloodRampUp = 100 * kMs;
constexpr int64_t kFloodSamplePause = 5 * kMs;    // spreads the samples over the flood

// The addresses of the loads the server's per-address limits are for: none of them is in
// its default EXEMPT list, which spares 127.0.0.1, the tool's own client.
const char kGuessSource[] = "127.0.0.2";
const char kFloodSource[] = "127.0.0.3";
const char kWrongPassword[] = "not-the-password";
std::string PromptHolderSource(int index)       // 127.0.1.1 ... 127.0.1.200
{
    return "127.0.1." + std::to_string(index);
}

// The goals this server is held to.
constexpr double kFloorFactor = 1.3;
constexpr double kSerialMaxMs = 51;
constexpr double kRoundTripIdleUs = 200;
constexpr double kRoundTripHeldUs = 1000;
constexpr double kRoundTripStalledUs = 2000;
constexpr double kLoginsPerSecond = 5000;
constexpr double kIdleMB = 12;
constexpr double kPerHeldKB = 4;
constexpr double kGivenBackShare = 0.5;
constexpr double kIdleCpuPercent = 0.1;
constexpr double kToClientKBps = 40;
constexpr double kGuessesAnswered = 8;
constexpr double kRoundTripFloodUs = 2000;
constexpr double kFloodMB = 24;
// MQTT: a hub's command reaches the controller well within a person's notice; a controller
// line waits at most one 50 ms poll, plus the broker's two hops on loopback; and the poll
// bounds an rx burst as it bounds serial-to-client throughput (40 KB/s, here in lines of
// 9 bytes).
constexpr double kMqttTxP99Us = 2000;
constexpr double kMqttRxMaxMs = 52;
constexpr double kMqttRxLinesPerSecond = 4400;
// The web console: a line shown on an open page well within a person's notice, a page that
// loads at once on a slow link, pages that cost the service little; and the relay no worse
// for an open page, within the noise: at most this factor (or a small fixed margin) worse
// than the server alone in the same run. A p99 moves by more than that from one run to the
// next on a busy machine; the verdict is then worth as much as the run.
constexpr double kPageLatencyMs = 100;
constexpr double kFirstLoadKB = 100;
constexpr double kTenPagesMB = 2;
constexpr double kNoWorseFactor = 1.2;

const char kUsage[] =
    "Usage: ha-bench [--json] [--server PATH] [--ser2net PATH | --no-ser2net] [--no-mqtt] [--no-web]\n"
    "                [--keep]\n"
    "Starts ha-serverd (the headless server) with a pseudo-terminal as COM1, plays its client\n"
    "and its controller, does the same for a bare relay and for ser2net when installed, and\n"
    "prints the figures with their goals. Beside them, a second ha-serverd, at idle priority,\n"
    "takes a minute of wrong passwords from 127.0.0.2; last, a fresh one gets 10 s of\n"
    "connects from 127.0.0.3 while 127.0.1.1 to 127.0.1.200 each hold its prompt. When\n"
    "mosquitto is installed, one more ha-serverd joins a broker the tool starts on loopback,\n"
    "and the tool times lines through MQTT both ways. Another one has its web console on:\n"
    "the tool loads the page, signs in, times the log and the controller's bytes to an open\n"
    "page, reads the memory 10 open pages take, and takes the relay figures again with one\n"
    "page open. Takes about a minute and a half; exits 1 when a run fails.\n"
    "\n"
    "  --json          print the result as JSON instead of a table\n"
    "  --server PATH   the headless server program (default: the ha-serverd built with this\n"
    "                  tool; ha-server works too, started with --headless)\n"
    "  --ser2net PATH  the ser2net program (default: ser2net on PATH or in /usr/sbin)\n"
    "  --no-ser2net    leave ser2net out\n"
    "  --no-mqtt       leave the MQTT figures out (mosquitto: on PATH or in /usr/sbin)\n"
    "  --no-web        leave the web console's figures out\n"
    "  --keep          keep the temporary folder (logs, Config.INI) and print its path\n";

struct Options {
    bool json = false;
    bool keep = false;
    bool ser2net = true;
    bool mqtt = true;
    bool web = true;
    std::string serverProgram = HA_BENCH_SERVER;
    std::string ser2netProgram;
    std::string mosquittoProgram;
};

struct RelayFigures {
    std::string skipped;            // why it was not measured; empty when it was
    std::string name;
    std::vector<double> toSerial, toClient, toSerialRate, toClientRate;
    Cycles cycles;
    double cpuPerCycleUs = 0;       // the target's CPU time (user + system) per cycle
    double cpuOnLinesSeconds = 0;   // CPU time over all client-to-serial samples
    int64_t residentKiB = 0;
};

struct ServerFigures {
    std::vector<double> toSerial, toClient, roundTripIdle, roundTripHeld, roundTripStalled;
    std::vector<double> toSerialRate, toClientRate;
    Cycles logins;
    double cpuPerLoginUs = 0;
    double cpuOnLinesSeconds = 0;
    int64_t idleKiB = 0, oneClientKiB = 0, heldKiB = 0, afterKiB = 0;
    std::string heldSkipped;
    CpuTime idleCpu;
    double idleSeconds = 0;
    int exitStatus = -1;
};

struct FloodFigures {
    std::vector<double> roundTrip;
    std::string stopped;            // why the round trips ended early; empty when they did not
    int64_t residentKiB = 0;
    FloodCounts counts;
    std::string skipped;            // the flood loop gave no counts
    int holdersAtPrompt = 0, holdersRefused = 0, holdersOther = 0;
    int exitStatus = -1;
};

struct GuessFigures {
    GuessCounts counts;
    std::string skipped;            // why there is no count; empty when there is one
    size_t holdOffs = 0;            // "Holding off" lines in that server's log
};

const int64_t g_start = NowNs();

// The one-minute load average: a run on a machine that is busy with other work measures
// that work too, and the header says so.
std::string LoadAverage()
{
    const std::string text = ReadFile("/proc/loadavg");
    return text.substr(0, text.find(' '));
}

void Say(const std::string &what)
{
    std::fprintf(stderr, "[%5.1f s] %s\n", double(NowNs() - g_start) / 1e9, what.c_str());
}

// The held connections need about 1,010 descriptors, in the tool and in the server, which
// inherits the limit; the hard limit is as far as an unprivileged process may go.
void RaiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int64_t OwnOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    return int64_t(limit.rlim_cur);
}

std::string FirstLineOf(const std::string &command)
{
    std::string line;
    if (std::FILE *pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char text[256] = {};
        if (std::fgets(text, sizeof text, pipe))
            line = text;
        ::pclose(pipe);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

double CpuPerCycleUs(const CpuTime &before, const CpuTime &after, const Cycles &cycles)
{
    const size_t count = cycles.cycleUs.size() + size_t(cycles.refused);
    return count ? (after.runSeconds - before.runSeconds) * 1e6 / double(count) : 0.0;
}

// The figures every target gets through one client connection that is already relaying,
// client-to-serial latency apart (see MeasureClientToSerial).
void MeasureRelayFigures(int client, const RawPty &pty, int64_t serialPause, size_t toClientBytes,
                         const std::string &name, std::mt19937_64 &random,
                         std::vector<double> &toClient, std::vector<double> &toSerialRate,
                         std::vector<double> &toClientRate)
{
    Say(name + ": serial-to-client latency");
    SerialToClientLatency(client, pty.master, 1, 1 * kMs, random);
    toClient = SerialToClientLatency(client, pty.master, kSerialSamples, serialPause, random);

    Say(name + ": throughput");
    toSerialRate = ClientToSerialThroughput(client, pty.master, kThroughputRuns, kToSerialBytes,
                                            kRunLimit);
    toClientRate = SerialToClientThroughput(client, pty.master, kThroughputRuns, toClientBytes,
                                            kRunLimit);
}

// One round's share of client-to-serial samples through `client`, after a warm-up, and the
// CPU time the target `pid` spent on them.
void SampleClientToSerial(int client, pid_t pid, const RawPty &pty, LineForward forward,
                          std::vector<double> &into, double &cpuSeconds)
{
    ClientToSerialLatency(client, pty.master, forward, kWarmUpLines);
    const CpuTime before = CpuTimeOf(pid);
    const std::vector<double> round =
        ClientToSerialLatency(client, pty.master, forward, kLatencySamples / kLatencyRounds);
    cpuSeconds += CpuTimeOf(pid).runSeconds - before.runSeconds;
    into.insert(into.end(), round.begin(), round.end());
}

// Command round trips while kStalledLines lines wait for a controller that reads nothing
// (the bench does not read the pty meanwhile); then the controller reads again.
std::vector<double> RoundTripWhileStalled(ServerTarget &server, int client, const RawPty &pty)
{
    Say("ha-server: command round trip, 1,000 lines for a stalled controller");
    FlushPty(pty);
    const size_t received = server.CountLog("Received : 'STALLED");
    std::string lines;
    for (int i = 0; i < kStalledLines; ++i)
        lines += "STALLED " + std::string(kStalledLineBytes - 8, char('a' + i % 26)) + "\r\n";
    WriteAll(client, lines, NowNs() + 5 * kSecond, "stalled-controller lines");
    server.WaitForLog("Received : 'STALLED", received + kStalledLines, NowNs() + 10 * kSecond);
    std::vector<double> samples;
    const int64_t end = NowNs() + kStalledWindow;
    while (NowNs() < end && samples.size() < size_t(kRoundTrips))
        samples.push_back(CommandRoundTrip(client, "com?", "Current Port1\n\r", 1).front());
    // What the server dropped or still writes is of no further interest.
    server.WaitForLog("Controller does not take input", 1, NowNs() + 5 * kSecond);
    FlushPty(pty);
    return samples;
}

ServerFigures MeasureServer(const std::string &program, const TempDirectory &directory,
                            const RawPty &pty, std::mt19937_64 &random)
{
    ServerFigures f;
    ServerTarget server(program, directory, pty.slavePath);
    Say("ha-server: starting " + program);
    server.Start(NowNs() + 10 * kSecond);
    const pid_t pid = server.Pid();

    Say("ha-server: 10 idle seconds with the port open");
    SleepNs(200 * kMs);             // the start-up's own work is not idle time
    const CpuTime first = CpuTimeOf(pid);
    const int64_t idleStart = NowNs();
    SleepNs(kIdleWindow);
    const CpuTime last = CpuTimeOf(pid);
    f.idleSeconds = double(NowNs() - idleStart) / 1e9;
    f.idleCpu = {last.statSeconds - first.statSeconds, last.runSeconds - first.runSeconds};
    f.idleKiB = ResidentKiB(pid);

    // This client logs in first, so it is the first of the list: serial input goes to it,
    // and the connections held later at the prompt do not make it a third client.
    Fd client(server.Login(NowNs() + 5 * kSecond));
    MeasureRelayFigures(client.Get(), pty, kServerSerialPause, kServerToClientBytes, "ha-server",
                        random, f.toClient, f.toSerialRate, f.toClientRate);

    Say("ha-server: command round trip, idle");
    CommandRoundTrip(client.Get(), "com?", "Current Port1\n\r", kWarmUpLines);
    f.roundTripIdle = CommandRoundTrip(client.Get(), "com?", "Current Port1\n\r", kRoundTrips);

    const int64_t serverLimit = OpenFileLimit(pid);
    const int64_t ownLimit = OwnOpenFileLimit();
    if (serverLimit >= 0 && serverLimit < kHeld + kDescriptorMargin) {
        f.heldSkipped = "ha-server may open only " + std::to_string(serverLimit) + " files";
    } else if (ownLimit >= 0 && ownLimit < kHeld + kDescriptorMargin) {
        f.heldSkipped = "ha-bench may open only " + std::to_string(ownLimit) + " files";
    } else {
        Say("ha-server: 1,000 connections at the password prompt");
        f.oneClientKiB = ResidentKiB(pid);
        const size_t gone = server.CountLog("Client disconnected");
        // The server cuts a silent prompt after 30 s: what needs them held fits well inside.
        std::vector<int> held = HoldAtPrompt(server.Port(), server.Greeting(), kHeld,
                                             NowNs() + 20 * kSecond);
        SleepNs(200 * kMs);
        f.heldKiB = ResidentKiB(pid);
        Say("ha-server: command round trip, 1,000 held");
        try {
            f.roundTripHeld = CommandRoundTrip(client.Get(), "com?", "Current Port1\n\r", kRoundTrips);
        } catch (...) {
            CloseAll(held);
            throw;
        }
        CloseAll(held);
        server.WaitForLog("Client disconnected", gone + kHeld, NowNs() + 10 * kSecond);
        // Sessions are released after their log line; a server may also hand freed memory
        // back only once a burst of releases is over.
        SleepNs(kSettleAfterRelease);
        f.afterKiB = ResidentKiB(pid);
    }

    f.roundTripStalled = RoundTripWhileStalled(server, client.Get(), pty);

    // The cycles log in as the only client, so each is admitted.
    const size_t gone = server.CountLog("Client disconnected");
    client.Close();
    server.WaitForLog("Client disconnected", gone + 1, NowNs() + 5 * kSecond);
    Say("ha-server: login cycles");
    const CpuTime before = CpuTimeOf(pid);
    f.logins = LoginCycles(server.Port(), server.Greeting(), ServerTarget::kPassword, kMaxCycles,
                           kCycleTime);
    f.cpuPerLoginUs = CpuPerCycleUs(before, CpuTimeOf(pid), f.logins);

    Say("ha-server: stopping");
    f.exitStatus = server.Stop();
    return f;
}

// The minute of wrong guesses from 127.0.0.2. It needs a server that lives the whole
// minute and takes no other load, so it gets one of its own, in a folder of its own with a
// pty of its own as COM1, and runs beside the other figures. That server and the guessing
// loop run at idle priority: the figures taken meanwhile lose next to nothing to them, and
// the count does not depend on how fast the loop goes, since the hold-offs are counted in
// time.
class GuessingBeside
{
public:
    GuessingBeside(const std::string &program, const TempDirectory &directory)
        : m_pty(OpenRawPty())
        , m_folder(directory.File("guessing"))
        , m_result(directory.File("guesses.txt"))
        , m_server(program, m_folder, m_pty.slavePath)
    {
    }
    ~GuessingBeside()
    {
        m_guesser.Stop(kSecond);
        m_server.Stop();
        ::close(m_pty.master);
        ::close(m_pty.slave);
    }
    GuessingBeside(const GuessingBeside &) = delete;
    GuessingBeside &operator=(const GuessingBeside &) = delete;

    void Start()
    {
        std::error_code error;
        std::filesystem::create_directory(m_folder, error);
        if (error)
            throw BenchError("cannot create " + m_folder + ": " + error.message());
        m_server.RunAtIdlePriority();
        m_server.Start(NowNs() + 10 * kSecond);
        const uint16_t port = m_server.Port();
        const std::string greeting = m_server.Greeting();
        const std::string result = m_result;
        m_guesser.RunAtIdlePriority();
        m_end = NowNs() + kGuessWindow;
        m_guesser.Fork([port, greeting, result] {
            CloseInheritedDescriptors();
            WriteFile(result, ToText(WrongGuesses(port, kGuessSource, greeting, kWrongPassword,
                                                  kGuessWindow, kMaxGuesses)));
        });
    }

    // Waits for the end of the minute and stops that server.
    GuessFigures Finish()
    {
        GuessFigures g;
        while (m_guesser.Running() && NowNs() < m_end + 10 * kSecond)
            SleepNs(20 * kMs);
        const int status = m_guesser.Stop(kSecond);
        if (!FromText(ReadFile(m_result), g.counts))
            g.skipped = "wrong guesses left out: the guessing loop gave no counts (wait status "
                + std::to_string(status) + ")";
        g.holdOffs = m_server.CountLog("Holding off");
        m_server.Stop();
        return g;
    }

private:
    RawPty m_pty;
    std::string m_folder;
    std::string m_result;
    ServerTarget m_server;
    ChildProcess m_guesser;
    int64_t m_end = 0;
};

void MeasureRelay(RelayFigures &f, uint16_t port, pid_t pid, const RawPty &pty,
                  std::mt19937_64 &random)
{
    const std::string name = f.name;
    SleepNs(100 * kMs);
    f.residentKiB = ResidentKiB(pid);
    {
        Fd client(ConnectLoopback(port, NowNs() + 2 * kSecond));
        MeasureRelayFigures(client.Get(), pty, kRelaySerialPause, kRelayToClientBytes, name, random,
                            f.toClient, f.toSerialRate, f.toClientRate);
    }
    Say(name + ": connect-close cycles");
    const CpuTime before = CpuTimeOf(pid);
    f.cycles = ConnectCloseCycles(port, kMaxCycles, kCycleTime);
    f.cpuPerCycleUs = CpuPerCycleUs(before, CpuTimeOf(pid), f.cycles);
}

// A flood of connects from one address while 200 others each hold the prompt: what a
// logged-in operator still gets, and what the server holds on to meanwhile. Only 64 of the
// 200 get their prompt (PROMPT_TOTAL); with those places taken, every connect of the flood
// is turned away at once. The round trips are spread over the flood, not taken back to
// back, so that they meet it at every phase of the server's work on it. It comes last of
// all, with a server of its own: the kernel goes on tearing down its hundreds of thousands
// of connections for a while after it, and the figure taken next paid for that.
FloodFigures MeasureFlood(const std::string &program, const TempDirectory &directory,
                          const RawPty &pty)
{
    static const std::string kReply = "Current Port1\n\r";
    FloodFigures f;
    FlushPty(pty);
    ServerTarget server(program, directory, pty.slavePath);
    Say("flood: starting " + program);
    server.Start(NowNs() + 10 * kSecond);
    Fd client(server.Login(NowNs() + 5 * kSecond));
    CommandRoundTrip(client.Get(), "com?", kReply, kWarmUpLines);

    Say("flood: " + std::to_string(kPromptHolders) + " addresses at the password prompt");
    std::vector<std::string> sources;
    for (int i = 1; i <= kPromptHolders; ++i)
        sources.push_back(PromptHolderSource(i));
    PromptHolders holders = HoldFromAddresses(server.Port(), server.Greeting(), sources,
                                              NowNs() + 20 * kSecond);
    f.holdersAtPrompt = int(holders.held.size());
    f.holdersRefused = holders.refused;
    f.holdersOther = holders.other;

    Say("flood: command round trip while " + std::string(kFloodSource) + " connects");
    const std::string result = directory.File("flood.txt");
    const uint16_t port = server.Port();
    ChildProcess flood;
    try {
        const int64_t end = NowNs() + kFloodWindow;
        flood.Fork([port, result] {
            CloseInheritedDescriptors();
            WriteFile(result, ToText(ConnectFlood(port, kFloodSource, kFloodWindow, kMaxFloodConnects)));
        });
        SleepNs(kFloodRampUp);
        try {
            while (NowNs() < end && f.roundTrip.size() < size_t(kFloodRoundTrips)) {
                f.roundTrip.push_back(CommandRoundTrip(client.Get(), "com?", kReply, 1).front());
                SleepNs(kFloodSamplePause);
            }
        } catch (const BenchError &error) {
            // The figure then shows as missed; the rest of the run is still worth having.
            f.stopped = error.what();
        }
        SleepNs(end - NowNs());
        f.residentKiB = ResidentKiB(server.Pid());

        while (flood.Running() && NowNs() < end + 2 * kSecond)
            SleepNs(10 * kMs);
    } catch (...) {
        CloseAll(holders.held);
        throw;
    }
    const int status = flood.Stop(kSecond);
    if (!FromText(ReadFile(result), f.counts))
        f.skipped = "the flood loop gave no counts (wait status " + std::to_string(status) + ")";
    CloseAll(holders.held);
    client.Close();
    f.exitStatus = server.Stop();
    return f;
}

void MeasureFloor(const RawPty &pty, std::mt19937_64 &random, RelayFigures &f)
{
    FlushPty(pty);
    FloorRelayTarget relay(pty.slavePath);
    Say("floor: starting the bare relay");
    relay.Start();
    MeasureRelay(f, relay.Port(), relay.Pid(), pty, random);
    relay.Stop();
}

void MeasureSer2net(const std::string &program, const TempDirectory &directory, const RawPty &pty,
                    std::mt19937_64 &random, RelayFigures &f)
{
    if (!f.skipped.empty())
        return;
    FlushPty(pty);
    Ser2netTarget ser2net(program, directory, pty.slavePath);
    try {
        Say("ser2net: starting " + program);
        ser2net.Start(NowNs() + 5 * kSecond);
        MeasureRelay(f, ser2net.Port(), ser2net.Pid(), pty, random);
    } catch (const BenchError &error) {
        f.skipped = std::string("ser2net left out: ") + error.what();
    }
    ser2net.Stop();
}

// Client-to-serial latency is the figure the goals compare between targets, so it is taken
// in rounds that visit each target in turn, each started afresh on the same pty: whatever
// else the machine does during the run weighs on all of them alike. The fourth is the
// server again, with its web console on and one signed-in page open.
void MeasureClientToSerial(const Options &options, const TempDirectory &directory,
                           const RawPty &pty, ServerFigures &server, RelayFigures &floor,
                           RelayFigures &ser2net, WebFigures &web)
{
    constexpr int kTargets = 4;
    for (int round = 0; round < kLatencyRounds; ++round) {
        Say("client-to-serial latency, round " + std::to_string(round + 1) + " of "
            + std::to_string(kLatencyRounds));
        for (int turn = 0; turn < kTargets; ++turn) {
            FlushPty(pty);
            switch ((round + turn) % kTargets) {
            case 0: {
                ServerTarget target(options.serverProgram, directory, pty.slavePath);
                target.Start(NowNs() + 10 * kSecond);
                {
                    Fd client(target.Login(NowNs() + 5 * kSecond));
                    SampleClientToSerial(client.Get(), target.Pid(), pty, LineForward::LfCr,
                                         server.toSerial, server.cpuOnLinesSeconds);
                }
                target.Stop();
                break;
            }
            case 1: {
                FloorRelayTarget target(pty.slavePath);
                target.Start();
                {
                    Fd client(ConnectLoopback(target.Port(), NowNs() + 2 * kSecond));
                    SampleClientToSerial(client.Get(), target.Pid(), pty, LineForward::Unchanged,
                                         floor.toSerial, floor.cpuOnLinesSeconds);
                }
                target.Stop();
                break;
            }
            case 2: {
                if (!ser2net.skipped.empty())
                    break;
                Ser2netTarget target(options.ser2netProgram, directory, pty.slavePath);
                try {
                    target.Start(NowNs() + 5 * kSecond);
                    if (round == 0)
                        ser2net.name = target.Version();
                    Fd client(ConnectLoopback(target.Port(), NowNs() + 2 * kSecond));
                    SampleClientToSerial(client.Get(), target.Pid(), pty, LineForward::Unchanged,
                                         ser2net.toSerial, ser2net.cpuOnLinesSeconds);
                } catch (const BenchError &error) {
                    ser2net.skipped = std::string("ser2net left out: ") + error.what();
                }
                target.Stop();
                break;
            }
            case 3: {
                if (!web.skipped.empty())
                    break;
                ServerTarget target(options.serverProgram, directory, pty.slavePath);
                const uint16_t webPort = EnableWebConsole(target);
                try {
                    target.Start(NowNs() + 10 * kSecond);
                    const OpenPage page(webPort, NowNs() + 5 * kSecond);
                    Fd client(target.Login(NowNs() + 5 * kSecond));
                    SampleClientToSerial(client.Get(), target.Pid(), pty, LineForward::LfCr,
                                         web.toSerial, web.cpuOnLinesSeconds);
                } catch (const BenchError &error) {
                    web.skipped = std::string("web console rows left out: ") + error.what();
                }
                target.Stop();
                break;
            }
            }
        }
    }
}

double MB(int64_t kib)
{
    return double(kib) * 1024.0 / 1e6;
}

ReportRow Distribution(const std::string &figure, const std::string &target, const std::string &unit,
                       const std::vector<double> &samples)
{
    ReportRow row;
    row.figure = figure;
    row.target = target;
    row.unit = unit;
    row.summary = Summarize(samples);
    return row;
}

ReportRow Single(const std::string &figure, const std::string &target, const std::string &unit,
                 double value)
{
    ReportRow row;
    row.figure = figure;
    row.target = target;
    row.unit = unit;
    row.value = value;
    return row;
}

ReportRow WithGoal(ReportRow row, const std::string &goal, bool met)
{
    row.goal = goal;
    row.met = met;
    return row;
}

// The relay figures with a page open are held to "no worse" than the server's own, within
// what a shared machine moves a figure from one set of samples to the next.
ReportRow LatencyBesideServer(ReportRow row, const std::vector<double> &alone, double margin,
                              const std::string &marginText)
{
    const Summary server = Summarize(alone);
    const auto within = [margin](double withPage, double base) {
        return withPage <= std::max(base * kNoWorseFactor, base + margin);
    };
    const bool met = within(row.summary->p50, server.p50) && within(row.summary->p99, server.p99);
    return WithGoal(row, "p50,p99 <= 1.2x ha-server or +" + marginText, met);
}

ReportRow RateBesideServer(ReportRow row, const std::vector<double> &alone)
{
    const bool met = row.summary->p50 >= Summarize(alone).p50 / kNoWorseFactor;
    return WithGoal(row, "p50 >= ha-server / 1.2", met);
}

void AddWebRows(const WebFigures &web, const std::function<void(ReportRow)> &add)
{
    size_t raw = 0, gzip = 0;
    for (const WebFile &file : web.files) {
        raw += file.raw;
        gzip += file.gzip;
    }
    add(Single("web page: first load, 4 files", "ha-server", "KB", double(raw) / 1000));
    add(WithGoal(Single("web page: first load, gzip -6", "ha-server", "KB", double(gzip) / 1000),
                 "<= 100 KB", double(gzip) / 1000 <= kFirstLoadKB));
    add(Distribution("web page: first load, time", "ha-server", "ms", web.loadMs));
    add(WithGoal(Distribution("web page: client line to log frame", "ha-server", "us", web.logUs),
                 "p99 <= 100 ms", Summarize(web.logUs).p99 <= kPageLatencyMs * 1000));
    add(WithGoal(Distribution("web page: controller bytes to rx", "ha-server", "ms", web.rxMs),
                 "p99 <= 100 ms", Summarize(web.rxMs).p99 <= kPageLatencyMs));
    add(Distribution("web page: rx after the client's", "ha-server", "ms", web.rxBehindClientMs));
    add(Single("resident memory, web on, idle", "ha-server", "MB", MB(web.idleKiB)));
    add(Single("resident memory, 10 pages open", "ha-server", "MB", MB(web.pagesKiB)));
    const double rise = MB(web.pagesKiB - web.idleKiB);
    add(WithGoal(Single("resident memory, rise for 10 pages", "ha-server", "MB", rise), "<= 2 MB",
                 rise <= kTenPagesMB));
}

std::string WebNote(const WebFigures &web)
{
    std::string files;
    for (const WebFile &file : web.files)
        files += (files.empty() ? "" : ", ") + file.path + " " + std::to_string(file.raw) + " B (gzip "
               + std::to_string(file.gzip) + ")";
    return "Web console on 127.0.0.1. First load: " + files + ", fetched one after the other, each on "
         + "a connection of its own, " + std::to_string(web.loadMs.size()) + " times; the answers' heads add "
         + std::to_string(web.headBytes) + " B; the server sent them "
         + (web.compressedByServer ? "compressed (the sizes are as sent)" : "uncompressed") + ". "
         + "10 pages: 10 sign-ins, each page read on a thread of the tool, a client's 200 lines logged "
           "5 ms apart; the memory read once every page had them. Rows \"with page\": the server with one "
           "signed-in page open and read throughout; client-to-serial latency in the same rounds as the "
           "others, the rest from the web console's own server, later in the run; no worse means a latency's p50 and p99 at most 20 % over ha-server's (or the margin "
           "given, where that is more), a rate's p50 at most 20 % under it.";
}

Report BuildReport(const ServerFigures &s, const RelayFigures &floor, const RelayFigures &ser2net,
                   const FloodFigures &flood, const GuessFigures &guesses, const MqttFigures &mqtt,
                   const WebFigures &web, const std::string &serverProgram,
                   const std::string &loadBefore)
{
    Report report;
    utsname system{};
    ::uname(&system);
    char date[64] = {};
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
    const std::string version = FirstLineOf(serverProgram + " --version");
    report.header.push_back("ha-bench: " + (version.empty() ? std::string("ha-serverd") : version)
                            + ", beside a bare relay (floor)"
                            + (ser2net.skipped.empty() ? " and " + ser2net.name : std::string())
                            + ", one pty as the serial line"
                            + (mqtt.skipped.empty() ? ", " + mqtt.broker + " as the MQTT broker"
                                                    : std::string()));
    report.header.push_back(std::string("machine: ") + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN))
                            + " CPUs, " + system.sysname + " " + system.release + ", " + date
                            + "; load average " + loadBefore + " before, " + LoadAverage()
                            + " after; run took " + FormatFigure(double(NowNs() - g_start) / 1e9)
                            + " s");

    const bool withSer2net = ser2net.skipped.empty();
    const std::vector<const RelayFigures *> relays = withSer2net
        ? std::vector<const RelayFigures *>{&floor, &ser2net}
        : std::vector<const RelayFigures *>{&floor};
    auto add = [&report](ReportRow row) { report.rows.push_back(std::move(row)); };
    const bool withWeb = web.skipped.empty();

    // 1. client to serial
    {
        const Summary server = Summarize(s.toSerial);
        const Summary bare = Summarize(floor.toSerial);
        bool met = server.p50 <= kFloorFactor * bare.p50;
        std::string goal = "p50 <= 1.3x floor";
        if (withSer2net) {
            met = met && server.p99 <= Summarize(ser2net.toSerial).p99;
            goal += ", p99 <= ser2net";
        }
        add(WithGoal(Distribution("client-to-serial latency", "ha-server", "us", s.toSerial), goal, met));
        if (withWeb)
            add(LatencyBesideServer(Distribution("client-to-serial latency", "with page", "us", web.toSerial),
                                    s.toSerial, 20, "20us"));
        for (const RelayFigures *relay : relays)
            add(Distribution("client-to-serial latency", relay == &floor ? "floor" : "ser2net", "us",
                             relay->toSerial));
    }
    {
        const auto perLine = [](double seconds, const std::vector<double> &samples) {
            return samples.empty() ? 0.0 : seconds * 1e6 / double(samples.size());
        };
        add(Single("target's CPU per line", "ha-server", "us",
                   perLine(s.cpuOnLinesSeconds, s.toSerial)));
        if (withWeb)
            add(Single("target's CPU per line", "with page", "us",
                       perLine(web.cpuOnLinesSeconds, web.toSerial)));
        for (const RelayFigures *relay : relays)
            add(Single("target's CPU per line", relay == &floor ? "floor" : "ser2net", "us",
                       perLine(relay->cpuOnLinesSeconds, relay->toSerial)));
    }
    // 2. serial to client
    {
        const Summary server = Summarize(s.toClient);
        add(WithGoal(Distribution("serial-to-client latency", "ha-server", "ms", s.toClient),
                     "max <= 51 ms", server.max <= kSerialMaxMs));
        if (withWeb)
            add(LatencyBesideServer(Distribution("serial-to-client latency", "with page", "ms", web.toClient),
                                    s.toClient, 1, "1ms"));
        for (const RelayFigures *relay : relays)
            add(Distribution("serial-to-client latency", relay == &floor ? "floor" : "ser2net", "ms",
                             relay->toClient));
    }
    // 3. command round trip
    add(WithGoal(Distribution("command round trip \"com?\", idle", "ha-server", "us", s.roundTripIdle),
                 "p99 <= 200 us", Summarize(s.roundTripIdle).p99 <= kRoundTripIdleUs));
    if (s.heldSkipped.empty())
        add(WithGoal(Distribution("command round trip, 1,000 held", "ha-server", "us", s.roundTripHeld),
                     "p99 <= 1 ms", Summarize(s.roundTripHeld).p99 <= kRoundTripHeldUs));
    add(WithGoal(Distribution("command round trip, 1,000 lines for a stalled controller", "ha-server", "us",
                              s.roundTripStalled),
                 "p99 <= 2 ms", !s.roundTripStalled.empty()
                                    && Summarize(s.roundTripStalled).p99 <= kRoundTripStalledUs));
    // A round trip the flood cut short counts as missed, whatever the samples before it say.
    add(WithGoal(Distribution("command round trip, under a flood", "ha-server", "us", flood.roundTrip),
                 "p99 <= 2 ms", flood.stopped.empty() && !flood.roundTrip.empty()
                                    && Summarize(flood.roundTrip).p99 <= kRoundTripFloodUs));
    // 4. cycles
    add(Distribution("login cycle (connect ... close)", "ha-server", "us", s.logins.cycleUs));
    add(WithGoal(Single("login cycles per second", "ha-server", "/s", s.logins.perSecond),
                 ">= 5000/s", s.logins.perSecond >= kLoginsPerSecond));
    for (const RelayFigures *relay : relays)
        add(Single("connect+close cycles per second", relay == &floor ? "floor" : "ser2net", "/s",
                   relay->cycles.perSecond));
    add(Single("target's CPU per cycle", "ha-server", "us", s.cpuPerLoginUs));
    for (const RelayFigures *relay : relays)
        add(Single("target's CPU per cycle", relay == &floor ? "floor" : "ser2net", "us",
                   relay->cpuPerCycleUs));
    // 5. throughput
    add(Distribution("throughput client-to-serial", "ha-server", "KB/s", s.toSerialRate));
    if (withWeb)
        add(RateBesideServer(Distribution("throughput client-to-serial", "with page", "KB/s", web.toSerialRate),
                             s.toSerialRate));
    for (const RelayFigures *relay : relays)
        add(Distribution("throughput client-to-serial", relay == &floor ? "floor" : "ser2net", "KB/s",
                         relay->toSerialRate));
    add(WithGoal(Distribution("throughput serial-to-client", "ha-server", "KB/s", s.toClientRate),
                 "p50 >= 40 KB/s", Summarize(s.toClientRate).p50 >= kToClientKBps));
    if (withWeb)
        add(RateBesideServer(Distribution("throughput serial-to-client", "with page", "KB/s", web.toClientRate),
                             s.toClientRate));
    for (const RelayFigures *relay : relays)
        add(Distribution("throughput serial-to-client", relay == &floor ? "floor" : "ser2net", "KB/s",
                         relay->toClientRate));
    // 6. memory and idle CPU
    add(WithGoal(Single("resident memory, idle", "ha-server", "MB", MB(s.idleKiB)), "<= 12 MB",
                 MB(s.idleKiB) <= kIdleMB));
    for (const RelayFigures *relay : relays)
        add(Single("resident memory, idle", relay == &floor ? "floor" : "ser2net", "MB",
                   MB(relay->residentKiB)));
    if (s.heldSkipped.empty()) {
        const double perHeldKB = double(s.heldKiB - s.oneClientKiB) * 1.024 / kHeld;
        add(Single("resident memory, 1 client in", "ha-server", "MB", MB(s.oneClientKiB)));
        add(Single("resident memory, +1,000 at prompt", "ha-server", "MB", MB(s.heldKiB)));
        add(WithGoal(Single("resident memory per held conn.", "ha-server", "KB", perHeldKB),
                     "<= 4 KB", perHeldKB <= kPerHeldKB));
        // What stays is allocator fragmentation and containers at their high-water size:
        // bounded, but never quite nothing.
        const double rise = double(s.heldKiB - s.oneClientKiB);
        const double kept = double(s.afterKiB - s.oneClientKiB);
        add(WithGoal(Single("resident memory, the 1,000 gone", "ha-server", "MB", MB(s.afterKiB)),
                     "half the rise given back", kept <= (1.0 - kGivenBackShare) * rise));
    }
    add(WithGoal(Single("resident memory, end of the flood", "ha-server", "MB", MB(flood.residentKiB)),
                 "<= 24 MB", MB(flood.residentKiB) <= kFloodMB));
    const double statPercent = 100.0 * s.idleCpu.statSeconds / s.idleSeconds;
    const double runPercent = 100.0 * s.idleCpu.runSeconds / s.idleSeconds;
    add(WithGoal(Single("idle CPU, port open (utime+stime)", "ha-server", "%", statPercent),
                 "<= 0.1 % of a core", statPercent <= kIdleCpuPercent));
    add(WithGoal(Single("idle CPU, port open (run time)", "ha-server", "%", runPercent),
                 "<= 0.1 % of a core", runPercent <= kIdleCpuPercent));
    // 7. guessing
    if (guesses.skipped.empty()) {
        ReportRow answered = Single("wrong guesses answered, 1st minute", "ha-server", "/min",
                                    guesses.counts.answered);
        answered.count = true;
        add(WithGoal(answered, "<= 8 from one address", guesses.counts.answered <= kGuessesAnswered));
    }
    // 8. the controller on MQTT
    if (mqtt.skipped.empty()) {
        const auto whole = [](const MqttBurst &b) { return b.arrived == b.sent && b.altered == 0; };
        add(WithGoal(Distribution("MQTT tx-to-serial latency", "ha-server", "us", mqtt.txLatencyUs),
                     "p99 <= 2 ms", Summarize(mqtt.txLatencyUs).p99 <= kMqttTxP99Us));
        add(WithGoal(Distribution("serial-to-MQTT rx latency", "ha-server", "ms", mqtt.rxLatencyMs),
                     "max <= 52 ms", Summarize(mqtt.rxLatencyMs).max <= kMqttRxMaxMs));
        add(WithGoal(Single("MQTT tx lines/s", "ha-server", "/s", mqtt.tx.perSecond),
                     "all " + std::to_string(mqtt.tx.sent) + " arrive, as sent", whole(mqtt.tx)));
        add(WithGoal(Single("MQTT rx lines/s", "ha-server", "/s", mqtt.rx.perSecond),
                     ">= 4400/s, all arrive, as sent",
                     whole(mqtt.rx) && mqtt.rx.perSecond >= kMqttRxLinesPerSecond));
    }

    // 9. the web console
    if (withWeb)
        AddWebRows(web, add);

    report.notes.push_back("Single figures stand in the p50 column. KB = 1,000 bytes, MB = 1,000,000 bytes. "
                           "Idle CPU over " + FormatFigure(s.idleSeconds) + " s: utime+stime has "
                           "10 ms steps; run time is the scheduler's, in ns.");
    if (!s.heldSkipped.empty())
        report.notes.push_back("1,000 held connections left out: " + s.heldSkipped);
    report.notes.push_back(
        "Flood: " + std::string(kFloodSource) + " opened "
        + (flood.skipped.empty()
               ? std::to_string(flood.counts.connected) + " connections in "
                     + FormatFigure(kFloodWindow / 1e9) + " s (" + std::to_string(flood.counts.failed)
                     + " connects failed)"
               : flood.skipped)
        + "; of " + std::to_string(kPromptHolders) + " addresses holding the prompt, "
        + std::to_string(flood.holdersAtPrompt) + " had it, " + std::to_string(flood.holdersRefused)
        + " were closed at once"
        + (flood.holdersOther ? ", " + std::to_string(flood.holdersOther) + " neither" : "") + ".");
    if (!flood.stopped.empty())
        report.notes.push_back("command round trip under the flood stopped: " + flood.stopped);
    if (guesses.skipped.empty())
        report.notes.push_back(
            "Wrong guesses: " + std::string(kGuessSource) + " for "
            + FormatFigure(kGuessWindow / 1e9) + " s, against a second server at idle priority, "
            "beside the other figures: " + std::to_string(guesses.counts.attempts) + " connections, "
            + std::to_string(guesses.counts.answered) + " answered, "
            + std::to_string(guesses.counts.refused) + " closed at once, "
            + std::to_string(guesses.counts.other) + " other; " + std::to_string(guesses.holdOffs)
            + " hold-offs logged.");
    else
        report.notes.push_back(guesses.skipped);
    if (s.logins.refused)
        report.notes.push_back("login cycles refused as busy: " + std::to_string(s.logins.refused));
    for (const RelayFigures *relay : relays)
        if (relay->cycles.refused)
            report.notes.push_back(relay->name + ": connections turned away: "
                                   + std::to_string(relay->cycles.refused));
    if (!withSer2net)
        report.notes.push_back(ser2net.skipped);
    if (mqtt.skipped.empty()) {
        const auto burst = [](const char *way, const MqttBurst &b) {
            return std::string(way) + " " + std::to_string(b.arrived)
                + (b.arrived == b.sent ? std::string(" lines") : " of " + std::to_string(b.sent) + " lines")
                + " in " + FormatFigure(b.seconds) + " s"
                + (b.altered ? " (" + std::to_string(b.altered) + " more not as sent)" : std::string());
        };
        report.notes.push_back("MQTT: QoS 0 both ways; serial-to-MQTT latency waits on the server's 50 ms "
                               "serial poll, as serial-to-client latency does. Bursts: "
                               + burst("tx", mqtt.tx) + ", " + burst("rx", mqtt.rx) + ".");
    } else {
        report.notes.push_back(mqtt.skipped);
    }
    report.notes.push_back(withWeb ? WebNote(web) : web.skipped);
    if (!(WIFEXITED(s.exitStatus) && WEXITSTATUS(s.exitStatus) == 0))
        report.notes.push_back("ha-server did not exit 0 on SIGTERM (wait status "
                               + std::to_string(s.exitStatus) + ")");
    if (!(WIFEXITED(flood.exitStatus) && WEXITSTATUS(flood.exitStatus) == 0))
        report.notes.push_back("ha-server did not exit 0 on SIGTERM after the flood (wait status "
                               + std::to_string(flood.exitStatus) + ")");
    if (withWeb && !(WIFEXITED(web.exitStatus) && WEXITSTATUS(web.exitStatus) == 0))
        report.notes.push_back("ha-server did not exit 0 on SIGTERM after the web figures (wait status "
                               + std::to_string(web.exitStatus) + ")");
    if (mqtt.skipped.empty() && !(WIFEXITED(mqtt.exitStatus) && WEXITSTATUS(mqtt.exitStatus) == 0))
        report.notes.push_back("ha-server did not exit 0 on SIGTERM after the MQTT figures (wait status "
                               + std::to_string(mqtt.exitStatus) + ")");
    return report;
}

bool ParseOptions(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--json") {
            options.json = true;
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--no-ser2net") {
            options.ser2net = false;
        } else if (arg == "--no-mqtt") {
            options.mqtt = false;
        } else if (arg == "--no-web") {
            options.web = false;
        } else if (arg == "--server" && hasValue) {
            options.serverProgram = argv[++i];
        } else if (arg == "--ser2net" && hasValue) {
            options.ser2netProgram = argv[++i];
        } else if (arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else {
            std::fprintf(stderr, "ha-bench: unknown argument '%s'\n%s", arg.c_str(), kUsage);
            return false;
        }
    }
    if (options.serverProgram.empty() || ::access(options.serverProgram.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "ha-bench: no ha-server program at '%s' (give --server PATH)\n",
                     options.serverProgram.c_str());
        return false;
    }
    if (options.ser2net && options.ser2netProgram.empty())
        options.ser2netProgram = FindProgram("ser2net");
    if (options.mqtt)
        options.mosquittoProgram = FindProgram("mosquitto");
    return true;
}

int Run(const Options &options)
{
    TempDirectory directory;
    if (options.keep) {
        directory.Keep();
        Say("files kept in " + directory.Path());
    }
    const std::string loadBefore = LoadAverage();
    const RawPty pty = OpenRawPty();
    // A fixed seed: the pauses are the same from run to run, their phase against the
    // server's poll is what varies.
    std::mt19937_64 random(20240611);

    GuessingBeside guessing(options.serverProgram, directory);
    Say(std::string("guessing: a minute of wrong passwords from ") + kGuessSource
        + ", beside the rest");
    guessing.Start();

    ServerFigures server = MeasureServer(options.serverProgram, directory, pty, random);
    RelayFigures floor;
    floor.name = "floor";
    RelayFigures ser2net;
    ser2net.name = "ser2net";
    if (!options.ser2net)
        ser2net.skipped = "ser2net left out (--no-ser2net)";
    else if (options.ser2netProgram.empty())
        ser2net.skipped = "ser2net is not installed (apt-get install ser2net adds it to the run)";
    WebFigures web;
    if (!options.web)
        web.skipped = "web console rows left out (--no-web)";
    MeasureClientToSerial(options, directory, pty, server, floor, ser2net, web);
    MeasureFloor(pty, random, floor);
    MeasureSer2net(options.ser2netProgram, directory, pty, random, ser2net);
    MqttFigures mqtt;
    if (!options.mqtt)
        mqtt.skipped = "MQTT rows left out (--no-mqtt)";
    else if (options.mosquittoProgram.empty())
        mqtt.skipped = "MQTT rows left out: mosquitto is not installed (apt-get install mosquitto "
                       "adds them to the run)";
    else
        mqtt = MeasureMqtt(options.serverProgram, options.mosquittoProgram, directory, pty, random, Say);
    if (web.skipped.empty()) {
        const auto relay = [&](int client) {
            MeasureRelayFigures(client, pty, kServerSerialPause, kServerToClientBytes, "web console", random,
                                web.toClient, web.toSerialRate, web.toClientRate);
        };
        MeasureWeb(options.serverProgram, directory, pty, random, Say, relay, web);
    }
    Say("guessing: waiting for the end of its minute");
    const GuessFigures guesses = guessing.Finish();
    // On its own: the flood and the guessing each take a core's worth of connects, and the
    // round trip under the flood is what this figure is about.
    const FloodFigures flood = MeasureFlood(options.serverProgram, directory, pty);

    const Report report = BuildReport(server, floor, ser2net, flood, guesses, mqtt, web,
                                      options.serverProgram, loadBefore);
    if (options.json)
        PrintJson(stdout, report);
    else
        PrintTable(stdout, report);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;
    InstallInterruptCleanup();
    RaiseOpenFileLimit();
    try {
        return Run(options);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "ha-bench: %s\n", error.what());
        return 1;
    }
}
