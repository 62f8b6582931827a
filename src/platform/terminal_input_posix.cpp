#include "platform/terminal_input.h"

#include <cerrno>
#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace terminal {

struct HiddenInput::Saved {
    termios settings;
    struct sigaction interrupt, terminate, hangup;
};

namespace {

// The settings to put back should a signal end the program while input is hidden: a
// terminal left without echo would look broken to whoever typed.
termios g_restore;

void RestoreAndRaise(int signal)
{
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_restore);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

} // namespace

bool InputIsTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

HiddenInput::HiddenInput()
{
    termios before {};
    if (::tcgetattr(STDIN_FILENO, &before) != 0)
        return;
    m_saved.reset(new Saved{before, {}, {}, {}});
    g_restore = before;
    struct sigaction restore {};
    restore.sa_handler = RestoreAndRaise;
    sigemptyset(&restore.sa_mask);
    ::sigaction(SIGINT, &restore, &m_saved->interrupt);
    ::sigaction(SIGTERM, &restore, &m_saved->terminate);
    ::sigaction(SIGHUP, &restore, &m_saved->hangup);
    termios hidden = before;
    hidden.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
}

HiddenInput::~HiddenInput()
{
    if (!m_saved)
        return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_saved->settings);
    ::sigaction(SIGINT, &m_saved->interrupt, nullptr);
    ::sigaction(SIGTERM, &m_saved->terminate, nullptr);
    ::sigaction(SIGHUP, &m_saved->hangup, nullptr);
}

std::optional<QByteArray> ReadInputLine(qsizetype maxBytes)
{
    // A byte at a time: what follows the line stays unread for whoever reads next.
    QByteArray line;
    bool any = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return any ? std::optional<QByteArray>(line) : std::nullopt;
        any = true;
        if (c == '\n' || c == '\r')
            return line;
        if (line.size() <= maxBytes)
            line.append(c);
    }
}

} // namespace terminal
