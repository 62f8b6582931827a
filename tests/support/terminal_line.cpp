#include "terminal_line.h"

#include <QFile>

// termios2 carries any speed as a number; <termios.h>, which cannot be included beside it,
// knows only the standard ones.
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

TerminalObserver::TerminalObserver(const QString &path)
    : m_fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
{
}

TerminalObserver::~TerminalObserver()
{
    if (m_fd != -1)
        ::close(m_fd);
}

TerminalLine TerminalObserver::Line() const
{
    termios2 line{};
    if (m_fd == -1 || ::ioctl(m_fd, TCGETS2, &line) != 0)
        return {};
    return {qint64(line.c_ospeed), qint64(line.c_ispeed), line.c_iflag, line.c_oflag, line.c_cflag, line.c_lflag};
}
