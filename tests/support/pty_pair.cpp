/*
 * Opens a raw, non-blocking pseudo-terminal master and lets tests write to it, read from it, close
 * it and look at the slave's exclusive mode. The constructor sets m_master only after every setup
 * step succeeded, so on any failure it stays -1, and every call then does nothing or returns
 * empty. WriteAll and ReadExactly repeat WriteSome and ReadAvailable under WaitFor, which runs the
 * event loop between tries.
 */
#include "pty_pair.h"

#include "wait_for.h"

#include <QFile>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

PtyPair::PtyPair()
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master == -1)
        return;
    char name[128] = {};
    termios raw{};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0
        || ::ptsname_r(master, name, sizeof name) != 0 || ::tcgetattr(master, &raw) != 0) {
        ::close(master);
        return;
    }
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    m_master = master;
    m_slavePath = QString::fromLocal8Bit(name);
}

PtyPair::~PtyPair()
{
    CloseMaster();
}

qint64 PtyPair::WriteSome(const QByteArray &data)
{
    if (m_master == -1 || data.isEmpty())
        return 0;
    const ssize_t written = ::write(m_master, data.constData(), size_t(data.size()));
    return written > 0 ? qint64(written) : 0;
}

bool PtyPair::WriteAll(const QByteArray &data, int timeoutMs)
{
    qsizetype done = 0;
    return WaitFor([&] {
        // done counts the bytes already taken, so each try offers only the rest: after 3 of 10
        // bytes went, the next try offers the last 7.
        done += WriteSome(data.mid(done));
        return done == data.size();
    }, timeoutMs);
}

QByteArray PtyPair::ReadAvailable(qsizetype atMost)
{
    QByteArray all;
    char chunk[4096];
    ssize_t got = 0;
    // EIO (slave not open) and EAGAIN (nothing waits) both end the read.
    while (m_master != -1 && all.size() < atMost
           && (got = ::read(m_master, chunk, size_t(qMin<qsizetype>(sizeof chunk, atMost - all.size())))) > 0)
        all.append(chunk, qsizetype(got));
    return all;
}

QByteArray PtyPair::ReadExactly(qsizetype size, int timeoutMs)
{
    QByteArray all;
    WaitFor([&] {
        all += ReadAvailable();
        return all.size() >= size;
    }, timeoutMs);
    return all;
}

void PtyPair::CloseMaster()
{
    if (m_master != -1)
        ::close(m_master);
    // Reset after closing, so a second call or the destructor does not close the same number
    // again.
    m_master = -1;
}

int PtyPair::SlaveExclusiveMode() const
{
    const int fd = ::open(QFile::encodeName(m_slavePath).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    int mode = -1;
    if (fd != -1) {
        ::ioctl(fd, TIOCGEXCL, &mode);
        ::close(fd);
    }
    return mode;
}

bool PointLinkAt(const QString &link, const PtyPair &pty)
{
    QFile::remove(link);
    return QFile::link(pty.SlavePath(), link);
}
