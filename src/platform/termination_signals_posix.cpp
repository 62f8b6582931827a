#include "platform/termination_signals.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The one thing the handler may touch: the pipe's writing end.
volatile sig_atomic_t g_writeEnd = -1;

void OnTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_writeEnd, &byte, 1);
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;                 // no pipe: the signals keep their default action
    m_readEnd.Reset(ends[0]);
    m_writeEnd.Reset(ends[1]);
    g_writeEnd = ends[1];
    m_notifier = new QSocketNotifier(qintptr(ends[0]), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::Drain);
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // SIGHUP too: a service manager's reload or a closed terminal ends the server as
    // SIGTERM does, with the save, rather than killing it without one.
    for (int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    if (!m_writeEnd.IsValid())
        return;
    for (int signal : kSignals)
        ::signal(signal, SIG_DFL);
    g_writeEnd = -1;
}

void TerminationSignals::Drain()
{
    char drain[64];
    while (::read(m_readEnd.Get(), drain, sizeof drain) > 0) {
    }
    Q_EMIT Received();
}
