#include "serial/serial_device.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace serial_device {
namespace {

constexpr const char *kHeld = "busy: held by another program";

// The directories QSerialPort picks its lock file from, which are also where UUCP-style
// programs put theirs.
QStringList LockDirectories()
{
    QStringList directories{
        QStringLiteral("/var/lock"),       QStringLiteral("/etc/locks"),
        QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"),
        QStringLiteral("/tmp"),            QStringLiteral("/var/tmp"),
        QStringLiteral("/var/lock/lockdev"), QStringLiteral("/run/lock"),
    };
    const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (!temp.isEmpty() && !directories.contains(temp))
        directories << temp;
    return directories;
}

// The lock file name QSerialPort uses: the path without /dev/, slashes made underscores.
QString LockFileName(const QString &systemLocation)
{
    QString name = systemLocation;
    if (name.startsWith(QLatin1String("/dev/")))
        name.remove(0, 5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return QLatin1String("LCK..") + name;
}

// The process a lock file names: ASCII (HDB, lockdev and QLockFile all start with the
// decimal PID, possibly space-padded) or the old 4-byte binary form. 0 when unreadable.
qint64 LockOwner(const QString &lockPath)
{
    QFile file(lockPath);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray head = file.read(128);
    const QByteArray firstLine = head.left(head.indexOf('\n')).trimmed();
    bool ok = false;
    const qint64 pid = firstLine.toLongLong(&ok);
    if (ok)
        return pid;
    if (head.size() == int(sizeof(qint32))) {
        qint32 binary = 0;
        std::memcpy(&binary, head.constData(), sizeof binary);
        return binary;
    }
    return 0;
}

bool ProcessAlive(qint64 pid)
{
    if (pid <= 0 || pid > qint64(std::numeric_limits<pid_t>::max()))
        return false;
    // EPERM: the process exists but belongs to someone else.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

bool LockedByLiveProcess(const QString &systemLocation)
{
    QStringList names{LockFileName(systemLocation)};
    // Another program may have opened the same device through its real name, or through
    // another link to it.
    const QString canonical = QFileInfo(systemLocation).canonicalFilePath();
    if (!canonical.isEmpty() && canonical != systemLocation)
        names << LockFileName(canonical);
    for (const QString &directory : LockDirectories()) {
        for (const QString &name : names) {
            if (ProcessAlive(LockOwner(directory + QLatin1Char('/') + name)))
                return true;
        }
    }
    return false;
}

} // namespace

QString SystemLocation(const QString &portName)
{
    if (portName.isEmpty() || portName.startsWith(QLatin1Char('/'))
        || portName.startsWith(QLatin1String("./")) || portName.startsWith(QLatin1String("../")))
        return portName;
    return QLatin1String("/dev/") + portName;
}

OpenProbe::OpenProbe(const QString &systemLocation)
{
    const QByteArray path = QFile::encodeName(systemLocation);
    if (path.isEmpty()) {
        m_problem = "no device";
        return;
    }
    if (LockedByLiveProcess(systemLocation)) {
        m_problem = kHeld;
        return;
    }
    // Non-blocking so that a modem line without carrier cannot hold the open up. The open
    // itself fails with EBUSY when the device is in exclusive mode and we are unprivileged.
    m_fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd == -1) {
        m_problem = OpenFailure(errno);
        return;
    }
    if (!::isatty(m_fd)) {
        m_problem = "not a serial device";
        return;
    }
    int exclusive = 0;
    if (::ioctl(m_fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        m_problem = kHeld;
        return;
    }
    m_free = true;
}

QByteArray OpenFailure(int error)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return "does not exist";
    case EBUSY:
        return kHeld;
    case EACCES:
    case EPERM:
        // Debian gives serial devices to the group dialout.
        return QByteArray(std::strerror(error)) + ": the user needs the dialout group";
    default:
        return std::strerror(error);
    }
}

OpenProbe::~OpenProbe()
{
    if (m_fd != -1)
        ::close(m_fd);
}

bool TakeAdvisoryLock(int handle)
{
    return ::flock(handle, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

void LeaveExclusiveMode(int handle)
{
    ::ioctl(handle, TIOCNXCL);
}

const char *GoneReason(int handle)
{
    pollfd device{handle, POLLIN, 0};
    if (::poll(&device, 1, 0) <= 0)
        return nullptr;
    if (device.revents & POLLNVAL)
        return "the device is no longer open";
    if (device.revents & POLLHUP)
        return "the device hung up";
    if (device.revents & POLLERR)
        return "the device reports an error";
    return nullptr;
}

void ResumeOnXonAlone(int handle)
{
    termios line{};
    if (::tcgetattr(handle, &line) != 0 || (line.c_iflag & IXANY) == 0)
        return;
    line.c_iflag &= ~tcflag_t(IXANY);
    ::tcsetattr(handle, TCSANOW, &line);
}

qint64 OutputQueued(int handle)
{
    int queued = 0;
    if (::ioctl(handle, TIOCOUTQ, &queued) == -1)
        return 0;
    return queued;
}

qint64 WriteNow(int handle, const char *data, qint64 size)
{
    const ssize_t written = ::write(handle, data, size_t(size));
    return written > 0 ? qint64(written) : 0;
}

} // namespace serial_device
