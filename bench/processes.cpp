/*
 * Starts and reaps the benchmark's child processes, keeps its temporary folder, and reads
 * per-process figures from /proc. Exec and Fork record each child's PID in an eight-slot table.
 * The handler from InstallInterruptCleanup reads that table to kill the children on an interrupt,
 * and Running or Stop clear a slot when they reap its child. TempDirectory publishes its path in a
 * static buffer so the same handler can name it.
 */
#include "processes.h"

#include "io_wait.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The children alive now, for the interrupt handler, which may only call kill().
std::array<std::atomic<pid_t>, 8> g_children{};
// The temporary folder, which the interrupt handler cannot remove but names, so that
// nothing is left behind unannounced.
char g_folder[512] = {};

// Takes the first empty slot by compare-and-swap, so the handler sees either 0 or a whole PID.
// With all eight slots in use the PID goes unrecorded, and an interrupt leaves that child running.
void Register(pid_t pid)
{
    for (auto &slot : g_children) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid))
            return;
    }
}

void Unregister(pid_t pid)
{
    for (auto &slot : g_children) {
        pid_t mine = pid;
        if (slot.compare_exchange_strong(mine, 0))
            return;
    }
}

// As a signal handler it calls only kill, write, strlen and _exit. The exit status follows the
// shell convention, e.g. 130 for SIGINT (2).
void OnInterrupt(int signal)
{
    for (auto &slot : g_children) {
        const pid_t pid = slot.load();
        if (pid > 0)
            ::kill(pid, SIGKILL);
    }
    if (g_folder[0] != '\0') {
        static const char kText[] = "ha-bench: interrupted; its files stay in ";
        [[maybe_unused]] ssize_t n = ::write(2, kText, sizeof kText - 1);
        n = ::write(2, g_folder, std::strlen(g_folder));
        n = ::write(2, "\n", 1);
    }
    ::_exit(128 + signal);
}

// In the child, before it runs anything of its own: it must not outlive the tool.
void TieToParent(pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A child orphaned before prctl would never get the death signal, so it exits here. The
    // defaults below replace inherited dispositions, since a forked body would otherwise run the
    // tool's handler and an exec keeps SIGPIPE ignored.
    if (::getppid() != parent)
        ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
}

void LowerToIdle()
{
    const sched_param none{};
    ::sched_setscheduler(0, SCHED_IDLE, &none);
}

// Returns the rest of the first line that starts with `key`, blanks included: "   1234 kB" for
// VmRSS:, which std::stoll reads as 1234.
std::string StatusLine(pid_t pid, const char *key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return line.substr(std::strlen(key));
    }
    throw BenchError("/proc/" + std::to_string(pid) + "/status has no " + key);
}

} // namespace

ChildProcess::~ChildProcess()
{
    if (m_pid > 0)
        Stop(2 * kSecond);
}

void ChildProcess::Exec(const std::string &directory, const std::vector<std::string> &argv,
                        const std::string &stdoutPath, const std::string &stderrPath,
                        const std::vector<std::string> &environment)
{
    // Everything the child needs is prepared before the fork: it only calls what is safe.
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char *> env;
    for (char **e = environ; *e; ++e)
        env.push_back(*e);
    for (const std::string &e : environment)
        env.push_back(const_cast<char *>(e.c_str()));
    env.push_back(nullptr);
    // O_CLOEXEC keeps these descriptors out of the program; the dup2 copies on 1 and 2 lack the
    // flag, so only those cross execve.
    const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Keeps errno as it was, so a failure is reported with its own cause.
    const auto closeFiles = [out, err] {
        const int error = errno;
        if (out >= 0)
            ::close(out);
        if (err >= 0)
            ::close(err);
        errno = error;
    };
    if (out < 0 || err < 0) {
        closeFiles();
        ThrowErrno("open the output files of " + argv.front());
    }

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        closeFiles();
        ThrowErrno("fork");
    }
    if (pid == 0) {
        TieToParent(parent);
        if (m_idle)
            LowerToIdle();
        // Status 127 marks any failure before the program runs; execve takes args[0] as a path,
        // with no PATH search.
        if (::chdir(directory.c_str()) != 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(127);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    closeFiles();
    m_pid = pid;
    Register(pid);
}

void ChildProcess::Fork(const std::function<void()> &body)
{
    // Flushes stdio so that text buffered before the fork is not written a second time by the
    // copy.
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        ThrowErrno("fork");
    if (pid == 0) {
        TieToParent(parent);
        if (m_idle)
            LowerToIdle();
        // The copy ends through _exit, so the ChildProcess and TempDirectory objects it inherited
        // never run their destructors there, which would stop siblings or delete the folder. An
        // exception ends it with status 1.
        try {
            body();
        } catch (const std::exception &error) {
            std::fprintf(stderr, "ha-bench (child): %s\n", error.what());
            ::_exit(1);
        }
        ::_exit(0);
    }
    m_pid = pid;
    Register(pid);
}

bool ChildProcess::Running()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    // WNOHANG gives 0 while the child lives; any other result, its PID or -1, counts as the end
    // and frees its slot.
    const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == 0)
        return true;
    Unregister(m_pid);
    m_status = status;
    m_pid = -1;
    return false;
}

