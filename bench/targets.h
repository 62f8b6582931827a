#pragma once

// The three programs the benchmark drives on the same pty, one after the other: the
// server itself, the floor relay and ser2net, and the MQTT broker the server joins for the
// MQTT figures. Each is started in the tool's temporary folder and ended by its own PID.

#include "io_wait.h"
#include "processes.h"

#include <cstdint>
#include <string>
#include <vector>

class TempDirectory;

// How long a relay gets to end on SIGTERM before it is killed.
constexpr int64_t kRelayStopGrace = kSecond;

// `ha-server --headless` from a copy beside its own Config.INI: a free port, a known
// password, COM1 the pty and COM2, COM3 leading nowhere. Its log goes to a file the tool
// reads to know when the server is ready and when connections have been released.
class ServerTarget
{
public:
    static constexpr const char *kPassword = "bench-Pa55";
    static constexpr const char *kWelcome = "HA bench";

    ServerTarget(const std::string &program, const TempDirectory &directory,
                 const std::string &devicePath);
    // In `folder`, which no other server started at the same time may share: the server
    // reads its Config.INI from beside its program and writes it back at exit.
    ServerTarget(const std::string &program, const std::string &folder,
                 const std::string &devicePath);

    // Before Start: more sections for its Config.INI, each line ending in CR LF.
    void AddSettings(const std::string &sections) { m_extraSettings += sections; }
    // Starts the server and waits for "Port Open on Com1" and "Waiting for client...".
    void Start(int64_t deadline);
    // SIGTERM, as an operator would stop it; the exit status (0 when it saved and left).
    int Stop();

    // Before Start: the server runs at idle priority (see ChildProcess).
    void RunAtIdlePriority() { m_process.RunAtIdlePriority(); }

    pid_t Pid() const { return m_process.Pid(); }
    uint16_t Port() const { return m_port; }
    // What a new connection receives before it answers: welcome, LF CR, "Password:".
    std::string Greeting() const;
    // A connection that has logged in and read "connected!" CR LF.
    int Login(int64_t deadline) const;

    // The number of complete log lines so far that begin with `prefix`.
    size_t CountLog(const std::string &prefix);
    // Waits until CountLog(prefix) reaches `count`.
    void WaitForLog(const std::string &prefix, size_t count, int64_t deadline);
    const std::string &LogPath() const { return m_logPath; }

private:
    void ReadNewLog();

    std::string m_program;
    std::string m_directory;
    std::string m_devicePath;
    std::string m_logPath;
    std::string m_errPath;
    std::string m_extraSettings;
    uint16_t m_port = 0;
    ChildProcess m_process;
    std::vector<std::string> m_lines;
    std::string m_partial;
    size_t m_logOffset = 0;
};

// The floor relay, forked from the tool, listening on loopback.
class FloorRelayTarget
{
public:
    explicit FloorRelayTarget(const std::string &devicePath);
    ~FloorRelayTarget();
    void Start();
    void Stop() { m_process.Stop(kRelayStopGrace); }
    pid_t Pid() const { return m_process.Pid(); }
    uint16_t Port() const { return m_port; }

private:
    std::string m_devicePath;
    int m_listen = -1;
    uint16_t m_port = 0;
    ChildProcess m_process;
};

// Debian's ser2net 4, in the foreground, with one raw TCP connection on loopback to the
// pty at 9600n81 and its other settings left at their defaults.
class Ser2netTarget
{
public:
    Ser2netTarget(const std::string &program, const TempDirectory &directory,
                  const std::string &devicePath);
    // Starts it and waits until its port takes connections. Throws BenchError, with what
    // ser2net said, when it does not come up.
    void Start(int64_t deadline);
    void Stop() { m_process.Stop(kRelayStopGrace); }
    pid_t Pid() const { return m_process.Pid(); }
    uint16_t Port() const { return m_port; }
    // "ser2net 4.3.11" or just "ser2net".
    std::string Version() const;

private:
    std::string m_program;
    std::string m_directory;
    std::string m_devicePath;
    uint16_t m_port = 0;
    ChildProcess m_process;
};

// Mosquitto, in the foreground, on a loopback port of its own that takes anonymous clients,
// keeping nothing on disk and running as the tool's own user (as root it would otherwise
// switch to the user mosquitto, who may not read the temporary folder).
class MosquittoTarget
{
public:
    MosquittoTarget(const std::string &program, const TempDirectory &directory);
    // Starts it and waits until its port takes connections. Throws BenchError, with what
    // the broker said, when it does not come up.
    void Start(int64_t deadline);
    void Stop() { m_process.Stop(kRelayStopGrace); }
    uint16_t Port() const { return m_port; }
    // "mosquitto 2.0.11" as its start-up line gives it, or just "mosquitto".
    std::string Version() const;

private:
    std::string m_program;
    std::string m_directory;
    std::string m_out;
    std::string m_err;
    uint16_t m_port = 0;
    ChildProcess m_process;
};
