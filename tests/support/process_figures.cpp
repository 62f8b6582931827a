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

qint64 ResidentKiB(qint64 pid)
{
    for (const QByteArray &line : ProcFile(pid, "status").split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

qint64 CpuMs(qint64 pid)
{
    // The fields after the command name, which is in parentheses and may hold blanks.
    const QByteArray stat = ProcFile(pid, "stat");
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
