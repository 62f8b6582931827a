#include "platform/termination_signals.h"

#include <mutex>

#include <windows.h>

namespace {

// How long the handler of an ending console or system holds the process back for the
// save: Windows ends the process as soon as the handler returns, and at the latest 5 s
// after the event.
constexpr DWORD kSaveWaitMs = 4000;

// The instance the handler tells; the lock keeps it from going while the handler posts to
// it. The handler runs on a thread the system starts for each event.
std::mutex g_mutex;
TerminationSignals *g_instance = nullptr;

// Set once the program has saved, by the instance's destruction. It lives as long as the
// process, so that a handler thread never meets it closed.
HANDLE SavedEvent()
{
    static const HANDLE saved = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return saved;
}

BOOL WINAPI OnConsoleControl(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        // A log-off reaches only a process outside the user's session, a service, and
        // does not say whose session ends: the system's own handling keeps a service
        // running through it.
        return FALSE;
    }
    {
        const std::lock_guard lock(g_mutex);
        if (!g_instance)
            return FALSE;
        TerminationSignals *target = g_instance;
        QMetaObject::invokeMethod(target, [target] { Q_EMIT target->Received(); }, Qt::QueuedConnection);
    }
    // Ctrl+C and Ctrl+Break leave the process to end by itself; a closed console or a
    // shut-down ends it when this returns, so this waits for the save.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_SHUTDOWN_EVENT)
        ::WaitForSingleObject(SavedEvent(), kSaveWaitMs);
    return TRUE;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
    ::ResetEvent(SavedEvent());
    {
        const std::lock_guard lock(g_mutex);
        g_instance = this;
    }
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

// Runs after the event loop has returned, and so after the save that Received() led to.
TerminationSignals::~TerminationSignals()
{
    ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    {
        const std::lock_guard lock(g_mutex);
        g_instance = nullptr;
    }
    ::SetEvent(SavedEvent());
}
