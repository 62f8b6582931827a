/*
 * Starts, stops and watches the programs the benchmark measures. Each target picks a free loopback
 * port and writes its configuration into the temporary folder, under names numbered by one
 * process-wide counter. It then runs the program with its output going to numbered files and waits
 * until it is ready. The server counts as ready when given lines appear in its log. Ser2net and
 * mosquitto are ready when their port accepts a connection. The floor relay needs no wait, because
 * its listening socket exists before the fork. ServerTarget keeps a log offset, an unfinished last
 * line and the lines read so far, so each CountLog reads only what was appended since the previous
 * call. AddSettings and RunAtIdlePriority must come before Start.
 */
#include "targets.h"

#include "floor_relay.h"
#include "io_wait.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

namespace {

// The stored form of a password in Config.INI: every byte shifted by 128.
std::string StoredPassword(const std::string &clear)
{
    std::string stored = clear;
    for (char &c : stored)
        c = char((static_cast<unsigned char>(c) + 128) % 256);
    return stored;
}

void CopyProgram(const std::string &from, const std::string &to)
{
    std::error_code error;
    // Overwriting lets a later server started in the same folder replace the copy left by an
    // earlier one.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (error)
        throw BenchError("cannot copy " + from + ": " + error.message());
    // Gives the owner read, write and execute on the copy, so Exec can run it whatever bits the
    // copy ended up with.
    std::filesystem::permissions(to, std::filesystem::perms::owner_all, error);
}

// Each program started gets files of its own, "server-3.log" and the like: a log read from
// its start must not hold an earlier instance's lines.
int NextInstance()
{
    // Shared by every target in the process. The first call returns 1.
    static int started = 0;
    return ++started;
}

std::string Numbered(const std::string &directory, const char *stem, int instance,
                     const char *extension)
{
    // For example, ("/tmp/x", "server", 3, ".log") gives "/tmp/x/server-3.log".
    return directory + "/" + stem + "-" + std::to_string(instance) + extension;
}

std::string Tail(const std::string &path)
{
    const std::string all = ReadFile(path);
    // Keeps the last 600 bytes behind "...", so an error message stays short whatever the program
    // printed. Shorter files are returned whole.
    return all.size() > 600 ? "..." + all.substr(all.size() - 600) : all;
}

// For programs that report nothing when they are ready: their port taking a connection is
// the sign. `name` and the two output files say what went wrong when it does not.
void WaitUntilListening(ChildProcess &process, uint16_t port, int64_t deadline,
                        const std::string &name, const std::string &out, const std::string &err)
{
    for (;;) {
        // Checked first, so a program that died is reported as such instead of after the whole
        // deadline.
        if (!process.Running())
            throw BenchError(name + " exited at start: " + Tail(err) + Tail(out));
        try {
            // Each attempt is allowed 200 ms on its own clock, so the last attempt can end up to
            // 200 ms past `deadline`. A refused or late connect throws BenchError, which the catch
            // below turns into a retry.
            const int fd = ConnectLoopback(port, NowNs() + 200 * kMs);
            ::close(fd);
            return;
        } catch (const BenchError &) {
            if (NowNs() >= deadline)
                throw BenchError(name + " did not take connections: " + Tail(err) + Tail(out));
            SleepNs(20 * kMs);
        }
    }
}

std::string CurrentUserName()
{
    const passwd *user = ::getpwuid(::geteuid());
    if (!user || !user->pw_name)
        throw BenchError("no user name for uid " + std::to_string(::geteuid()));
    return user->pw_name;
}

} // namespace

ServerTarget::ServerTarget(const std::string &program, const TempDirectory &directory,
                           const std::string &devicePath)
    : ServerTarget(program, directory.Path(), devicePath)
{
}

ServerTarget::ServerTarget(const std::string &program, const std::string &folder,
                           const std::string &devicePath)
    : m_program(program)
    , m_directory(folder)
    , m_devicePath(devicePath)
{
    // The number is taken at construction, so LogPath is valid before Start. Each ServerTarget
    // gets fresh log and error files.
    const int instance = NextInstance();
    m_logPath = Numbered(m_directory, "server", instance, ".log");
    m_errPath = Numbered(m_directory, "server", instance, ".err");
}

