#pragma once

// The platform layer under SerialPort on Linux: what QSerialPort leaves out. Internal to
// ha_serial.
//
// Exclusive use of a port on Linux. QSerialPort alone gives two guards: a lock file
// LCK..<name> (QLockFile, in the first usable of /var/lock, /etc/locks, /var/spool/locks,
// /var/spool/uucp, /tmp, ...) and TIOCEXCL on its descriptor. Neither is enough by itself:
// QLockFile takes a classic UUCP lock file of a running program (minicom, cu) for stale and
// deletes it, and a privileged process (root) opens a TIOCEXCL device regardless. So a port
// also counts as held when a UUCP lock file under any of those directories names a live
// process, when the device is already in exclusive mode, or when another descriptor holds
// its flock (picocom, pyserial's exclusive mode); and the link takes that flock itself.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace serial_device {

// Where QSerialPort opens a port name: a path as given, a bare name under /dev.
QString SystemLocation(const QString &portName);

// Looks at a device before QSerialPort opens it, holding a descriptor of its own to it.
// Keep the probe alive until QSerialPort has opened the device: closing the probe is then
// never the device's last close, which would hang up the line and drop DTR.
class OpenProbe
{
public:
    explicit OpenProbe(const QString &systemLocation);
    ~OpenProbe();
    OpenProbe(const OpenProbe &) = delete;
    OpenProbe &operator=(const OpenProbe &) = delete;

    // True when the path is a terminal device that no other program holds.
    bool DeviceFree() const { return m_free; }
    // Why it is not, in words a person can act on ("does not exist", "busy: held by another
    // program", "Permission denied: the user needs the dialout group").
    const QByteArray &Problem() const { return m_problem; }

private:
    int m_fd = -1;
    bool m_free = false;
    QByteArray m_problem;
};

// Why opening a device failed with the system's error `error`, as OpenProbe::Problem says it.
QByteArray OpenFailure(int error);

// Takes the whole-device advisory lock on an open descriptor. False when another
// descriptor holds it; true also when the file system offers no such lock.
bool TakeAdvisoryLock(int handle);

// Takes the device behind `handle` out of exclusive mode (TIOCEXCL, which QSerialPort sets
// on open). The mode belongs to the device, not to the descriptor: left on, it outlives the
// close and keeps every other unprivileged program out until the device is reset.
void LeaveExclusiveMode(int handle);

// Why the device behind `handle` is gone, when it has been hung up or removed (a USB
// adapter pulled out, the far side of a pseudo-terminal closed); null while it is there.
// Never waits.
const char *GoneReason(int handle);

// Output held back by the far side's XOFF resumes at its XON alone, not at whatever byte
// it sends next, which QSerialPort's software flow control lets restart it. A driver that
// refuses keeps its own rule: not reported.
void ResumeOnXonAlone(int handle);

// Bytes the driver still holds for output; 0 when it cannot tell.
qint64 OutputQueued(int handle);

// Hands up to `size` bytes to the driver without waiting. The count taken; 0 when it took
// none, whatever the reason (full, hung up, interrupted).
qint64 WriteNow(int handle, const char *data, qint64 size);

} // namespace serial_device
