#include "terminal_input.h"

#include <cerrno>
#include <termios.h>
#include <unistd.h>

namespace terminal {

struct HiddenInput::Saved {
    termios settings;
};

bool InputIsTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

HiddenInput::HiddenInput()
{
    termios before {};
    if (::tcgetattr(STDIN_FILENO, &before) != 0)
        return;
    termios hidden = before;
    hidden.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL);
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) == 0)
        m_saved.reset(new Saved{before});
}

HiddenInput::~HiddenInput()
{
    if (m_saved)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_saved->settings);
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