void ServerTarget::Start(int64_t deadline)
{
    // The server reads Config.INI beside its own file, resolved through links: a copy, not
    // a link, puts it in our folder.
    const std::string copy = m_directory + "/ha-server";
    CopyProgram(m_program, copy);
    // The port is chosen only here, so Port() returns 0 until Start.
    m_port = FreeTcpPort();
    // m_extraSettings is appended after the built-in sections, so AddSettings only has an effect
    // before this line. The COM2 and COM3 paths do not exist.
    WriteFile(m_directory + "/Config.INI",
              "[SERVER]\r\n"
              "WELCOME=" + std::string(kWelcome) + "\r\n"
              "PORT=" + std::to_string(m_port) + "\r\n"
              "PWD=" + StoredPassword(kPassword) + "\r\n"
              "[SERIAL]\r\n"
              "COM1=" + m_devicePath + "\r\n"
              "COM2=/nonexistent/ha-bench/com2\r\n"
              "COM3=/nonexistent/ha-bench/com3\r\n"
              + m_extraSettings);
    // The working directory is the folder and argv[0] is the copy, not the original program.
    m_process.Exec(m_directory, {copy, "--headless"}, m_logPath, m_errPath);
    try {
        // Both waits count every log line since the start, so the second also passes if its line
        // was logged first.
        WaitForLog("Port Open on Com1", 1, deadline);
        WaitForLog("Waiting for client...", 1, deadline);
    } catch (const BenchError &error) {
        // Rethrown with the tails of both output files, so the cause of a failed start is visible
        // in the message.
        throw BenchError(std::string(error.what()) + "\nserver output: " + Tail(m_logPath)
                         + "\nserver errors: " + Tail(m_errPath));
    }
}

int ServerTarget::Stop()
{
    // The server gets five seconds to exit on SIGTERM, longer than kRelayStopGrace gives the
    // relays.
    return m_process.Stop(5 * kSecond);
}

std::string ServerTarget::Greeting() const
{
    return std::string(kWelcome) + "\n\rPassword:";
}