int ChildProcess::Stop(int64_t graceNs)
{
    if (!Running())
        return m_status;
    ::kill(m_pid, SIGTERM);
    const int64_t deadline = NowNs() + graceNs;
    while (Running() && NowNs() < deadline)
        SleepNs(2 * kMs);
    if (Running()) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        Unregister(m_pid);
        m_status = status;
        m_pid = -1;
    }
    return m_status;
}

void InstallInterruptCleanup()
{
    // sa_flags stays zero, so there is no SA_RESTART. SIGPIPE is then ignored, so a write to a
    // closed pty or socket fails with EPIPE instead of ending the tool.
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

TempDirectory::TempDirectory()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ha-bench.XXXXXX";
    if (!::mkdtemp(pattern.data()))
        ThrowErrno("mkdtemp");
    m_path = pattern;
    // Published only when the path fits with its terminator; a longer path is not announced.
    if (m_path.size() < sizeof g_folder)
        std::memcpy(g_folder, m_path.c_str(), m_path.size() + 1);
}

TempDirectory::~TempDirectory()
{
    // Unpublished first, so an interrupt from now on names no folder.
    g_folder[0] = '\0';
    if (m_keep)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

void WriteFile(const std::string &path, const std::string &contents)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << contents;
    if (!file.flush())
        throw BenchError("cannot write " + path);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream all;
    all << file.rdbuf();
    return all.str();
}

int64_t ResidentKiB(pid_t pid)
{
    return std::stoll(StatusLine(pid, "VmRSS:"));
}

CpuTime CpuTimeOf(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    CpuTime time;

    // Fields 14 and 15 of stat, counted after the command name, which may hold blanks.
    const std::string stat = ReadFile(proc + "/stat");
    // The last ')' ends the command name, so blanks or parentheses in the name cannot shift the
    // count. Skipping ") " makes field 3, the state, the first token read.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        throw BenchError(proc + "/stat: unreadable");
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // E.g. 250 + 50 ticks at 100 ticks per second give 3.0 s.
    time.statSeconds = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));

    // Adds each thread's first schedstat number, its run time in nanoseconds; if the task folder
    // cannot be opened, runSeconds stays 0.
    if (DIR *tasks = ::opendir((proc + "/task").c_str())) {
        while (const dirent *entry = ::readdir(tasks)) {
            if (entry->d_name[0] == '.')
                continue;
            std::istringstream schedstat(ReadFile(proc + "/task/" + entry->d_name + "/schedstat"));
            unsigned long long runNs = 0;
            if (schedstat >> runNs)
                time.runSeconds += double(runNs) / 1e9;
        }
        ::closedir(tasks);
    }
    return time;
}

int64_t OpenFileLimit(pid_t pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) != 0)
            continue;
        // The first token after the label is the soft limit; the second is the hard one.
        std::istringstream fields(line.substr(std::strlen("Max open files")));
        std::string soft;
        fields >> soft;
        return soft == "unlimited" ? -1 : std::stoll(soft);
    }
    throw BenchError("/proc/" + std::to_string(pid) + "/limits: no open-file limit");
}

std::string FindProgram(const std::string &name)
{
    // Searches PATH first, then /usr/sbin and /sbin; empty entries are skipped rather than meaning
    // the current folder.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin";
    std::istringstream directories(path);
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        if (directory.empty())
            continue;
        const std::string candidate = directory + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}
