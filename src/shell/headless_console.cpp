/*
 * Ties a ServerCore to the terminal when no window runs. Termination signals go through a
 * self-pipe: a non-blocking socket pair sits in a file-scope array, the handler writes a byte to
 * one end, and a notifier watches the other end, so OnSignal saves and quits from the event loop.
 * The destructor restores the default handlers before it closes the pair. Start belongs after
 * construction, because the connections made there carry the scan's log lines.
 */
#include "headless_console.h"

#include "server_core.h"
#include "server_settings.h"
#include "shell_text.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The signal handler may only write a byte; the event loop reads it and does the work.
int g_signalPipe[2] = {-1, -1};

// Only an async-signal-safe write is done here; a failed write is ignored because a full pair
// already has a wake-up pending.
void OnTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

void WriteLine(FILE *stream, const QByteArray &line)
{
    const QByteArray out = EscapeForConsole(line) + '\n';
    std::fwrite(out.constData(), 1, size_t(out.size()), stream);
    std::fflush(stream);
}

} // namespace

void PrintErrorLine(const QString &message)
{
    WriteLine(stderr, ErrorBoxText(message).toLocal8Bit());
}

HeadlessConsole::HeadlessConsole(ServerCore *core, QObject *parent)
    : QObject(parent)
    , m_core(core)
{
    connect(core, &ServerCore::LogAppended, this, [](const QByteArray &text) { WriteLine(stdout, text); });
    connect(core, &ServerCore::ErrorRaised, this, [](const QString &message) { PrintErrorLine(message); });

    // When this fails no handler is installed, so SIGTERM and SIGINT keep their default action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) == 0) {
        m_signalNotifier = new QSocketNotifier(qintptr(g_signalPipe[0]), QSocketNotifier::Read, this);
        connect(m_signalNotifier, &QSocketNotifier::activated, this, &HeadlessConsole::OnSignal);
        struct sigaction action {};
        action.sa_handler = OnTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
    }
}

HeadlessConsole::~HeadlessConsole()
{
    if (g_signalPipe[0] >= 0) {
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::close(g_signalPipe[0]);
        ::close(g_signalPipe[1]);
        g_signalPipe[0] = g_signalPipe[1] = -1;
    }
}

void HeadlessConsole::Start()
{
    m_core->PostStartServer();
    m_core->ScanPorts();
}

void HeadlessConsole::OnSignal()
{
    char drain[64];
    // Reads every queued byte until the non-blocking read fails, so several signals lead to one
    // save.
    while (::read(g_signalPipe[0], drain, sizeof drain) > 0) {
    }
    try {
        m_core->SaveSettings();
    } catch (const std::exception &error) {
        PrintErrorLine(QString::fromLocal8Bit(error.what()));
        QCoreApplication::exit(1);
        return;
    }
    QCoreApplication::exit(0);
}
