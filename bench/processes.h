#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One process the tool started: the server, ser2net or the floor relay. It is ended by
// its own PID when the object goes, so a run that fails half-way leaves nothing behind;
// the child also gets SIGTERM should the tool itself die.
class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Runs `argv` (argv[0] is the program's path) in `directory`, with standard output and
    // standard error appended to the two files and `environment` ("NAME=value") added to
    // the tool's own. Throws BenchError when it cannot be started.
    void Exec(const std::string &directory, const std::vector<std::string> &argv,
              const std::string &stdoutPath, const std::string &stderrPath,
              const std::vector<std::string> &environment = {});
    // Runs `body` in a forked copy of the tool, which exits when it returns.
    void Fork(const std::function<void()> &body);
    // Exec and Fork, when called after this, start their process at the scheduler's idle
    // priority (SCHED_IDLE): a load run beside the measurements then takes only the CPU
    // time they leave.
    void RunAtIdlePriority() { m_idle = true; }

    pid_t Pid() const { return m_pid; }
    // False once the process has exited (it is then reaped).
    bool Running();
    // SIGTERM, then SIGKILL if it has not exited after `graceNs`. The exit status as
    // waitpid gives it, or -1 when there was no process.
    int Stop(int64_t graceNs);

private:
    pid_t m_pid = -1;
    int m_status = -1;
    bool m_idle = false;
};

// Makes sure every child is ended when the tool is interrupted (SIGINT, SIGTERM, SIGHUP).
void InstallInterruptCleanup();

// A fresh directory under the system's temporary folder, removed with its contents when
// the object goes (unless kept for inspection).
class TempDirectory
{
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory &) = delete;
    TempDirectory &operator=(const TempDirectory &) = delete;

    const std::string &Path() const { return m_path; }
    std::string File(const std::string &name) const { return m_path + "/" + name; }
    void Keep() { m_keep = true; }

private:
    std::string m_path;
    bool m_keep = false;
};

void WriteFile(const std::string &path, const std::string &contents);
std::string ReadFile(const std::string &path);

// Readings from /proc for one process. Each throws BenchError when the process is gone.
// Resident set size (VmRSS), in KiB.
int64_t ResidentKiB(pid_t pid);
// CPU time used: utime + stime of /proc/<pid>/stat (clock-tick resolution), and the sum of
// the scheduler's run time over all its threads (nanosecond resolution).
struct CpuTime {
    double statSeconds = 0;
    double runSeconds = 0;
};
CpuTime CpuTimeOf(pid_t pid);
// The soft limit on open files ("Max open files"); -1 for unlimited.
int64_t OpenFileLimit(pid_t pid);

// The first executable called `name` on PATH or in /usr/sbin, /sbin; empty when none.
std::string FindProgram(const std::string &name);
