#pragma once

#include <QByteArray>
#include <QString>

#include <limits>

// A pseudo-terminal standing in for a serial device: the code under test opens
// SlavePath() as its port and the test plays the controller on the master side. The
// master is raw and non-blocking, so bytes pass unchanged and no call here blocks the
// thread; the calls that wait run the event loop meanwhile.
class PtyPair;

// Makes `link` a symbolic link to `pty`'s slave, replacing what was there: a device path that
// stays while the device behind it goes and comes back (as /dev/serial/by-id names do).
bool PointLinkAt(const QString &link, const PtyPair &pty);

class PtyPair
{
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    // False when the system gave no pseudo-terminal; nothing else works then.
    bool IsValid() const { return m_master != -1; }
    QString SlavePath() const { return m_slavePath; }

    // Writes what the master takes now; the count taken (0 when the pty is full).
    qint64 WriteSome(const QByteArray &data);
    // Writes all of `data`, running the event loop while the pty is full; false when
    // `timeoutMs` passed first.
    bool WriteAll(const QByteArray &data, int timeoutMs = 5000);
    // What is readable at once, up to `atMost` bytes; empty when nothing waits.
    QByteArray ReadAvailable(qsizetype atMost = std::numeric_limits<qsizetype>::max());
    // Reads until `size` bytes arrived or `timeoutMs` passed, running the event loop.
    QByteArray ReadExactly(qsizetype size, int timeoutMs = 5000);

    // The controller goes away: the master is closed and the slave hung up.
    void CloseMaster();

    // 1 when the slave is in exclusive mode (TIOCEXCL), 0 when not; -1 when that cannot be
    // seen: only root opens an exclusive device to look.
    int SlaveExclusiveMode() const;

private:
    int m_master = -1;
    QString m_slavePath;
};