int ServerTarget::Login(int64_t deadline) const
{
    // Every call opens a new connection. The caller owns the returned descriptor and closes it.
    const int fd = ConnectLoopback(m_port, deadline);
    try {
        Expect(fd, Greeting(), deadline, "login greeting");
        WriteAll(fd, std::string(kPassword) + "\r\n", deadline, "login password");
        Expect(fd, "connected!\r\n", deadline, "login banner");
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

void ServerTarget::ReadNewLog()
{
    // The file is reopened on every call. If it does not exist yet, there are simply no new lines.
    std::FILE *file = std::fopen(m_logPath.c_str(), "rb");
    if (!file)
        return;
    // Resumes where the last read ended, so no line is counted twice.
    if (std::fseek(file, long(m_logOffset), SEEK_SET) == 0) {
        char chunk[65536];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            m_logOffset += n;
            m_partial.append(chunk, n);
        }
    }
    std::fclose(file);
    size_t start = 0, end = 0;
    // Only complete lines are taken. With m_partial "ab\ncd", "ab" is stored and "cd" waits for
    // its newline.
    while ((end = m_partial.find('\n', start)) != std::string::npos) {
        // Only the start of a line is ever looked at; a relayed line may be long.
        m_lines.push_back(m_partial.substr(start, std::min<size_t>(end - start, 64)));
        start = end + 1;
    }
    m_partial.erase(0, start);
}

size_t ServerTarget::CountLog(const std::string &prefix)
{
    ReadNewLog();
    size_t count = 0;
    for (const std::string &line : m_lines)
        count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    // The count covers every line since the server started, not only since the previous call, so
    // WaitForLog callers pass running totals.
    return count;
}

void ServerTarget::WaitForLog(const std::string &prefix, size_t count, int64_t deadline)
{
    while (CountLog(prefix) < count) {
        // Checked only after the count falls short, so lines the server logged before exiting
        // still satisfy the wait.
        if (!m_process.Running())
            throw BenchError("ha-server exited while the tool waited for '" + prefix + "'");
        if (NowNs() >= deadline)
            throw BenchError("ha-server: timed out waiting for " + std::to_string(count)
                             + " log lines '" + prefix + "'");
        SleepNs(5 * kMs);
    }
}

FloorRelayTarget::FloorRelayTarget(const std::string &devicePath)
    : m_devicePath(devicePath)
{
}

FloorRelayTarget::~FloorRelayTarget()
{
    // Stops the relay whether or not Stop was called.
    m_process.Stop(kRelayStopGrace);
    // m_listen is still open only if Start threw between ListenLoopback and the close.
    if (m_listen >= 0)
        ::close(m_listen);
}

void FloorRelayTarget::Start()
{
    m_listen = ListenLoopback(&m_port);
    // Copied into locals so that the lambda captures values and the child does not depend on this
    // object.
    const int listen = m_listen;
    const std::string device = m_devicePath;
    m_process.Fork([listen, device] { RunFloorRelay(listen, device); });
    // The relay's copy is the one that accepts; ours only kept the port reserved.
    ::close(m_listen);
    m_listen = -1;
}

Ser2netTarget::Ser2netTarget(const std::string &program, const TempDirectory &directory,
                             const std::string &devicePath)
    : m_program(program)
    , m_directory(directory.Path())
    , m_devicePath(devicePath)
{
}

void Ser2netTarget::Start(int64_t deadline)
{
    m_port = FreeTcpPort();
    const int instance = NextInstance();
    const std::string config = Numbered(m_directory, "ser2net", instance, ".yaml");
    WriteFile(config,
              "%YAML 1.1\n"
              "---\n"
              "connection: &bench\n"
              "    accepter: tcp,127.0.0.1," + std::to_string(m_port) + "\n"
              "    connector: serialdev," + m_devicePath + ",9600n81,local\n");
    const std::string out = Numbered(m_directory, "ser2net", instance, ".out");
    const std::string err = Numbered(m_directory, "ser2net", instance, ".err");
    const std::string pid = Numbered(m_directory, "ser2net", instance, ".pid");
    m_process.Exec(m_directory, {m_program, "-n", "-c", config, "-P", pid}, out, err);
    WaitUntilListening(m_process, m_port, deadline, "ser2net", out, err);
}

std::string Ser2netTarget::Version() const
{
    std::string version = "ser2net";
    // Stderr is merged into the pipe, so the version line is found on either stream.
    const std::string command = m_program + " -v 2>&1";
    if (std::FILE *pipe = ::popen(command.c_str(), "r")) {
        char line[256] = {};
        // Only the first line is read.
        if (std::fgets(line, sizeof line, pipe)) {
            std::string text = line;
            const size_t at = text.find("version ");
            if (at != std::string::npos) {
                // 8 is the length of "version ". A first line ending "version 4.3.11" gives
                // "ser2net 4.3.11".
                text = text.substr(at + 8);
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                    text.pop_back();
                version += " " + text;
            }
        }
        ::pclose(pipe);
    }
    // If popen fails or there is no "version " mark, the result is just "ser2net".
    return version;
}

MosquittoTarget::MosquittoTarget(const std::string &program, const TempDirectory &directory)
    : m_program(program)
    , m_directory(directory.Path())
{
}

void MosquittoTarget::Start(int64_t deadline)
{
    m_port = FreeTcpPort();
    const int instance = NextInstance();
    const std::string config = Numbered(m_directory, "mosquitto", instance, ".conf");
    WriteFile(config,
              "listener " + std::to_string(m_port) + " 127.0.0.1\n"
              "allow_anonymous true\n"
              "persistence false\n"
              "user " + CurrentUserName() + "\n");
    // Kept as members because Version reads these files after Start.
    m_out = Numbered(m_directory, "mosquitto", instance, ".out");
    m_err = Numbered(m_directory, "mosquitto", instance, ".err");
    m_process.Exec(m_directory, {m_program, "-c", config}, m_out, m_err);
    WaitUntilListening(m_process, m_port, deadline, "mosquitto", m_out, m_err);
}

std::string MosquittoTarget::Version() const
{
    // "... mosquitto version 2.0.11 starting", in whichever of the two it logs to.
    static const std::string kMark = "mosquitto version ";
    const std::string log = ReadFile(m_err) + ReadFile(m_out);
    const size_t at = log.find(kMark);
    if (at == std::string::npos)
        return "mosquitto";
    const size_t from = at + kMark.size();
    // When no space or line end follows, find_first_of returns npos and substr takes the rest of
    // the log. "mosquitto version 2.0.11 starting" gives "2.0.11".
    return "mosquitto " + log.substr(from, log.find_first_of(" \r\n", from) - from);
}
