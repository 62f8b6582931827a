#include "app/windows_service.h"

#include "app/command_line.h"
#include "app/headless_console.h"
#include "app/log_rotation.h"
#include "app/windows_service_log.h"
#include "platform/process.h"

#include <QWinEventNotifier>

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <vector>

namespace {

constexpr wchar_t kServiceName[] = L"ha-server";
// How long the manager is to wait for the next word during a start (the settings, the
// serial ports, the listener) and during a stop (the save, the log's last lines).
constexpr DWORD kStartWaitHintMs = 30000;
constexpr DWORD kStopWaitHintMs = 10000;
constexpr qint64 kLogLimitBytes = 10 * 1024 * 1024;

// What main() hands the service's thread, and what that thread hands back.
struct ServiceRun {
    int argc = 0;
    char **argv = nullptr;
    const char *usage = "";
    HANDLE stopEvent = nullptr;     // auto-reset: set by the control handler, taken by the loop
    std::atomic<int> exitCode = 0;
};
ServiceRun g_run;

// The status the manager sees, set from the service's thread and from the control handler.
struct Status {
    std::mutex mutex;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status {};
    ServiceEventLog *events = nullptr;      // while ServiceMain runs
};
Status g_status;

// Sets the state; the caller holds g_status.mutex.
void SetStateLocked(DWORD state, DWORD waitHintMs = 0, int exitCode = 0)
{
    SERVICE_STATUS &status = g_status.status;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
    status.dwWaitHint = waitHintMs;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = DWORD(exitCode);
    ::SetServiceStatus(g_status.handle, &status);
}

void SetState(DWORD state, DWORD waitHintMs = 0, int exitCode = 0)
{
    const std::lock_guard lock(g_status.mutex);
    SetStateLocked(state, waitHintMs, exitCode);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, void *, void *)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
        const std::lock_guard lock(g_status.mutex);
        if (g_status.status.dwCurrentState == SERVICE_RUNNING)
            SetStateLocked(SERVICE_STOP_PENDING, kStopWaitHintMs);
        ::SetEvent(g_run.stopEvent);
        return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The service's hold on the console while its loop runs: the stop event ends it as a
// termination signal would, its error output goes to the Event Log too, and its log file
// stays within its size.
void Attach(HeadlessConsole *console, ServiceEventLog &events, const QString &logPath, bool logOpen)
{
    if (!console)
        return;                     // the loop has ended: what was made here goes with it
    auto *stop = new QWinEventNotifier(g_run.stopEvent, console);
    QObject::connect(stop, &QWinEventNotifier::activated, console, &HeadlessConsole::Stop);
    QObject::connect(console, &HeadlessConsole::ErrorOutputWritten, console,
                     [&events](const QByteArray &line, ErrorOutputKind kind) {
                         if (kind != ErrorOutputKind::Notice)
                             events.Report(kind == ErrorOutputKind::Fault ? ServiceEventLog::Error
                                                                          : ServiceEventLog::Warning,
                                           QString::fromLocal8Bit(line));
                     });
    if (logOpen)
        new LogFileRotation(logPath, kLogLimitBytes, console);
}

// The server's run on the service's thread; its exit code.
int RunService(ServiceEventLog &events)
{
    // The command line the installer registered, without "--service".
    std::vector<char *> arguments(g_run.argv, g_run.argv + g_run.argc);
    arguments.erase(arguments.begin() + 1);
    const CommandLine line = ParseCommandLine(int(arguments.size()), arguments.data(), "ha-serverd", g_run.usage);
    if (line.exitCode || line.setPassword) {
        events.Report(ServiceEventLog::Error,
                      QStringLiteral("The service's command line is not valid: ha-serverd --service takes "
                                     "--config FILE alone (see ha-serverd --help)"));
        return 2;
    }
    const QString logPath = ServiceLogPath(line.iniPath);
    unsigned long error = 0;
    int log = OpenAppendOnly(logPath, error);
    const bool logOpen = log >= 0;
    if (!logOpen) {
        events.Report(ServiceEventLog::Warning,
                      QStringLiteral("The activity log %1 cannot be opened (Windows error %2); it is not kept")
                          .arg(logPath)
                          .arg(error));
        log = ::_open("NUL", _O_WRONLY);
    }
    IgnoreStraySignals();
    RaiseDescriptorLimit();
    const int exitCode = RunHeadlessServer(
        int(arguments.size()), arguments.data(), line.iniPath, HeadlessOutputs{log, log, false},
        [&](HeadlessConsole *console) { Attach(console, events, logPath, logOpen); });
    if (log >= 0)
        ::_close(log);
    return exitCode;
}

void WINAPI ServiceMain(DWORD, wchar_t **)
{
    {
        const std::lock_guard lock(g_status.mutex);
        g_status.handle = ::RegisterServiceCtrlHandlerExW(kServiceName, ControlHandler, nullptr);
        if (!g_status.handle) {
            g_run.exitCode = 1;
            return;
        }
        SetStateLocked(SERVICE_START_PENDING, kStartWaitHintMs);
    }
    ServiceEventLog events;
    {
        const std::lock_guard lock(g_status.mutex);
        g_status.events = &events;
    }
    const int exitCode = RunService(events);
    {
        const std::lock_guard lock(g_status.mutex);
        g_status.events = nullptr;
    }
    events.Report(ServiceEventLog::Stopped,
                  exitCode == 0 ? QStringLiteral("Stopped") : QStringLiteral("Stopped with exit code %1").arg(exitCode),
                  exitCode != 0);
    g_run.exitCode = exitCode;
    // The last word: once the manager has it, the process may end at any moment.
    SetState(SERVICE_STOPPED, 0, exitCode);
}

} // namespace

int RunWindowsService(int argc, char **argv, const char *usage)
{
    g_run.argc = argc;
    g_run.argv = argv;
    g_run.usage = usage;
    g_run.stopEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    wchar_t name[std::size(kServiceName)];
    std::copy(std::begin(kServiceName), std::end(kServiceName), name);
    const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!g_run.stopEvent || !::StartServiceCtrlDispatcherW(table)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
            std::fputs("ha-serverd: --service is for the Service Control Manager, which starts the service "
                       "ha-server; on a console, run ha-serverd without it\n",
                       stderr);
        else
            std::fprintf(stderr, "ha-serverd: the service cannot start: Windows error %lu\n", error);
        return 2;
    }
    return g_run.exitCode;
}

void ReportServiceRunning(const QByteArray &status)
{
    const std::lock_guard lock(g_status.mutex);
    if (!g_status.handle || g_status.status.dwCurrentState != SERVICE_START_PENDING)
        return;
    SetStateLocked(SERVICE_RUNNING);
    if (g_status.events)
        g_status.events->Report(ServiceEventLog::Started, QString::fromLocal8Bit(status));
}
