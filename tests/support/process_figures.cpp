/*
 * Reads figures of a running process from the Linux /proc files: resident and peak resident memory
 * from the status file, CPU time from the stat file, and open descriptors from the fd folder.
 * ProcPath builds each path, with pid 0 meaning /proc/self. ProcFile reads a file whole, and an
 * unreadable or missing file gives an empty array, so each figure then comes out 0.
 */
#include "process_figures.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

namespace {

QString ProcPath(qint64 pid, const char *name)
{
    return pid == 0 ? QStringLiteral("/proc/self/%1").arg(QLatin1String(name))
                    : QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name));
}

QByteArray ProcFile(qint64 pid, const char *name)
{
    QFile file(ProcPath(pid, name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

namespace {

// A figure in kB from the process's status file.
qint64 StatusKiB(qint64 pid, QByteArrayView key)
{
    // A line such as "VmRSS:   1234 kB" gives 1234: the key is cut off, blanks are trimmed and the
    // word before the unit is parsed.
    for (const QByteArray &line : ProcFile(pid, "status").split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

} // namespace

qint64 ResidentKiB(qint64 pid)
{
    return StatusKiB(pid, "VmRSS:");
}

qint64 PeakResidentKiB(qint64 pid)
{
    return StatusKiB(pid, "VmHWM:");
}

qint64 CpuMs(qint64 pid)
{
    // The fields after the command name, which is in parentheses and may hold blanks.
    const QByteArray stat = ProcFile(pid, "stat");
    // After the last ')' and its blank, fields[0] is the state, so fields[11] and fields[12] are
    // user and system time in clock ticks.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    const qint64 ticks = fields[11].toLongLong() + fields[12].toLongLong();
    return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
}

int OpenDescriptors(qint64 pid)
{
    return int(QDir(ProcPath(pid, "fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}
